/*
 * Checks when a queued pair, a control file and its body file, still counts as exactly what its
 * producer wrote. Pairs are made by the real mailer through Produce, then one thing is altered and
 * IsWholePair must turn false. The first test changes real files, the second passes altered stat
 * results and control texts to the overload that takes them, and the last follows the mark into
 * LoadFromQueue. Each test first shows that the untouched pair is accepted, so a later refusal can
 * only come from the change.
 */
#include "mailer/WholePair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/StringUtils.h"
#include "mailer/Mailer.h"
#include "support/OtherUser.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// A pair as tarnwick-sendmail and tarnwick-queue write it; its control
// file's path.
std::string Produce(const std::string& folder, const std::string& text = "Hello.") {
  // Each call adds a new pair to the folder. The save is checked with EXPECT because gtest's
  // ASSERT macros return without a value and don't compile in a function that returns a string.
  TCustomMailer m;
  m.UseQueue = true;
  m.QueueDir = folder;
  m.FromAddress = "sender@example.test";
  m.ToAddresses.Add("rcpt@example.test", "");
  m.BodyText.Add(text);
  EXPECT_TRUE(m.SaveToQueue()) << m.LastResponse;
  return m.SavedQueueFile();
}

// The body lies beside the control file under the same base name, with the extension tmp.
std::string BodyOf(const std::string& ini) { return ChangeFileExt(ini, "tmp"); }

// Writes a file's new text by a rename, as a careful tool would.
void Replace(const std::string& path, const std::string& text) {
  // The new file is made in the same folder, so the rename stays within one file system. The path
  // then leads to a different file, while a plain WriteFile would keep the old one.
  WriteFile(path + ".new", text);
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
}

