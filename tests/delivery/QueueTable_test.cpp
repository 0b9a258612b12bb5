#include "delivery/QueueTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Format.h"
#include "base/StringList.h"
#include "base/StringUtils.h"
#include "delivery/ActivityLog.h"
#include "delivery/Settings.h"
#include "mailer/Mailer.h"
#include "platform/Files.h"
#include "platform/ProfileFile.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using test::FileExists;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Day 0 is 28 February 2000, day 1 the leap day after it.
DateTimeParts At(int day, int h, int m, int s) {
  DateTimeParts t;
  t.year = 2000;
  t.month = 2;
  t.day = 28 + day;
  t.hour = h;
  t.minute = m;
  t.second = s;
  return t;
}

// Whether, within 10 s, the table's lock could be had with slot 1 freed: a
// pass that ended while something it queued still waits.
bool SlotFreedWithTableFree(TQManager& q) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::unique_lock<std::recursive_mutex> table(q.TableLock, std::try_to_lock);
      if (table.owns_lock() && q.Slot(1).State == qsFree) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettings();
    QuePath = dir_.Path();
    FailedPath = dir_ / "Failed";
    MaxMsgRetries = 5;
    QueueLifetime = 0;  // the count-only rule; the lifetime tests set their own
    RetryDelay = 0;     // counting tests retry at once; the pacing tests set their own
    ::mkdir(FailedPath.c_str(), 0755);
    q_.Directory = dir_.Path();
    q_.Clock = [this] { return now_; };
    q_.OnEntryError = [this](const std::string& text) { errors_.push_back(text); };
    now_ = At(0, 10, 0, 0);
  }
  void TearDown() override { ResetSettings(); }

  // A queued pair as the producer leaves it; failures < 0 writes no key.
  void MakePair(const std::string& base, int failures = -1, const std::string& bodyExt = "tmp",
                const std::string& iniExt = "ini") {
    std::string ini = "[Connection]\r\nRemoteHost=mail.example.com\r\nTimeOut=30\r\n";
    if (failures >= 0) ini += "Failures=" + std::to_string(failures) + "\r\n";
    ini += "\r\n[Message]\r\nFromAddr=a@example.com\r\n";
    WriteFile(dir_ / (base + "." + iniExt), ini);
    WriteFile(dir_ / (base + "." + bodyExt), "body\r\n");
  }
  std::string Failures(const std::string& path) { return ReadProfileString(path, "Connection", "Failures", "<none>"); }
  // The control files of the folder in listing order.
  std::vector<std::string> IniListing() {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.Path().c_str());
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.substr(n.size() - 4) == ".ini") names.push_back(n);
    }
    ::closedir(d);
    return names;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (int i = 1; i <= kQueueSlots; ++i) {
      if (q_.Slot(i).State != qsFree) names.push_back(q_.Slot(i).IniName);
    }
    return names;
  }
  // Runs one failed attempt of an entry through the table.
  void FailOnce(const std::string& name) {
    q_.SetState(name, qsFailed);
    q_.Advance();
  }
  std::vector<std::string> LogTexts() {
    std::vector<std::string> texts;
    if (!FileExists(dir_ / "spoolrun.log")) return texts;
    for (const auto& l : SplitLines(ReadFile(dir_ / "spoolrun.log"))) texts.push_back(l.substr(19));
    return texts;
  }

  TempDir dir_;
  TQManager q_;
  DateTimeParts now_;
  std::vector<std::string> errors_;
};

