/*
 * Checks the INI reader and writer of TProfileFile, first on texts in memory and then on real
 * files. SetText or a file supplies the lines, Find and ReadString look values up, and WriteString
 * changes one line and leaves the others byte for byte. The later tests cover how a changed text
 * reaches the disk: normally as a whole replacement, but by rewriting in place where the writer
 * could not give a new file back to its owner. That second way keeps a copy beside the file, from
 * which FinishKeptRewrites completes an interrupted write.
 */
#include "platform/ProfileFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/OtherUser.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// A control file as a Windows tool leaves it: CR LF, quotes, other letter
// case, blanks around "=", comments, a repeated key.
const char* kWindowsFile =
    "; written by hand\r\n"
    "Stray=outside any section\r\n"
    "[CONNECTION]\r\n"
    "remotehost = mail.example.com;backup.example.com \r\n"
    "TimeOut=0x1E\r\n"
    "failures=3\r\n"
    "Failures=9\r\n"
    "\r\n"
    "[Message]\r\n"
    "Subject=\"  Quoted, with blanks  \"\r\n"
    "FromName='Single'\r\n"
    "Odd=\"half\r\n"
    ";Subject=commented out\r\n"
    "Empty=\r\n"
    "NoEquals\r\n"
    "[connection]\r\n"
    "Later=second section of that name is not read\r\n";

TEST(Profile, ReadsWindowsFile) {
  TProfileFile f;
  f.SetText(kWindowsFile);
  // Absent and empty are different results: "Empty=" is found with an empty value, while
  // "NoEquals" is not a key at all. Quotes go only as a matching pair, so "half keeps its single
  // one. A key missing from the first [CONNECTION] is not looked for in the later section of the
  // same name.
  struct Case {
    const char* section;
    const char* key;
    const char* want;  // nullptr: absent
  } cases[] = {
      {"Connection", "RemoteHost", "mail.example.com;backup.example.com"},
      {"connection", "TIMEOUT", "0x1E"},
      {"Connection", "Failures", "3"},  // first occurrence counts
      {"Message", "Subject", "  Quoted, with blanks  "},
      {"Message", "FromName", "Single"},
      {"Message", "Odd", "\"half"},
      {"Message", "Empty", ""},
      {"Message", "NoEquals", nullptr},
      {"Message", ";Subject", nullptr},
      {"Connection", "Later", nullptr},
      {"", "Stray", nullptr},
      {"Missing", "Subject", nullptr},
  };
  for (const auto& c : cases) {
    auto v = f.Find(c.section, c.key);
    if (c.want) {
      ASSERT_TRUE(v.has_value()) << c.section << "/" << c.key;
      EXPECT_EQ(*v, c.want) << c.section << "/" << c.key;
    } else {
      EXPECT_FALSE(v.has_value()) << c.section << "/" << c.key;
    }
  }
  // LF line ends read like CR LF.
  TProfileFile lf;
  // The last line has no line end and must still count as a full entry.
  lf.SetText("[A]\nk=v\n[B]\nk = w");
  EXPECT_EQ(lf.ReadString("a", "K", "-"), "v");
  EXPECT_EQ(lf.ReadString("b", "k", "-"), "w");
}

TEST(Profile, BufferCutsValueAndDefault) {
  TProfileFile f;
  f.SetText("[S]\r\nLong=" + std::string(2000, 'x') + "\r\n");
  // ReadString returns at most one character less than its size argument: 10 gives 9, and the
  // default gives 1023. The fallback text is cut in the same way, while Find returns the value
  // whole.
  EXPECT_EQ(f.ReadString("S", "Long", "").size(), 1023u);
  EXPECT_EQ(f.ReadString("S", "Long", "", 10), std::string(9, 'x'));
  EXPECT_EQ(f.ReadString("S", "None", std::string(1500, 'd')).size(), 1023u);
  EXPECT_EQ(f.Find("S", "Long")->size(), 2000u);
}

