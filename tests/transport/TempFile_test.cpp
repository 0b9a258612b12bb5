#include "transport/TempFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "base/Exception.h"
#include "base/Waitable.h"
#include "support/TempDir.h"

namespace tw {
namespace {

// folder + "/ms" + six letters or digits + ".tmp"
bool IsTempName(const std::string& path, const std::string& folder) {
  std::string prefix = folder + "/ms", suffix = ".tmp";
  if (path.size() < prefix.size() + suffix.size() + 1 || path.compare(0, prefix.size(), prefix) != 0 ||
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  std::string digits = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  return digits.size() == 6 && std::all_of(digits.begin(), digits.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

class TempStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    saved_ = old ? old : "";
    hadOld_ = old != nullptr;
    ::setenv("TMPDIR", dir_.Path().c_str(), 1);
  }
  void TearDown() override {
    if (hadOld_)
      ::setenv("TMPDIR", saved_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  test::TempDir dir_;
  std::string saved_;
  bool hadOld_ = false;
};

TEST_F(TempStreamTest, NewPrivateFileInTmpdirDeletedOnDestruction) {
  std::string name1, name2;
  {
    TTempFileStream a;
    TTempFileStream b;
    name1 = a.FileName();
    name2 = b.FileName();
    EXPECT_NE(name1, name2);
    EXPECT_TRUE(IsTempName(name1, dir_.Path())) << name1;
    struct stat st {};
    ASSERT_EQ(::stat(name1.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    a.WriteString("hello, world");
    a.SetPosition(0);
    EXPECT_EQ(a.Size(), 12);
    EXPECT_EQ(a.ReadRest(), "hello, world");
    // Writing the text anew into the same stream starts from an empty file.
    a.SetPosition(0);
    a.SetSize(0);
    a.WriteString("again");
    EXPECT_EQ(a.Size(), 5);
  }
  EXPECT_FALSE(test::FileExists(name1));
  EXPECT_FALSE(test::FileExists(name2));
}

// Every name of the old four-digit scheme taken beforehand, and a link
// planted under it: streams are still made, private, and the planted files
// stay untouched.
TEST_F(TempStreamTest, PreCreatedNamesDoNotStopIt) {
  test::WriteFile(dir_ / "target", "keep");
  for (unsigned n = 1; n <= 0xFFFF; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "ms%X.tmp", n);
    ASSERT_EQ(::symlink((dir_ / "target").c_str(), (dir_ / name).c_str()), 0) << name;
  }
  // Private under any umask, the most open included.
  const mode_t old = ::umask(0);
  struct Restore {
    mode_t mask;
    ~Restore() { ::umask(mask); }
  } restore{old};
  for (int i = 0; i < 8; ++i) {
    TTempFileStream s;
    EXPECT_TRUE(IsTempName(s.FileName(), dir_.Path())) << s.FileName();
    struct stat st {};
    ASSERT_EQ(::lstat(s.FileName().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    s.WriteString("message text");
  }
  EXPECT_EQ(test::ReadFile(dir_ / "target"), "keep");
}

TEST_F(TempStreamTest, NotesAByteOver127WhereverItIsWritten) {
  // At every place of the eight-byte steps and of the tail, in one write or
  // after a 7-bit one; a stream emptied again starts afresh.
  for (size_t at = 0; at < 19; ++at) {
    std::string text(19, 'a');
    text[at] = static_cast<char>(0x80 + at);
    TTempFileStream s;
    s.WriteString("7-bit text\r\n");
    EXPECT_FALSE(s.HighBytesWritten());
    s.WriteString(text);
    EXPECT_TRUE(s.HighBytesWritten()) << at;
    EXPECT_EQ(s.Size(), static_cast<int64_t>(12 + text.size()));
    s.SetSize(0);
    EXPECT_FALSE(s.HighBytesWritten());
    s.WriteString(std::string(at, '\x7f'));
    EXPECT_FALSE(s.HighBytesWritten()) << at;
  }
}

TEST_F(TempStreamTest, FileRemovedBeforeDestructionIsNoError) {
  TTempFileStream* s = new TTempFileStream;
  ::unlink(s->FileName().c_str());
  EXPECT_NO_THROW(delete s);
}

TEST(TempStream, MissingFolderRaisesCreateError) {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/nonexistent/tarnwick", 1);
  EXPECT_THROW(TTempFileStream(), EFCreateError);
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace tw