TEST_F(QueueTest, ScanFillsSlotsInListingOrderOnce) {
  for (const char* b : {"msg1A", "msg2B", "msg3C"}) MakePair(b);
  WriteFile(dir_ / "notes.txt", "");
  q_.Scan();
  const auto listing = IniListing();
  ASSERT_EQ(listing.size(), 3u);
  for (int i = 1; i <= 3; ++i) {
    QueueSlot s = q_.Slot(i);
    EXPECT_EQ(s.IniName, listing[static_cast<size_t>(i - 1)]);
    EXPECT_EQ(s.State, qsAging);
    EXPECT_EQ(s.FoundDate, DayNumber(2000, 2, 28));
    EXPECT_EQ(s.FoundTime, 36000);
  }
  EXPECT_EQ(q_.Slot(4).State, qsFree);
  EXPECT_EQ(q_.NextFree(), 3);

  now_ = At(0, 10, 0, 5);
  q_.Scan();
  EXPECT_EQ(Names(), listing);
  EXPECT_EQ(q_.Slot(1).FoundTime, 36000);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(QueueTest, SettleTime) {
  struct Case {
    DateTimeParts found, advance;
    bool ready;
  } cases[] = {
      {At(0, 10, 0, 0), At(0, 10, 0, 14), false}, {At(0, 10, 0, 0), At(0, 10, 0, 15), true},
      {At(0, 23, 59, 55), At(1, 0, 0, 5), false}, {At(0, 23, 59, 55), At(1, 0, 0, 10), true},
      {At(0, 10, 0, 0), At(1, 10, 0, 10), true},  // a day and 10 seconds
      {At(0, 10, 0, 0), At(1, 9, 59, 50), true},  // borrowing a day
  };
  MakePair("msg1");
  for (const auto& c : cases) {
    TQManager q;
    q.Directory = dir_.Path();
    q.Clock = [&] { return c.found; };
    q.Scan();
    ASSERT_EQ(q.Slot(1).IniName, "msg1.ini");
    q.Clock = [&] { return c.advance; };
    q.Advance();
    EXPECT_EQ(q.Slot(1).State, c.ready ? qsReady : qsAging)
        << c.found.hour << ":" << c.found.minute << ":" << c.found.second << " -> day+"
        << DayNumber(c.advance) - DayNumber(c.found) << " " << c.advance.hour << ":" << c.advance.minute << ":"
        << c.advance.second;
  }
}

TEST_F(QueueTest, FailuresCountedThenPairMoved) {
  MakePair("msg12AF", 3);
  q_.Scan();
  q_.TakeNext();  // nothing ready yet
  FailOnce("msg12AF.ini");
  EXPECT_EQ(Failures(dir_ / "msg12AF.ini"), "4");
  EXPECT_EQ(q_.Slot(1).State, qsReady);  // again, without a new settle time
  EXPECT_EQ(q_.TakeNext(), "msg12AF.ini");

  FailOnce("msg12AF.ini");
  EXPECT_FALSE(FileExists(dir_ / "msg12AF.ini"));
  EXPECT_FALSE(FileExists(dir_ / "msg12AF.tmp"));
  EXPECT_EQ(Failures(dir_ / "Failed/msg12AF.ini"), "5");  // stored before the move
  EXPECT_EQ(ReadProfileString(dir_ / "Failed/msg12AF.ini", "Message", "FromAddr", ""), "a@example.com");
  EXPECT_EQ(ReadFile(dir_ / "Failed/msg12AF.tmp"), "body\r\n");
  EXPECT_EQ(q_.Slot(1).State, qsFree);
  EXPECT_EQ(q_.Slot(1).IniName, "");
  EXPECT_EQ(LogTexts(),
            std::vector<std::string>{"Moved to Failed (msg12AF.ini) after 5 attempts. Last reason: none given"});

  q_.Scan();
  EXPECT_TRUE(Names().empty());
}

TEST_F(QueueTest, MovesFindFilesInOtherLetterCase) {
  MaxMsgRetries = 1;
  MakePair("msg1", -1, "TMP");         // msg1.ini + msg1.TMP
  MakePair("MSG2", -1, "tmp", "INI");  // MSG2.INI + MSG2.tmp
  q_.Scan();
  FailOnce("msg1.ini");
  FailOnce("MSG2.INI");
  for (const char* n : {"msg1.ini", "msg1.TMP", "MSG2.INI", "MSG2.tmp"}) {
    EXPECT_TRUE(FileExists(dir_ / (std::string("Failed/") + n))) << n;
    EXPECT_FALSE(FileExists(dir_ / n)) << n;
  }
  EXPECT_EQ(Failures(dir_ / "Failed/MSG2.INI"), "1");
  EXPECT_EQ(LogTexts().size(), 2u) << "one line per pair moved";
}

TEST_F(QueueTest, RetryLimits) {
  struct Case {
    int32_t limit;
    int failures;  // stored before the scan; -1 none
    bool added;
    bool movedAtFirstFailure;
  } cases[] = {
      {1, -1, true, true},  {0, -1, false, false}, {-2, -1, false, false}, {5, 7, false, false},
      {5, 5, false, false}, {5, 4, true, true},    {5, 0, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string base = "lim" + std::to_string(n++);
    MaxMsgRetries = c.limit;
    MakePair(base, c.failures);
    TQManager q;
    q.Directory = dir_.Path();
    q.AddEntry(base + ".ini");
    EXPECT_EQ(q.Slot(1).IniName, c.added ? base + ".ini" : "") << base;
    if (!c.added) continue;
    q.SetState(base + ".ini", qsFailed);
    q.Advance();
    EXPECT_EQ(FileExists(dir_ / ("Failed/" + base + ".ini")), c.movedAtFirstFailure) << base;
    EXPECT_EQ(q.Slot(1).State, c.movedAtFirstFailure ? qsFree : qsReady) << base;
  }
}

// With QueueLifetime set, temporary failures move a pair only once it is
// that old, counted from its first queueing: the QueuedAt the service wrote
// at its first failure, else the control file's time; the count alone never
// moves it.
TEST_F(QueueTest, QueueLifetimeDecidesOverTheCount) {
  struct Case {
    int64_t fileAge;    // seconds since the control file was written
    int64_t queuedAge;  // seconds since the QueuedAt it holds; -1 none
    int failures;
    bool moved;
  } cases[] = {
      {10, -1, 0, false},   // young, first failure
      {10, -1, 40, false},  // young, far more failures than MaxMsgRetries
      {200, -1, 0, true},   // written before the lifetime
      {10, 200, 3, true},   // rewritten since, first queued before the lifetime
      {200, 10, 3, false},  // QueuedAt counts, not the file time
  };
  QueueLifetime = 100;
  int n = 0;
  for (const auto& c : cases) {
    const std::string base = "life" + std::to_string(n++);
    MakePair(base, c.failures);
    if (c.queuedAge >= 0) {
      ASSERT_TRUE(WriteProfileString(dir_ / (base + ".ini"), "Delivery", "QueuedAt",
                                     std::to_string(std::time(nullptr) - c.queuedAge)));
    }
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = std::time(nullptr) - c.fileAge;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / (base + ".ini")).c_str(), ts, 0), 0);
    TQManager q;
    q.Directory = dir_.Path();
    q.AddEntry(base + ".ini");
    ASSERT_EQ(q.Slot(1).IniName, base + ".ini") << base;
    q.SetFailed(base + ".ini", "451 4.3.0 try later", false);
    q.Advance();
    const std::string at =
        FileExists(dir_ / ("Failed/" + base + ".ini")) ? dir_ / ("Failed/" + base + ".ini") : dir_ / (base + ".ini");
    EXPECT_EQ(FileExists(dir_ / ("Failed/" + base + ".ini")), c.moved) << base;
    EXPECT_EQ(Failures(at), std::to_string(c.failures + 1)) << base;
    // The first queueing is kept, so a later rewrite does not make it younger.
    const int64_t queued = std::stoll(ReadProfileString(at, "Delivery", "QueuedAt", "0"));
    EXPECT_NEAR(static_cast<double>(queued),
                static_cast<double>(std::time(nullptr) - (c.queuedAge >= 0 ? c.queuedAge : c.fileAge)), 2.0)
        << base;
  }
}