TEST(Profile, FileFunctions) {
  TempDir dir;
  const std::string path = dir / "msg1.ini";
  EXPECT_EQ(ReadProfileString(path, "Connection", "Failures", "0"), "0");  // missing file
  WriteFile(path, kWindowsFile);
  EXPECT_EQ(ReadProfileString(path, "connection", "FAILURES", "0"), "3");
  EXPECT_EQ(ReadProfileString(dir.Path(), "Connection", "Failures", "def"), "def");  // a folder
  // Creates the file, and the folder must exist.
  const std::string fresh = dir / "new.ini";
  // The result has CR LF line ends and no blank line before the first section; the separator
  // appears only when a section is added after existing text.
  ASSERT_TRUE(WriteProfileString(fresh, "Connection", "Failures", "1"));
  EXPECT_EQ(ReadFile(fresh), "[Connection]\r\nFailures=1\r\n");
  EXPECT_FALSE(WriteProfileString(dir / "nofolder/x.ini", "S", "k", "v"));
}

// Replacing keeps everything up to and including "=", so "FAILURES = 3" becomes "FAILURES =4" with
// its LF intact. Added lines use CR LF even in an LF file: "Subject=s" without a line end first
// gets one, then "Urgent=0" follows on its own line.
TEST(Profile, WritingKeepsOtherLines) {
  struct Case {
    const char* name;
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
  } cases[] = {
      {"replace in place keeps key spelling and line end", "; c\n[connection]\nFAILURES = 3\nx=1\r\n", "Connection",
       "Failures", "4", "; c\n[connection]\nFAILURES =4\nx=1\r\n"},
      {"new key goes after the section's last line, before the blank separator",
       "[Connection]\r\nRemoteHost=h\r\n\r\n[Message]\r\nSubject=s\r\n", "CONNECTION", "Failures", "1",
       "[Connection]\r\nRemoteHost=h\r\nFailures=1\r\n\r\n[Message]\r\nSubject=s\r\n"},
      {"new key in the last section without a final line end", "[Message]\nSubject=s", "Message", "Urgent", "0",
       "[Message]\nSubject=s\r\nUrgent=0\r\n"},
      {"new section appended after a blank line", "[Message]\r\nSubject=s\r\n", "Connection", "Failures", "1",
       "[Message]\r\nSubject=s\r\n\r\n[Connection]\r\nFailures=1\r\n"},
      {"only the first of two equal keys changes", "[S]\r\nk=1\r\nk=2\r\n", "s", "K", "3", "[S]\r\nk=3\r\nk=2\r\n"},
      {"values that would not read back are quoted", "[S]\r\n", "S", "k", "  padded", "[S]\r\nk=\"  padded\"\r\n"},
  };
  for (const auto& c : cases) {
    TProfileFile f;
    f.SetText(c.before);
    ASSERT_TRUE(f.WriteString(c.section, c.key, c.value)) << c.name;
    EXPECT_EQ(f.Text(), c.after) << c.name;
    // Checked besides the text because the two can differ: "  padded" is stored with quotes but
    // must be found without them.
    EXPECT_EQ(f.Find(c.section, c.key).value_or("<absent>"), c.value) << c.name;
  }
}

TEST(Profile, ValuesReadBackAsWritten) {
  // Reading trims blanks and strips one pair of quotes, so such values need an extra pair when
  // written. Stored bare, "quoted" would come back without its quotes.
  const char* values[] = {"plain", "", " lead", "trail\t", "\"quoted\"", "'single'", "\"", "a \"mid\" b", "=x=y"};
  TProfileFile f;
  for (const char* v : values) ASSERT_TRUE(f.WriteString("S", "k", v)) << v;
  for (const char* v : values) {
    ASSERT_TRUE(f.WriteString("S", "k", v));
    // A fresh object parses the text again, so the value has to survive the trip through the
    // written form.
    TProfileFile back;
    back.SetText(f.Text());
    EXPECT_EQ(back.Find("S", "k").value_or("<absent>"), v);
  }
}

