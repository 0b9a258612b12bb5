#include "transport/TempFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "base/Exception.h"
#include "base/Waitable.h"
#include "support/TempDir.h"

namespace tw {
namespace {

// folder + "/ms" + one to four upper-case hex digits + ".tmp"
bool IsTempName(const std::string& path, const std::string& folder) {
  std::string prefix = folder + "/ms", suffix = ".tmp";
  if (path.size() < prefix.size() + suffix.size() + 1 || path.compare(0, prefix.size(), prefix) != 0 ||
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  std::string digits = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  return digits.size() <= 4 && digits.find_first_not_of("0123456789ABCDEF") == std::string::npos;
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