// A pair removed while its attempt ran: the failure is not counted into a
// new control file, and the slot is freed.
TEST_F(QueueTest, FailureOfARemovedPairCreatesNoControlFile) {
  MakePair("gone", 1);
  q_.Scan();
  ASSERT_EQ(q_.Slot(1).IniName, "gone.ini");
  ASSERT_EQ(::unlink((dir_ / "gone.ini").c_str()), 0);
  FailOnce("gone.ini");
  EXPECT_FALSE(FileExists(dir_ / "gone.ini"));
  EXPECT_EQ(q_.Slot(1).State, qsFree);
}

TEST_F(QueueTest, MissingFailureFolderLeavesFilesWithFinalCount) {
  FailedPath = dir_ / "NoSuchFolder";
  MakePair("msg9", 4);
  q_.Scan();
  FailOnce("msg9.ini");
  EXPECT_EQ(Failures(dir_ / "msg9.ini"), "5");
  EXPECT_TRUE(FileExists(dir_ / "msg9.tmp"));
  EXPECT_EQ(q_.Slot(1).State, qsFree);
  // The failure to move is said as such, never as a move.
  const auto log = LogTexts();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0],
            "Unable to move " + (dir_ / "msg9.ini") + " to " + FailedPath + "/msg9.ini: No such file or directory");
  EXPECT_EQ(log[1], "Not moved to Failed (msg9.ini) after 5 attempts: kept in the queue and not sent again until " +
                        FailedPath + " changes. Last reason: none given");
  EXPECT_TRUE(errors_.empty());

  q_.Scan();
  EXPECT_TRUE(Names().empty());
}

TEST_F(QueueTest, MoveErrorLinesAreWrittenOutsideTheTableLock) {
  FailedPath = dir_ / "NoSuchFolder";
  MaxMsgRetries = 1;
  MakePair("msg5");
  q_.Scan();
  std::unique_lock<std::recursive_mutex> log(LogLock());
  std::thread advance([this] { FailOnce("msg5.ini"); });
  // The pass is over and the table is free while its error lines wait for
  // the log: the table's lock is not held while the log's is taken.
  const bool tableFree = SlotFreedWithTableFree(q_);
  log.unlock();
  advance.join();
  EXPECT_TRUE(tableFree);
  EXPECT_EQ(LogTexts().size(), 2u);
}

// The journal entry of a given-up pair goes out after the table's lock is
// released: with the journal's socket full (a private one, in a mount
// namespace of a child process of its own) the send waits, and the table
// must be free meanwhile. The child's code: 0 when it was, 30 when not,
// 10 to 19 for a step of the set-up that failed.
int GiveUpBesideAFullJournal(TQManager& q) {
  if (::unshare(CLONE_NEWNS) != 0) return 10;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
  if (::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0) return 12;
  if (::mkdir("/run/systemd", 0755) != 0 || ::mkdir("/run/systemd/journal", 0755) != 0) return 13;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "/run/systemd/journal/socket");
  const int journal = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  if (journal < 0 || ::bind(journal, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 14;
  const int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int sent = 0;
  while (sent < 1000000 && ::sendto(filler, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 1) ++sent;
  if (errno != EAGAIN) return 15;
  ::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
  q.SetFailed("msg5.ini", "550 5.1.1 no such user", true);
  std::thread advance([&q] { q.Advance(); });
  const bool tableFree = SlotFreedWithTableFree(q);
  // Emptied, so the waiting send ends and its entry arrives.
  timeval limit{10, 0};
  ::setsockopt(journal, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  bool entry = false;
  char buf[4096];
  for (ssize_t n; !entry && (n = ::recv(journal, buf, sizeof buf, 0)) > 0;)
    entry = std::string(buf, static_cast<size_t>(n)).find("TARNWICK_STATUS=given-up") != std::string::npos;
  advance.join();
  if (!entry) return 16;
  return tableFree ? 0 : 30;
}

TEST_F(QueueTest, GivenUpJournalEntryIsSentOutsideTheTableLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  MakePair("msg5");
  q_.Scan();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(GiveUpBesideAFullJournal(q_));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 12) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "30: the table was held while the entry waited; 10-16: a set-up step";
}

// A pair refused for good that Failed/ will not take is never tried again
// while Failed/ stays as it is; once it changes, the pair is taken up again.
TEST_F(QueueTest, PairThatCannotBeMovedStaysOutUntilFailedChanges) {
  ASSERT_EQ(::rmdir(FailedPath.c_str()), 0);
  MakePair("msg7");
  q_.Scan();
  q_.SetFailed("msg7.ini", "550 5.1.1 no such user", true);
  q_.Advance();
  EXPECT_TRUE(FileExists(dir_ / "msg7.ini"));
  for (int i = 0; i < 3; ++i) {
    q_.Scan();
    q_.Advance();
    EXPECT_TRUE(Names().empty()) << "kept out";
  }
  ASSERT_EQ(::mkdir(FailedPath.c_str(), 0755), 0);
  q_.Scan();
  ASSERT_EQ(Names(), std::vector<std::string>{"msg7.ini"});
  q_.SetFailed("msg7.ini", "550 5.1.1 no such user", true);
  q_.Advance();
  EXPECT_TRUE(FileExists(dir_ / "Failed/msg7.ini"));
  const auto log = LogTexts();
  EXPECT_EQ(std::count_if(
                log.begin(), log.end(),
                [](const std::string& l) { return l.rfind("Moved to Failed (msg7.ini) after 2 attempts.", 0) == 0; }),
            1);
}

TEST_F(QueueTest, ExistingTargetIsNeverReplaced) {
  MakePair("msg12AF", 4);
  WriteFile(dir_ / "Failed/msg12AF.ini", "earlier message");
  q_.Scan();
  FailOnce("msg12AF.ini");
  EXPECT_EQ(ReadFile(dir_ / "Failed/msg12AF.ini"), "earlier message");
  EXPECT_EQ(Failures(dir_ / "msg12AF.ini"), "5");
  // The body stays with its control file.
  EXPECT_FALSE(FileExists(dir_ / "Failed/msg12AF.tmp"));
  EXPECT_TRUE(FileExists(dir_ / "msg12AF.tmp"));
  const auto log = LogTexts();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0],
            "Unable to move " + (dir_ / "msg12AF.ini") + " to " + (dir_ / "Failed/msg12AF.ini") + ": File exists");
  EXPECT_EQ(log[1].rfind("Not moved to Failed (msg12AF.ini) after 5 attempts: ", 0), 0u) << log[1];
  EXPECT_EQ(q_.Slot(1).State, qsFree);
}