// Each text would be read back as something else. The first value would add a [Connection] section
// with its own Failures line, "a=b" would split at the wrong "=", and ";k" would turn into a
// comment.
TEST(Profile, RefusesTextsThatBreakTheStructure) {
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {{"S", "k", "line\r\n[Connection]\r\nFailures=0"},
               {"S", "k", "lf\nonly"},
               {"S]x", "k", "v"},
               {"S", "a=b", "v"},
               {"S", ";k", "v"},
               {"S", "", "v"},
               {"", "k", "v"},
               {"S", " k", "v"}};
  TProfileFile f;
  f.SetText("[S]\r\nk=old\r\n");
  for (const auto& c : cases) {
    EXPECT_FALSE(f.WriteString(c.section, c.key, c.value)) << c.section << "/" << c.key;
  }
  EXPECT_EQ(f.Text(), "[S]\r\nk=old\r\n");
}

TEST(Profile, ReplacementIsAtomicAndKeepsMode) {
  TempDir dir;
  const std::string path = dir / "msg2.ini";
  WriteFile(path, "[S]\r\nk=1\r\n");
  // A mode set by hand, so that finding it again after the write shows it was carried over to the
  // new content.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(WriteProfileString(path, "S", "k", "2"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The iterator skips "." and "..", so a count of 1 means just msg2.ini.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1) << "temporary file left behind";

  // A reader never sees anything but one whole version.
  const std::string a = "[S]\r\nk=" + std::string(200000, 'a') + "\r\n";
  // The versions differ in letter and length, so a mixture, a cut text or an empty file equals
  // neither. Their size makes a write in steps likely to be caught halfway.
  const std::string b = "[S]\r\nk=" + std::string(100000, 'b') + "\r\n";
  // Must come before the reader starts: the file still holds "k=2" from above, which would be
  // counted as torn.
  WriteFile(path, a);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::string seen = ReadFile(path);
      if (seen != a && seen != b) ++torn;
    }
  });
  TProfileFile fa, fb;
  fa.SetText(a);
  fb.SetText(b);
  // Even rounds save b and odd rounds save a, so each save really changes what the reader can see.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE((i % 2 ? fa : fb).SaveToFile(path));
  // The reader loops until this is set, so join would never return without it.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(Profile, ReadOnlyFileIsNeverReplaced) {
  TempDir dir;
  const std::string path = dir / "ro.ini";
  WriteFile(path, "[Connection]\r\nFailures=2\r\n");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  // Cleared first, so that an error left by an earlier call cannot satisfy the check on errno.
  errno = 0;
  // The folder is writable, so the system would allow a rename over the file. The refusal has to
  // come from the file's own mode.
  EXPECT_FALSE(WriteProfileString(path, "Connection", "Failures", "3"));
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(ReadFile(path), "[Connection]\r\nFailures=2\r\n");
}

