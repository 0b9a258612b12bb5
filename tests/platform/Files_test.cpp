#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Exception.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using test::FileExists;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The folder's names in the order the file system lists them.
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  while (struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

TEST(Files, SearchTakesIniInAnyCaseInListingOrder) {
  TempDir dir;
  for (const char* n : {"a.ini", "B.INI", "c.Ini", "d.ini.bak", "ini", "e.in", "msg1.tmp", ".ini"}) {
    WriteFile(dir / n, "");
  }
  ASSERT_EQ(::mkdir((dir / "sub.ini").c_str(), 0755), 0);  // every entry kind counts
  std::vector<std::string> want;
  for (const auto& n : Listing(dir.Path())) {
    if (n == "a.ini" || n == "B.INI" || n == "c.Ini" || n == "sub.ini" || n == ".ini") want.push_back(n);
  }
  std::vector<std::string> got;
  TFileSearch search(dir.Path(), ".ini");
  std::string name;
  while (search.Next(name)) got.push_back(name);
  EXPECT_EQ(got, want);
  EXPECT_FALSE(search.Next(name));

  TFileSearch missing(dir / "none", ".ini");
  EXPECT_FALSE(missing.Next(name));
}

TEST(Files, MoveNeverReplaces) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "Failed").c_str(), 0755), 0);
  WriteFile(dir / "m1.ini", "new");
  WriteFile(dir / "Failed/m1.ini", "old");
  EXPECT_EQ(MoveFileNoReplace(dir / "m1.ini", dir / "Failed/m1.ini"), EEXIST);
  EXPECT_EQ(ReadFile(dir / "m1.ini"), "new");
  EXPECT_EQ(ReadFile(dir / "Failed/m1.ini"), "old");

  WriteFile(dir / "m2.ini", "two");
  EXPECT_EQ(MoveFileNoReplace(dir / "m2.ini", dir / "Failed/m2.ini"), 0);
  EXPECT_FALSE(FileExists(dir / "m2.ini"));
  EXPECT_EQ(ReadFile(dir / "Failed/m2.ini"), "two");

  EXPECT_EQ(MoveFileNoReplace(dir / "gone.ini", dir / "Failed/gone.ini"), ENOENT);
  EXPECT_EQ(MoveFileNoReplace(dir / "m1.ini", dir / "NoFolder/m1.ini"), ENOENT);
  EXPECT_TRUE(FileExists(dir / "m1.ini"));
}

TEST(Files, DerivedNamesResolveExactThenIgnoringCase) {
  TempDir dir;
  WriteFile(dir / "msg12AF.TMP", "");
  WriteFile(dir / "msg7.tmp", "");
  WriteFile(dir / "msg7.Tmp", "");
  struct Case {
    std::string in, out;
  } cases[] = {
      {dir / "msg12AF.tmp", dir / "msg12AF.TMP"},
      {dir / "msg7.tmp", dir / "msg7.tmp"},  // the exact name wins
      {dir / "msg8.tmp", dir / "msg8.tmp"},  // nothing there: unchanged
      {dir / "none/msg12AF.tmp", dir / "none/msg12AF.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveNameCase(c.in), c.out);
}

TEST(Files, UniqueFilesAreNewAndWellNamed) {
  TempDir dir;
  // "msg", one to four upper-case hex digits, ".tmp".
  auto wellNamed = [](const std::string& n) {
    if (n.size() < 8 || n.size() > 11 || n.rfind("msg", 0) != 0 || n.substr(n.size() - 4) != ".tmp") return false;
    const std::string digits = n.substr(3, n.size() - 7);
    return digits.find_first_not_of("0123456789ABCDEF") == std::string::npos;
  };
  std::set<std::string> names;
  std::mutex m;
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        std::string p = CreateUniqueFile(dir.Path(), "msg");
        std::lock_guard<std::mutex> g(m);
        names.insert(p);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(names.size(), 200u);
  for (const auto& p : names) {
    ASSERT_EQ(p.rfind(dir.Path() + "/", 0), 0u) << p;
    EXPECT_TRUE(wellNamed(p.substr(dir.Path().size() + 1))) << p;
    EXPECT_EQ(ReadFile(p), "");
  }
  try {
    CreateUniqueFile(dir / "none", "ms");
    FAIL() << "created a file in a missing folder";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Message(), "File not found");
  }
}

// A producer that moves each new file out of the folder at once (into the
// queue, say) must not be given a name it had a moment ago: within one
// millisecond the folder looks the same each time.
TEST(Files, UniqueNameIsNotDrawnAgainOnceTheLastFileIsMovedAway) {
  TempDir dir;
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) {
    const std::string p = CreateUniqueFile(dir.Path(), "msg");
    names.insert(p.substr(dir.Path().size() + 1));
    ASSERT_EQ(::unlink(p.c_str()), 0) << p;
  }
  // 200 draws from 65535 numbers: an odd repeat may happen, a run of them
  // (every call of one millisecond) may not.
  EXPECT_GE(names.size(), 195u);
}

TEST(Files, UniqueNamesTakeMoreDigitsWhenFourRunOut) {
  TempDir dir;
  // Every name of one to four digits is taken.
  for (unsigned n = 1; n <= 0xFFFF; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "/msg%X.tmp", n);
    int fd = ::open((dir.Path() + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    const std::string p = CreateUniqueFile(dir.Path(), "msg");
    const std::string n = p.substr(dir.Path().size() + 1);
    ASSERT_EQ(n.size(), 12u) << n;  // "msg", five digits, ".tmp"
    EXPECT_EQ(n.substr(3, 5).find_first_not_of("0123456789ABCDEF"), std::string::npos) << n;
    EXPECT_NE(n[3], '0') << n;
    EXPECT_EQ(ReadFile(p), "");
    names.insert(n);
  }
  EXPECT_EQ(names.size(), 3u);
}

TEST(Files, ExistsAndDelete) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  EXPECT_TRUE(tw::FileExists(dir / "f"));
  EXPECT_FALSE(tw::FileExists(dir.Path()));  // a folder is no file
  EraseFile(dir / "f");
  EXPECT_FALSE(tw::FileExists(dir / "f"));
  EXPECT_FALSE(DeleteFile(dir / "f"));
  try {
    EraseFile(dir / "f");
    FAIL();
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Message(), "File not found");
    EXPECT_STREQ(e.ClassName(), "EInOutError");
  }
}

}  // namespace
}  // namespace tw