TEST_F(QueueTest, FullTableTakesMoreOnceASlotIsFreed) {
  for (int i = 0; i < 205; ++i) {
    WriteFile(dir_ / Format("m%d.ini", i), "[Connection]\r\n");
    WriteFile(dir_ / Format("m%d.tmp", i), "body\r\n");
  }
  const auto listing = IniListing();
  q_.Scan();
  const auto first = std::vector<std::string>(listing.begin(), listing.begin() + 200);
  EXPECT_EQ(Names(), first);

  q_.Advance();  // nothing freed: nothing scanned
  EXPECT_EQ(Names(), first);

  // Delivered: the worker has deleted the file.
  ASSERT_EQ(::unlink((dir_ / q_.Slot(7).IniName).c_str()), 0);
  q_.SetState(q_.Slot(7).IniName, qsDone);
  q_.Advance();
  EXPECT_EQ(q_.Slot(7).IniName, listing[200]);  // without any new file appearing
  EXPECT_EQ(q_.Slot(7).State, qsAging);
  EXPECT_EQ(q_.NextFree(), 7);
  const auto now = Names();
  std::set<std::string> names(now.begin(), now.end());
  EXPECT_EQ(now.size(), 200u);
  for (size_t i = 201; i < listing.size(); ++i) EXPECT_EQ(names.count(listing[i]), 0u) << listing[i];

  // A failure that clears its slot counts as freeing one too.
  MaxMsgRetries = 1;
  q_.SetState(q_.Slot(9).IniName, qsFailed);
  q_.Advance();
  EXPECT_EQ(q_.Slot(9).IniName, listing[201]);

  // A refusal counts however the name came (a scan racing an Advance on
  // another thread refuses it just before the slot is freed).
  for (const auto& name : listing) {
    if (!FileExists(dir_ / name)) WriteFile(dir_ / name, "[Connection]\r\n");
    if (!FileExists(dir_ / ChangeFileExt(name, "tmp"))) WriteFile(dir_ / ChangeFileExt(name, "tmp"), "body\r\n");
  }
  TQManager q;
  q.Directory = dir_.Path();
  for (int i = 0; i < kQueueSlots; ++i) ASSERT_TRUE(q.AddEntry(listing[static_cast<size_t>(i)]));
  EXPECT_FALSE(q.AddEntry(listing[200]));
  ASSERT_EQ(::unlink((dir_ / listing[0]).c_str()), 0);
  q.SetState(listing[0], qsDone);
  q.Advance();
  EXPECT_EQ(q.Slot(1).IniName, listing[200]);
}

TEST_F(QueueTest, ScanStoppedByAFullTableGoesOnWhereItStopped) {
  for (int i = 0; i < 260; ++i) {
    WriteFile(dir_ / Format("m%d.ini", i), "[Connection]\r\n");
    WriteFile(dir_ / Format("m%d.tmp", i), "body\r\n");
  }
  const auto listing = IniListing();
  q_.Scan();
  ASSERT_EQ(Names(), std::vector<std::string>(listing.begin(), listing.begin() + 200));
  // Taken in listing order as slots free, each name once, however many
  // scans the folder's changes bring meanwhile.
  std::vector<std::string> taken;
  for (int round = 0; round < 30; ++round) {
    const std::string done = q_.Slot(1 + round % 7).IniName;
    ASSERT_EQ(::unlink((dir_ / done).c_str()), 0);
    q_.SetState(done, qsDone);
    q_.Scan();  // a change in the folder while the table is full
    q_.Advance();
    taken.push_back(q_.Slot(1 + round % 7).IniName);
  }
  EXPECT_EQ(taken, std::vector<std::string>(listing.begin() + 200, listing.begin() + 230));

  // A name gone since the listing read it is not taken; the rest are.
  for (size_t i = 230; i < 240; ++i) ASSERT_EQ(::unlink((dir_ / listing[i]).c_str()), 0);
  for (int i = 1; i <= 5; ++i) {
    const std::string done = q_.Slot(i).IniName;
    ASSERT_EQ(::unlink((dir_ / done).c_str()), 0);
    q_.SetState(done, qsDone);
  }
  q_.Advance();
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(q_.Slot(i).IniName, listing[static_cast<size_t>(239 + i)]) << i;

  // Names made while the stopped listing was open (their change seen while
  // the table was full) are found once it ends, wherever they fall in the
  // listing order.
  MakePair("late1");
  MakePair("late2");
  q_.Scan();
  for (int i = 1; i <= kQueueSlots; ++i) {
    const std::string done = q_.Slot(i).IniName;
    ASSERT_EQ(::unlink((dir_ / done).c_str()), 0);
    q_.SetState(done, qsDone);
  }
  q_.Advance();
  const auto names = Names();
  const std::set<std::string> in(names.begin(), names.end());
  EXPECT_EQ(in.count("late1.ini"), 1u);
  EXPECT_EQ(in.count("late2.ini"), 1u);
  for (size_t i = 245; i < listing.size(); ++i) EXPECT_EQ(in.count(listing[i]), 1u) << listing[i];
  EXPECT_EQ(names.size(), listing.size() - 245 + 2);
}

