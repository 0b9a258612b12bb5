/*
 * Checks how queue files and folders are opened, and how files are moved between them, against
 * real entries in a temporary directory. A table of names and flags goes through QueueOpenFile,
 * which reports 0 or an error code; OpenQueueFile is checked as the form that throws. The last
 * test keeps the descriptor from OpenQueueFolder and hands it to MoveIntoFolder, so the move
 * depends on the folder that was opened and not on its path.
 */
#include "platform/QueueFileOpen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace tw {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Every kind of entry a producer may leave under a queue name, opened for
// reading and for appending.
TEST(QueueFileOpen, TakesOnlyRegularFilesOfOneName) {
  TempDir dir;
  WriteFile(dir / "secret", "secret");
  WriteFile(dir / "plain", "plain");
  ASSERT_EQ(::symlink((dir / "secret").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "none").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  WriteFile(dir / "linked", "x");
  // A hard link makes linked and second two names of one file with a link count of 2, which the
  // table lets through for reading and refuses for appending.
  ASSERT_EQ(::link((dir / "linked").c_str(), (dir / "second").c_str()), 0);

  struct Case {
    const char* name;
    int flags;
    int want;
  };
  const Case cases[] = {
      {"plain", O_RDONLY, 0},
      {"link", O_RDONLY, ELOOP},
      {"dangling", O_WRONLY | O_APPEND | O_CREAT, ELOOP},
      {"pipe", O_RDONLY, kNotRegularFile},
      {"pipe", O_WRONLY | O_APPEND, kNotRegularFile},  // no reader: must not wait either
      {"folder", O_RDONLY, kNotRegularFile},
      {"none", O_RDONLY, ENOENT},
      {"second", O_RDONLY, 0},  // reading a second name is harmless
      {"second", O_WRONLY | O_APPEND, kNotRegularFile},
      {"new", O_WRONLY | O_APPEND | O_CREAT, 0},
  };
  for (const Case& c : cases) {
    QueueOpenedFile f;
    EXPECT_EQ(QueueOpenFile(dir / c.name, c.flags, 0600, f), c.want) << c.name << " flags " << c.flags;
    EXPECT_EQ(static_cast<bool>(f.fd), c.want == 0) << c.name;
  }
  // The dangling case carried O_CREAT; had the link been followed, its target none would exist by
  // now.
  EXPECT_FALSE(test::FileExists(dir / "none"));
  EXPECT_EQ(ReadFile(dir / "secret"), "secret");

  try {
    OpenQueueFile(dir / "link", O_RDONLY);
    FAIL() << "a link was opened";
  } catch (const EUnsafeFile& e) {
    EXPECT_EQ(e.Message(), "Cannot open file " + (dir / "link") + ": it is a symbolic link");
  }
}

TEST(QueueFileOpen, OpenedFileIsReadableAndBlocking) {
  TempDir dir;
  WriteFile(dir / "a", "abc");
  QueueOpenedFile f = OpenQueueFile(dir / "a", O_RDONLY);
  EXPECT_EQ(f.st.st_size, 3);
  // The pipe cases must return without waiting, yet a descriptor that is handed out must have
  // O_NONBLOCK clear for the reads that follow.
  EXPECT_EQ(::fcntl(f.fd.get(), F_GETFL) & O_NONBLOCK, 0);
  char buf[8];
  EXPECT_EQ(::read(f.fd.get(), buf, sizeof buf), 3);
}

TEST(QueueFileOpen, FolderMustBeRealAndMovesStayInsideIt) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "Failed").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "LinkedFailed").c_str()), 0);
  WriteFile(dir / "file", "");

  for (const char* bad : {"LinkedFailed", "file", "none"}) {
    EXPECT_THROW(OpenQueueFolder(dir / bad), EUnsafeFile) << bad;
  }
  try {
    OpenQueueFolder(dir / "LinkedFailed");
  } catch (const EUnsafeFile& e) {
    EXPECT_EQ(e.Message(), "Cannot open file " + (dir / "LinkedFailed") + ": it is a symbolic link");
  }

  UniqueFd failed = OpenQueueFolder(dir / "Failed");
  ASSERT_TRUE(failed);
  // The folder is swapped for a link after it was opened: the move still
  // lands in the folder that was opened.
  ASSERT_EQ(::rename((dir / "Failed").c_str(), (dir / "Moved").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "Failed").c_str()), 0);
  WriteFile(dir / "m1.ini", "one");
  // The mode is set explicitly so that the comparison after the move does not depend on the umask.
  ASSERT_EQ(::chmod((dir / "m1.ini").c_str(), 0640), 0);
  EXPECT_EQ(MoveIntoFolder(dir / "m1.ini", failed.get(), "m1.ini"), 0);
  EXPECT_EQ(ReadFile(dir / "Moved/m1.ini"), "one");
  EXPECT_FALSE(test::FileExists(dir / "elsewhere/m1.ini"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "Moved/m1.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  WriteFile(dir / "m1.ini", "two");
  // The first move took the name, so this one reports EEXIST and keeps "one", where a plain rename
  // would replace it.
  EXPECT_EQ(MoveIntoFolder(dir / "m1.ini", failed.get(), "m1.ini"), EEXIST);
  EXPECT_EQ(ReadFile(dir / "Moved/m1.ini"), "one");
  // The target has to be a bare name: ../m1.ini would climb out of the opened folder.
  EXPECT_EQ(MoveIntoFolder(dir / "m1.ini", failed.get(), "../m1.ini"), EINVAL);
}

}  // namespace
}  // namespace tw