// Every case gets its own folder with two pairs: one is changed, and the other must stay whole.
TEST(WholePair, ProducersPairHoldsUntilAnyChange) {
  struct Case {
    const char* what;
    std::function<void(const std::string& ini, const std::string& other)> change;
  };
  const Case cases[] = {
      {"body appended to", [](const std::string& ini, const std::string&) {
         const int fd = ::open(BodyOf(ini).c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(::write(fd, "more\r\n", 6), 6);
         ::close(fd);
       }},
      {"body rewritten in place with its own bytes", [](const std::string& ini, const std::string&) {
         // The contents are the same afterwards, so comparing bytes or sizes would not reveal
         // this; the file's own record of being written has to.
         WriteFile(BodyOf(ini), ReadFile(BodyOf(ini)));
       }},
      {"body replaced by a copy", [](const std::string& ini, const std::string&) {
         // Same bytes again, but now in a different file under the old name.
         Replace(BodyOf(ini), ReadFile(BodyOf(ini)));
       }},
      {"body given a second name", [](const std::string& ini, const std::string&) {
         // A second name would let the body be reached and changed by another path.
         ASSERT_EQ(::link(BodyOf(ini).c_str(), (ini + ".link").c_str()), 0);
       }},
      {"body's mode changed", [](const std::string& ini, const std::string&) {
         // 0640 gives no other user write access, so the pair must be refused for the change
         // itself and not for a mode that is too open.
         ASSERT_EQ(::chmod(BodyOf(ini).c_str(), 0640), 0);
       }},
      {"a line after the mark", [](const std::string& ini, const std::string&) {
         Replace(ini, ReadFile(ini) + "Extra=1\r\n");
       }},
      {"control file cut short", [](const std::string& ini, const std::string&) {
         const std::string text = ReadFile(ini);
         // Three bytes, because losing only a final CR LF is accepted (see the last check of the
         // next test); the third byte reaches past such a line break.
         ASSERT_EQ(::truncate(ini.c_str(), static_cast<off_t>(text.size() - 3)), 0);
       }},
      {"control file anyone may write", [](const std::string& ini, const std::string&) {
         ASSERT_EQ(::chmod(ini.c_str(), 0666), 0);
       }},
      {"another pair's control file under its name", [](const std::string& ini, const std::string& other) {
         // The copied control file is well formed and holds a mark, but that mark was made for the
         // other body.
         Replace(ini, ReadFile(other));
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string ini = Produce(dir.Path());
    const std::string other = Produce(dir.Path(), "Another.");
    ASSERT_TRUE(IsWholePair(ini, BodyOf(ini))) << c.what << ": as written";
    c.change(ini, other);
    EXPECT_FALSE(IsWholePair(ini, BodyOf(ini))) << c.what;
    EXPECT_TRUE(IsWholePair(other, BodyOf(other))) << c.what << ": the other pair";
  }
}

// Giving a file to another user takes privileges, so the cases alter copies of the stat results
// instead of the files.
TEST(WholePair, FilesOfTwoOwnersOrSecondNamesAreNeverWhole) {
  TempDir dir;
  const std::string ini = Produce(dir.Path());
  struct stat ctl {}, body {};
  ASSERT_EQ(::stat(ini.c_str(), &ctl), 0);
  ASSERT_EQ(::stat(BodyOf(ini).c_str(), &body), 0);
  const std::string text = ReadFile(ini);
  ASSERT_TRUE(IsWholePair(ctl, text, body));
  struct Case {
    const char* what;
    std::function<void(struct stat& c, struct stat& b)> change;
  };
  const Case cases[] = {
      {"body of another user", [](struct stat&, struct stat& b) { b.st_uid += 1; }},
      {"control file of another user", [](struct stat& c, struct stat&) { c.st_uid += 1; }},
      {"control file with a second name", [](struct stat& c, struct stat&) { c.st_nlink = 2; }},
      {"body anyone may write", [](struct stat&, struct stat& b) { b.st_mode |= S_IWOTH; }},
      {"body not a regular file", [](struct stat&, struct stat& b) { b.st_mode = S_IFIFO | 0600; }},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case keep one alteration from leaking into the next.
    struct stat cs = ctl, bs = body;
    c.change(cs, bs);
    EXPECT_FALSE(IsWholePair(cs, text, bs)) << c.what;
  }
  // The mark must sit in its own section at the very end.
  const std::string mark = std::string(kWholeKey) + "=" + WholeMarkOf(body);
  // The mark is the right one for this body, so its section is the only ground for refusal. The
  // next two checks use the same mark under [Pair] and pass.
  EXPECT_FALSE(IsWholePair(ctl, "[Message]\r\n" + mark + "\r\n", body)) << "mark in another section";
  EXPECT_TRUE(IsWholePair(ctl, "[Message]\r\nA=1\r\n\r\n[Pair]\r\n" + mark + "\r\n", body));
  EXPECT_TRUE(IsWholePair(ctl, "[Pair]\n" + mark, body)) << "LF lines, no final line break";
}

// The service takes a marked pair at once; the worker then reads it only
// when the mark still holds on the files it opened.
TEST(WholePair, LoadRequiringTheMarkRefusesAChangedPair) {
  TempDir dir;
  const std::string ini = Produce(dir.Path(), "First line.");
  {
    TCustomMailer m;
    m.RequireWhole = true;
    m.SetQueueFileName(ini);
    // RequireWhole has to be set before the load, which is where the mark is checked.
    ASSERT_NO_THROW(m.LoadFromQueue());
    EXPECT_FALSE(m.Unsettled);
    EXPECT_EQ(m.BodyText.Count(), 1);
  }
  // Appending leaves the control file as it was, so its mark now describes a body that no longer
  // exists in that form.
  const int fd = ::open(BodyOf(ini).c_str(), O_WRONLY | O_APPEND);
  ASSERT_EQ(::write(fd, "Second line.\r\n", 14), 14);
  ::close(fd);
  TCustomMailer strict;
  strict.RequireWhole = true;
  strict.SetQueueFileName(ini);
  // The refusal must come before any body line is taken; Unsettled then tells the caller that the
  // pair had changed.
  EXPECT_THROW(strict.LoadFromQueue(), EFileError);
  EXPECT_TRUE(strict.Unsettled);
  EXPECT_TRUE(strict.BodyText.Count() == 0) << "nothing of the body was taken";
  // Taken after its settle time instead, the same pair loads as it is now.
  TCustomMailer settled;
  // RequireWhole is left unset here, so the stale mark doesn't stop the load and both lines are
  // read.
  settled.SetQueueFileName(ini);
  ASSERT_NO_THROW(settled.LoadFromQueue());
  EXPECT_EQ(settled.BodyText.Count(), 2);
}

}  // namespace
}  // namespace tw