TEST_F(QueueTest, PairsWrittenWholeAreReadyAtOnce) {
  auto produce = [&](const std::string& text) {
    TCustomMailer m;
    m.UseQueue = true;
    m.QueueDir = dir_.Path();
    m.FromAddress = "a@example.com";
    m.ToAddresses.Add("b@example.com", "");
    m.BodyText.Add(text);
    EXPECT_TRUE(m.SaveToQueue()) << m.LastResponse;
    return ExtractFileName(m.SavedQueueFile());
  };
  const std::string whole = produce("whole");
  const std::string grown = produce("grown");
  // Written to after its producer was done: no longer whole.
  const int fd = ::open((dir_ / ChangeFileExt(grown, "tmp")).c_str(), O_WRONLY | O_APPEND);
  ASSERT_EQ(::write(fd, "x\r\n", 3), 3);
  ::close(fd);
  MakePair("plain");
  q_.Scan();
  q_.Advance();
  EXPECT_EQ(q_.TakeNext(), whole);
  EXPECT_TRUE(q_.TakenWhole(whole));
  EXPECT_EQ(q_.TakeNext(), "") << "the others settle";
  now_ = At(0, 10, 0, 15);
  q_.Advance();
  const std::set<std::string> settled{q_.TakeNext(), q_.TakeNext()};
  EXPECT_EQ(settled, (std::set<std::string>{grown, "plain.ini"}));
  EXPECT_FALSE(q_.TakenWhole(grown));
}

TEST_F(QueueTest, PairsThatCannotBeTakenHoldNoSlotAndListNothing) {
  MakePair("real");
  for (int i = 0; i < 400; ++i) WriteFile(dir_ / Format("junk%d.dat", i), "");
  for (int i = 0; i < 150; ++i) WriteFile(dir_ / Format("nobody%d.ini", i), "[Connection]\r\n");
  q_.Scan();
  EXPECT_EQ(Names(), std::vector<std::string>{"real.ini"}) << "body-less control files wait without a slot";
  // What the watcher reports afterwards is looked at name by name.
  std::vector<TNameChange> changes;
  for (int i = 0; i < 400; ++i) {
    const std::string n = Format("more%d.dat", i);
    WriteFile(dir_ / n, "");
    changes.push_back({n, false});
  }
  WriteFile(dir_ / "late.ini", "[Connection]\r\n");
  changes.push_back({"late.ini", false});
  changes.push_back({"junk3.dat", true});
  q_.NamesChanged(changes);
  q_.Advance();
  EXPECT_EQ(Names(), std::vector<std::string>{"real.ini"});
  // Its body comes, in another letter case: the waiting control file is
  // taken up at once, settling from then.
  WriteFile(dir_ / "LATE.TMP", "body\r\n");
  q_.NamesChanged({{"LATE.TMP", false}});
  EXPECT_EQ(Names(), (std::vector<std::string>{"real.ini", "late.ini"}));
  // Once their settle time is over, the body-less ones are tried as they are.
  now_ = At(0, 10, 0, 15);
  q_.Advance();
  EXPECT_EQ(Names().size(), 152u);
  EXPECT_EQ(q_.Listings(), 1u) << "only the first scan listed the folder";
}

// A body that goes is struck from the index by name: no listing of the
// folder (opening it) to look for another of its letters, which a draining
// backlog of n pairs would pay n times over. One of the same letters stays
// found.
TEST_F(QueueTest, BodiesThatGoAreForgottenWithoutListingTheFolder) {
  for (int i = 0; i < 50; ++i) MakePair(Format("p%d", i));
  WriteFile(dir_ / "x.ini", "[Connection]\r\n");
  WriteFile(dir_ / "X.TMP", "one\r\n");
  WriteFile(dir_ / "x.Tmp", "two\r\n");
  q_.Scan();
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir_.Path().c_str(), IN_OPEN | IN_ONLYDIR), 0);
  std::vector<TNameChange> gone;
  for (int i = 0; i < 50; ++i) {
    const std::string body = Format("p%d.tmp", i);
    ASSERT_EQ(::unlink((dir_ / body).c_str()), 0);
    gone.push_back({body, true});
  }
  q_.NamesChanged(gone);
  ASSERT_EQ(::unlink((dir_ / "X.TMP").c_str()), 0);
  q_.NamesChanged({{"X.TMP", true}});
  EXPECT_EQ(q_.BodyFileOf("x.ini"), dir_ / "x.Tmp");
  ASSERT_EQ(::unlink((dir_ / "x.Tmp").c_str()), 0);
  q_.NamesChanged({{"x.Tmp", true}});
  EXPECT_EQ(q_.BodyFileOf("x.ini"), dir_ / "x.tmp") << "none left: the name it would have";
  int opened = 0;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
    for (ssize_t at = 0; at < n;
         at += static_cast<ssize_t>(sizeof(inotify_event)) + reinterpret_cast<inotify_event*>(events + at)->len)
      opened += (reinterpret_cast<inotify_event*>(events + at)->mask & IN_ISDIR) != 0;
  ::close(watch);
  EXPECT_EQ(opened, 0) << "the folder was opened to list it";
  EXPECT_EQ(q_.Listings(), 1u);
}

TEST_F(QueueTest, TakeNextAndSetState) {
  for (int i = 1; i <= 10; ++i) MakePair(Format("t%d", i));
  q_.Scan();
  const std::string five = q_.Slot(5).IniName, nine = q_.Slot(9).IniName;
  EXPECT_EQ(q_.TakeNext(), "");
  q_.SetState(nine, qsReady);
  q_.SetState(five, qsReady);
  EXPECT_EQ(q_.TakeNext(), five);
  EXPECT_EQ(q_.Slot(5).State, qsTaken);
  EXPECT_EQ(q_.Slot(9).State, qsReady);
  EXPECT_EQ(q_.TakeNext(), nine);
  EXPECT_EQ(q_.TakeNext(), "");

  std::vector<QueueSlot> before;
  for (int i = 1; i <= 10; ++i) before.push_back(q_.Slot(i));
  q_.SetState("unknown.ini", qsDone);
  q_.SetState(UpperCase(five), qsDone);  // names compare exactly
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(q_.Slot(i).State, before[static_cast<size_t>(i - 1)].State) << i;

  q_.SetState(five, qsDone);
  q_.Advance();
  EXPECT_EQ(q_.Slot(5).State, qsFree);
  EXPECT_EQ(q_.Slot(5).FoundDate, 0);
  EXPECT_EQ(q_.Slot(5).FoundTime, 0);
}