// Names a producer may plant: a link is neither read through nor written
// through, a pipe is not waited on.
TEST(Profile, LinksAndPipesAreNotFollowed) {
  TempDir dir;
  const std::string target = dir / "target.ini";
  WriteFile(target, "[Connection]\r\nFailures=1\r\n");
  ASSERT_EQ(::symlink(target.c_str(), (dir / "link.ini").c_str()), 0);
  // Nobody opens the write end, so an ordinary blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo((dir / "pipe.ini").c_str(), 0600), 0);

  // The target holds 1, so getting the default 0 shows that the link was not read through.
  EXPECT_EQ(ReadProfileString(dir / "link.ini", "Connection", "Failures", "0"), "0");
  EXPECT_EQ(ReadProfileString(dir / "pipe.ini", "Connection", "Failures", "0"), "0");
  errno = 0;
  EXPECT_FALSE(WriteProfileString(dir / "link.ini", "Connection", "Failures", "2"));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(ReadFile(target), "[Connection]\r\nFailures=1\r\n");
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and could not tell whether a regular file
  // had taken its place.
  ASSERT_EQ(::lstat((dir / "link.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(Profile, NewFileModeIsExactUnderAnyUmask) {
  TempDir dir;
  for (mode_t mask : {000, 022, 077}) {
    // The umask belongs to the whole process, so it is put back before the first assertion that
    // could leave the test early.
    const mode_t old = ::umask(mask);
    const std::string fixed = dir / ("fixed" + std::to_string(mask) + ".ini");
    const std::string plain = dir / ("plain" + std::to_string(mask) + ".ini");
    TProfileFile f;
    f.WriteString("S", "k", "v");
    // An explicit mode ignores the umask: 0660 stays 0660 even under 077. Without one the file
    // gets 0666 less the mask, so 022 gives 0644 and 077 gives 0600.
    const bool savedFixed = f.SaveToFile(fixed, 0660);
    const bool savedPlain = f.SaveToFile(plain);
    ::umask(old);
    ASSERT_TRUE(savedFixed && savedPlain);
    struct stat st {};
    ASSERT_EQ(::stat(fixed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u) << "umask " << mask;
    ASSERT_EQ(::stat(plain.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask) << "umask " << mask;
  }
}

// The service rewrites a producer's control file: the file stays the
// producer's, whether the service runs as root or as another user.
TEST(Profile, RewriteKeepsOwnerAndMode) {
  const test::OtherUser other = test::Nobody();
  if (!other.Available()) GTEST_SKIP() << "needs root to give files to another user";
  TempDir dir;
  // Open to everyone because the other user later writes here and needs room for the kept copy
  // beside the file.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
  const std::string path = dir / "msg1.ini";
  WriteFile(path, "[Connection]\r\nFailures=1\r\n");
  test::GiveTo(path, other.uid, other.gid);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(WriteProfileString(path, "Connection", "Failures", "2"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, other.uid);
  EXPECT_EQ(st.st_gid, other.gid);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // An unprivileged writer cannot give a replacement back, so it rewrites
  // the file itself: here root's file, writable for the writer's group.
  const std::string rootsFile = dir / "msg2.ini";
  WriteFile(rootsFile, "[Connection]\r\nFailures=1\r\n");
  // The writer has access only through the group: the file stays root's, and mode 0660 lets group
  // members write it.
  test::GiveTo(rootsFile, 0, other.gid);
  ASSERT_EQ(::chmod(rootsFile.c_str(), 0660), 0);
  // The write runs as the other user, and its success comes back as the number 0 or 1.
  const int rc =
      test::RunAs(other, [&] { return WriteProfileString(rootsFile, "Connection", "Failures", "12") ? 0 : 1; });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(rootsFile), "[Connection]\r\nFailures=12\r\n");
  ASSERT_EQ(::stat(rootsFile.c_str(), &st), 0);
  // Still owned by root, which shows that the file was rewritten and not replaced by one of the
  // writer's own.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_FALSE(test::FileExists(dir / ".msg2.ini.~keep")) << "the copy goes once the rewrite is done";
}

// A rewrite in place cut short is finished from the copy its writer kept;
// a copy of anyone else's is never taken.
TEST(Profile, RewriteCutShortIsFinishedFromTheKeptCopy) {
  TempDir dir;
  const std::string cut = dir / "msg1.ini", planted = dir / "msg2.ini";
  WriteFile(cut, "[Connection]\r\nFail");  // half written
  // The copy's name is the file's own name with a dot in front and ".~keep" behind, in the same
  // folder.
  WriteFile(dir / ".msg1.ini.~keep", "[Connection]\r\nFailures=3\r\n");
  WriteFile(planted, "[Connection]\r\nFailures=1\r\n");
  // Shares no line with msg2.ini, so taking this copy would show at once in the file's text.
  WriteFile(dir / ".msg2.ini.~keep", "[Message]\r\nATO1=someone@else.example\r\n");
  const test::OtherUser other = test::Nobody();
  if (other.Available()) test::GiveTo(dir / ".msg2.ini.~keep", other.uid, other.gid);
  EXPECT_EQ(FinishKeptRewrites(dir.Path()), std::vector<std::string>{cut});
  EXPECT_EQ(ReadFile(cut), "[Connection]\r\nFailures=3\r\n");
  // A copy left behind could later put this old text back over newer content.
  EXPECT_FALSE(test::FileExists(dir / ".msg1.ini.~keep"));
  if (!other.Available()) GTEST_SKIP() << "needs root to make a copy of another user's";
  EXPECT_EQ(ReadFile(planted), "[Connection]\r\nFailures=1\r\n");
}

}  // namespace
}  // namespace tw
