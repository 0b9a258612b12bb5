#include "delivery/QueueCleanup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace tw {
namespace {

using test::TempDir;
using test::WriteFile;

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// Only the service's own junk goes, and only once it is old enough: stale
// temporaries of the control file writer are deleted, bodies without a
// control file are moved to Failed/ with a line; nothing else is touched.
TEST(QueueCleanup, RemovesOnlyItsOwnOldJunk) {
  TempDir dir;
  const std::string queue = dir / "queue", failed = queue + "/Failed";
  std::filesystem::create_directories(failed);
  const std::time_t now = std::time(nullptr);
  struct File {
    const char* name;
    int ageSeconds;
  } files[] = {
      {".msg1.ini.~0A1B2C3D", 2 * 3600},   // stale temporary: deleted
      {".msg2.ini.~0A1B2C3D", 600},        // still young: kept
      {".msg3.INI.~FFFFFFFF", 3601},       // other letter case: deleted
      {".notes.txt.~0A1B2C3D", 2 * 3600},  // not a control file's: kept
      {".msg4.ini.~zz", 2 * 3600},         // not the writer's suffix: kept
      {"msg5.tmp", 25 * 3600},             // orphan body: moved
      {"msg6.tmp", 23 * 3600},             // orphan, not long enough: kept
      {"msg7.tmp", 48 * 3600},             // has its control file: kept
      {"msg7.ini", 48 * 3600},
      {"MSG8.TMP", 48 * 3600},  // control file in other case: kept
      {"msg8.ini", 48 * 3600},
      {"report.txt", 48 * 3600},  // not ours: kept
      {"spoolrun.log", 48 * 3600},
  };
  for (const auto& f : files) {
    const std::string path = queue + "/" + f.name;
    WriteFile(path, "x");
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = now - f.ageSeconds;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  const auto lines = CleanQueueFolder(queue, failed, now);
  EXPECT_EQ(lines, std::vector<std::string>{"Moved " + queue + "/msg5.tmp to " + failed +
                                            "/msg5.tmp: no control file for 24 hours"});
  EXPECT_EQ(Names(queue), (std::set<std::string>{".msg2.ini.~0A1B2C3D", ".notes.txt.~0A1B2C3D", ".msg4.ini.~zz",
                                                 "msg6.tmp", "msg7.tmp", "msg7.ini", "MSG8.TMP", "msg8.ini",
                                                 "report.txt", "spoolrun.log", "Failed"}));
  EXPECT_EQ(Names(failed), std::set<std::string>{"msg5.tmp"});

  // A failure folder that is not there: the body stays, the line says why.
  WriteFile(queue + "/msg9.tmp", "x");
  const std::time_t later = now + std::time_t{25} * 3600;
  const auto missing = CleanQueueFolder(queue, dir / "nowhere", later);
  const std::string line =
      "Unable to move " + queue + "/msg9.tmp to " + dir / "nowhere" + "/msg9.tmp: No such file or directory";
  EXPECT_NE(std::find(missing.begin(), missing.end(), line), missing.end());
  EXPECT_TRUE(test::FileExists(queue + "/msg9.tmp"));
}

}  // namespace
}  // namespace tw