TEST_F(QueueTest, RenamedInOtherCaseIsANewEntry) {
  MakePair("msg1");
  q_.Scan();
  ASSERT_EQ(std::rename((dir_ / "msg1.ini").c_str(), (dir_ / "MSG1.ini").c_str()), 0);
  q_.Scan();
  EXPECT_EQ(Names(), (std::vector<std::string>{"msg1.ini", "MSG1.ini"}));
}

TEST_F(QueueTest, BadEntryAffectsOnlyItself) {
  MakePair("good1");
  WriteFile(dir_ / "bad.ini", "[Connection]\r\nFailures=abc\r\n");
  MakePair("good2");
  ASSERT_EQ(::mkdir((dir_ / "dir.ini").c_str(), 0755), 0);  // cannot be read as a file
  WriteFile(dir_ / "dir.tmp", "body\r\n");
  MakePair("ro", 2);
  q_.Scan();
  EXPECT_EQ(errors_, (std::vector<std::string>{"EConvertError raised: 'abc' is not a valid integer value"}));
  const auto entered = Names();
  std::set<std::string> names(entered.begin(), entered.end());
  EXPECT_EQ(names, (std::set<std::string>{"good1.ini", "good2.ini", "dir.ini", "ro.ini"}));
  q_.Scan();
  EXPECT_EQ(errors_.size(), 1u) << "reported once";

  // Every entry fails once in the same pass: the unwritable one and one whose
  // value went bad meanwhile are put aside, the others are counted.
  ASSERT_EQ(::chmod((dir_ / "ro.ini").c_str(), 0444), 0);
  WriteFile(dir_ / "good2.ini", "[Connection]\r\nFailures=0x\r\n");
  const std::string roBefore = ReadFile(dir_ / "ro.ini");
  for (const char* n : {"good1.ini", "good2.ini", "ro.ini"}) q_.SetState(n, qsFailed);
  q_.Advance();
  errors_.erase(errors_.begin());
  std::set<std::string> reported(errors_.begin(), errors_.end());
  EXPECT_EQ(reported, (std::set<std::string>{"Exception raised: Unable to write to " + (dir_ / "ro.ini"),
                                             "EConvertError raised: '0x' is not a valid integer value"}));
  EXPECT_EQ(ReadFile(dir_ / "ro.ini"), roBefore);
  EXPECT_EQ(ReadFile(dir_ / "good2.ini"), "[Connection]\r\nFailures=0x\r\n");
  EXPECT_EQ(Failures(dir_ / "good1.ini"), "1");
  const auto remaining = Names();
  std::set<std::string> left(remaining.begin(), remaining.end());
  EXPECT_EQ(left, (std::set<std::string>{"good1.ini", "dir.ini"}));
  for (int i = 1; i <= kQueueSlots; ++i) {
    if (q_.Slot(i).IniName == "good1.ini") {
      EXPECT_EQ(q_.Slot(i).State, qsReady);
    }
  }

  // Put aside until the table is made anew; files stay where they are.
  errors_.clear();
  q_.Scan();
  EXPECT_TRUE(errors_.empty());
  const auto after = Names();
  EXPECT_EQ(std::set<std::string>(after.begin(), after.end()), left);
  EXPECT_TRUE(FileExists(dir_ / "bad.ini"));
  EXPECT_TRUE(FileExists(dir_ / "ro.tmp"));
}

// Tests of the timing run on a clock in step with the files' times.
class QueueTimingTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    base_ = std::time(nullptr) - 100000;
    t_ = base_;
    q_.Clock = [this] { return LocalTime(t_); };
    q_.OnGivenUp = [this](const std::string& text) { givenUp_.push_back(text); };
  }
  // Sets both times of a file, seconds after base_ (nanoseconds added).
  void Touch(const std::string& name, int64_t at, long ns = 0) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(base_ + at);
    ts[0].tv_nsec = ts[1].tv_nsec = ns;
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), ts, 0), 0) << name;
  }
  // A pair lying in the folder for a minute, found and handed out.
  std::string TakeOldPair(const std::string& base) {
    MakePair(base);
    Touch(base + ".ini", -60);
    Touch(base + ".tmp", -60);
    q_.Scan();
    q_.Advance();
    return q_.TakeNext();
  }
  uint8_t StateOf(const std::string& name) {
    for (int i = 1; i <= kQueueSlots; ++i)
      if (q_.Slot(i).IniName == name) return q_.Slot(i).State;
    return qsFree;
  }
  std::time_t base_ = 0;
  std::time_t t_ = 0;
  std::vector<std::string> givenUp_;
};

// A new pair settles from the later of its two files' last change; a time in
// the future counts as the first sighting.
TEST_F(QueueTimingTest, SettleCountsFromTheFiles) {
  struct Case {
    const char* base;
    int64_t ini, body;  // file times, seconds after base_
    long bodyNs;        // a fraction of a second on the body's time
    int64_t readyFrom;  // first clock reading (after base_) at which it is ready
  } cases[] = {
      {"old", -3600, -3600, 0, 0},  // lying in the folder: ready at once
      {"fresh", 0, 0, 0, 15},
      {"writing", -100, -5, 0, 10},  // the body still written 5 s ago
      {"control", -5, -100, 0, 10},
      {"fraction", -100, -5, 1, 11},           // 10.000000001 s would be short
      {"thissecond", -100, 0, 800000000, 16},  // 0.8 s into the clock's second
      {"skewed", 3600, 3600, 0, 15},           // an hour ahead: first sighting
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    MakePair(c.base);
    Touch(std::string(c.base) + ".ini", c.ini);
    Touch(std::string(c.base) + ".tmp", c.body, c.bodyNs);
    TQManager q;
    q.Directory = dir_.Path();
    q.Clock = [this] { return LocalTime(t_); };
    t_ = base_;
    ASSERT_TRUE(q.AddEntry(std::string(c.base) + ".ini"));
    ASSERT_EQ(q.Slot(1).State, qsAging);
    if (c.readyFrom > 0) {
      EXPECT_EQ(q.NextDueMs(), c.readyFrom * 1000);
      t_ = base_ + c.readyFrom - 1;
      q.Advance();
      EXPECT_EQ(q.Slot(1).State, qsAging);
    }
    t_ = base_ + c.readyFrom;
    q.Advance();
    EXPECT_EQ(q.Slot(1).State, qsReady);
    EXPECT_EQ(q.NextDueMs(), -1);
  }
}

// Pairs left over by a full table come in ready once their files are old,
// without a second settle time.
TEST_F(QueueTimingTest, PairsBeyondTheSlotsDoNotSettleTwice) {
  for (int i = 0; i < kQueueSlots + 1; ++i) {
    const std::string base = Format("p%d", i);
    MakePair(base);
    Touch(base + ".ini", -20);
    Touch(base + ".tmp", -20);
  }
  q_.Scan();
  q_.Advance();
  EXPECT_EQ(q_.TakeNext().empty(), false);
  const std::string first = q_.Slot(1).IniName;
  ASSERT_EQ(::unlink((dir_ / first).c_str()), 0);
  q_.SetState(first, qsDone);
  q_.Advance();  // frees slot 1 and takes the 201st name in
  q_.Advance();
  EXPECT_NE(q_.Slot(1).IniName, first);
  EXPECT_EQ(q_.Slot(1).State, qsReady) << "no second settle";
}

// After the n-th failure a pair waits min(RetryDelay x 2^(n-1), MaxRetryDelay)
// from its control file's change, holding no slot; the wait survives a new
// table (a restart), and MaxMsgRetries still counts attempts.
// A flush makes a settling pair and a deferred one due at once; a ready one
// stays as it is, and the next Advance takes the deferred one up.
TEST_F(QueueTimingTest, MakeAllDueEndsSettlingAndRetryWaits) {
  RetryDelay = 600;
  MakePair("new");
  Touch("new.ini", 0);
  Touch("new.tmp", 0);
  MakePair("deferred", 2);
  Touch("deferred.ini", 0);
  Touch("deferred.tmp", 0);
  MakePair("ready");
  Touch("ready.ini", -60);
  Touch("ready.tmp", -60);
  q_.Scan();
  q_.Advance();
  ASSERT_EQ(StateOf("new.ini"), qsAging);
  ASSERT_EQ(StateOf("ready.ini"), qsReady);
  ASSERT_EQ(q_.Waiting().count("deferred.ini"), 1u);

  EXPECT_EQ(q_.MakeAllDue(), 2);
  EXPECT_EQ(StateOf("new.ini"), qsReady);
  q_.Advance();
  EXPECT_EQ(StateOf("deferred.ini"), qsReady);
  EXPECT_TRUE(q_.Waiting().empty());
  EXPECT_EQ(Failures(dir_ / "deferred.ini"), "2") << "a flush is no attempt";
  EXPECT_EQ(q_.MakeAllDue(), 0);
}

TEST_F(QueueTimingTest, RetriesArePacedAndHoldNoSlot) {
  RetryDelay = 10;
  MaxRetryDelay = 35;
  MaxMsgRetries = 5;
  EXPECT_EQ(RetryWaitSeconds(0), 0);
  EXPECT_EQ(RetryWaitSeconds(1), 10);
  EXPECT_EQ(RetryWaitSeconds(2), 20);
  EXPECT_EQ(RetryWaitSeconds(3), 35);
  EXPECT_EQ(RetryWaitSeconds(40), 35);
  RetryDelay = 0xFFFFFFFFu;
  MaxRetryDelay = 0xFFFFFFFFu;
  EXPECT_EQ(RetryWaitSeconds(64), 0xFFFFFFFFll) << "no overflow";
  RetryDelay = 10;
  MaxRetryDelay = 35;

  ASSERT_EQ(TakeOldPair("r1"), "r1.ini");
  const int64_t waits[] = {10, 20, 35, 35};
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    q_.SetFailed("r1.ini", "421 busy", false);
    q_.Advance();
    EXPECT_EQ(Failures(dir_ / "r1.ini"), std::to_string(n));
    EXPECT_TRUE(Names().empty()) << "a waiting pair holds no slot";
    ASSERT_EQ(q_.Waiting().count("r1.ini"), 1u);
    // The second under way counts as over, so the wait is never short.
    EXPECT_EQ(q_.NextDueMs(), (waits[n - 1] + 1) * 1000);
    q_.Scan();  // a change in the folder does not bring it back early
    EXPECT_TRUE(Names().empty());
    t_ += waits[n - 1];
    q_.Advance();
    EXPECT_TRUE(Names().empty());
    t_ += 1;
    q_.Advance();
    EXPECT_EQ(StateOf("r1.ini"), qsReady) << "due: ready without a settle time";
    EXPECT_TRUE(q_.Waiting().empty());
    ASSERT_EQ(q_.TakeNext(), "r1.ini");
  }
  q_.SetFailed("r1.ini", "421 still busy", false);
  q_.Advance();
  EXPECT_TRUE(FileExists(dir_ / "Failed/r1.ini"));
  EXPECT_TRUE(q_.Waiting().empty());

  // A new table: the wait is counted from the control file's last change.
  MakePair("r2", 2);
  Touch("r2.ini", -5);
  TQManager q;
  q.Directory = dir_.Path();
  q.Clock = [this] { return LocalTime(t_); };
  t_ = base_;
  q.Scan();
  EXPECT_EQ(q.Waiting(), (std::map<std::string, int64_t>{{"r2.ini", LocalSeconds(LocalTime(base_ + 15))}}));
  EXPECT_EQ(q.NextDueMs(), 15000);
  t_ = base_ + 15;
  q.Advance();
  EXPECT_EQ(q.Slot(1).IniName, "r2.ini");
  EXPECT_EQ(q.Slot(1).State, qsReady);
  // One whose wait is already over when the table starts is ready at once.
  MakePair("r3", 1);
  Touch("r3.ini", -11);
  q.Scan();
  q.Advance();
  EXPECT_EQ(q.Slot(2).IniName, "r3.ini");
  EXPECT_EQ(q.Slot(2).State, qsReady);
}

// A permanent refusal ends the attempts at once; every move to Failed/ has
// its line and its event, naming the pair, the attempts and the reason.
TEST_F(QueueTimingTest, PermanentFailureMovesAtOnceWithLineAndEvent) {
  MakePair("p1");
  MakePair("p2", 4);
  q_.AddEntry("p1.ini");
  q_.AddEntry("p2.ini");
  q_.SetFailed("p1.ini", "550 5.1.1 no such user", true);
  q_.SetFailed("p2.ini", "451 try later", false);
  q_.Advance();
  EXPECT_TRUE(FileExists(dir_ / "Failed/p1.ini"));
  EXPECT_TRUE(FileExists(dir_ / "Failed/p1.tmp"));
  EXPECT_EQ(Failures(dir_ / "Failed/p1.ini"), "1");
  EXPECT_TRUE(FileExists(dir_ / "Failed/p2.ini"));
  const std::vector<std::string> want{"Moved to Failed (p1.ini) after 1 attempt. Last reason: 550 5.1.1 no such user",
                                      "Moved to Failed (p2.ini) after 5 attempts. Last reason: 451 try later"};
  EXPECT_EQ(LogTexts(), want);
  EXPECT_EQ(givenUp_, want);
}

// A put-aside entry comes back when its control file changes, or after five
// minutes; a delivered pair that could not be deleted stays out while its
// control file is the same.
// A postponed attempt (a shortage, a body not there yet) counts nothing and
// holds no slot; it comes back when its seconds are over. A pair the service
// wrote itself is due at once, whether the table has seen it yet or not.
TEST_F(QueueTimingTest, PostponedAndDueAtOnceEntries) {
  ASSERT_EQ(TakeOldPair("short"), "short.ini");
  q_.Postpone("short.ini", 3);
  EXPECT_EQ(StateOf("short.ini"), qsFree);
  EXPECT_EQ(Failures(dir_ / "short.ini"), "<none>");
  t_ += 2;
  q_.Advance();
  EXPECT_EQ(StateOf("short.ini"), qsFree);
  t_ += 2;
  q_.Advance();
  EXPECT_EQ(StateOf("short.ini"), qsReady);

  MakePair("notice1");
  Touch("notice1.ini", 0);
  Touch("notice1.tmp", 0);
  q_.MakeDue("notice1.ini");  // before the table has seen it
  q_.Scan();
  MakePair("notice2");
  Touch("notice2.ini", 0);
  Touch("notice2.tmp", 0);
  q_.Scan();
  EXPECT_EQ(StateOf("notice2.ini"), qsAging);
  q_.MakeDue("notice2.ini");  // after
  q_.Advance();
  EXPECT_EQ(StateOf("notice1.ini"), qsReady);
  EXPECT_EQ(StateOf("notice2.ini"), qsReady);
}

TEST_F(QueueTimingTest, PutAsideAndKeptOutEntries) {
  RetryDelay = 600;
  WriteFile(dir_ / "bad.ini", "[Connection]\r\nFailures=abc\r\n");
  WriteFile(dir_ / "late.ini", "[Connection]\r\nFailures=x\r\n");
  q_.Scan();
  EXPECT_EQ(errors_.size(), 2u);
  EXPECT_EQ(q_.NextDueMs(), kPutAsideRetrySeconds * 1000);
  WriteFile(dir_ / "bad.ini.new", "[Connection]\r\nFailures=1\r\n");
  ASSERT_EQ(std::rename((dir_ / "bad.ini.new").c_str(), (dir_ / "bad.ini").c_str()), 0);
  q_.Scan();
  EXPECT_EQ(q_.Waiting().count("bad.ini"), 1u) << "repaired: taken up, waits for its retry";
  EXPECT_EQ(errors_.size(), 2u) << "late.ini is not read again yet";
  t_ += kPutAsideRetrySeconds;
  q_.Advance();
  EXPECT_EQ(errors_.size(), 3u) << "late.ini tried again after five minutes";

  ASSERT_EQ(TakeOldPair("sent"), "sent.ini");
  q_.KeepOut("sent.ini");
  q_.Advance();
  q_.Scan();
  EXPECT_EQ(StateOf("sent.ini"), qsFree) << "never sent again";
  MakePair("sent");  // a new pair of the same name
  q_.Scan();
  EXPECT_EQ(StateOf("sent.ini"), qsAging);
}

TEST(IniValues, ReadAndWrite) {
  TempDir dir;
  const std::string path = dir / "c.ini";
  WriteFile(path, "[Connection]\r\nLong=" + std::string(1500, 'v') + "\r\n");
  EXPECT_EQ(ReadIniValue(path, "connection", "long", "d").size(), 1023u);
  EXPECT_EQ(ReadIniValue(path, "Connection", "Failures", "0"), "0");
  EXPECT_EQ(ReadIniValue(dir / "none.ini", "Connection", "Failures", "0"), "0");
  WriteIniValue(path, "Connection", "Failures", "2");
  EXPECT_EQ(ReadIniValue(path, "Connection", "Failures", "0"), "2");
  try {
    WriteIniValue(dir / "none/c.ini", "Connection", "Failures", "1");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Unable to write to " + (dir / "none/c.ini"));
  }
}

}  // namespace
}  // namespace tw
