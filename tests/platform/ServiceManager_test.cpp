#include "platform/ServiceManager.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/SystemErrors.h"
#include "service/FakeSystemctl.h"
#include "service/NotifySocket.h"
#include "service/ScopedEnv.h"
#include "support/TempDir.h"

namespace tw {

using test::ReadFile;
using test::ScopedEnv;
using test::TempDir;

namespace {
TServiceStatus StatusOf(uint32_t state, uint32_t waitHint) {
  TServiceStatus s;
  s.ServiceType = kServiceOwnProcess;
  s.CurrentState = state;
  s.WaitHint = waitHint;
  return s;
}
}  // namespace

TEST(NotifyMessage, EachStateHasItsLines) {
  // Wait hints are in milliseconds and the message wants microseconds, so 20 becomes 20000. The
  // hint is passed on while starting and stopping; the pause states, continue pending and stopped
  // drop a hint of 1000, and a hint of 0 while starting adds no line.
  struct Case {
    uint32_t state, waitHint;
    const char* message;
  } cases[] = {
      {kServiceStartPending, 1000, "STATUS=START_PENDING\nEXTEND_TIMEOUT_USEC=1000000\n"},
      {kServiceStartPending, 0, "STATUS=START_PENDING\n"},
      {kServiceRunning, 0, "READY=1\nSTATUS=RUNNING\n"},
      {kServiceStopPending, 20, "STOPPING=1\nSTATUS=STOP_PENDING\nEXTEND_TIMEOUT_USEC=20000\n"},
      {kServicePausePending, 1000, "STATUS=PAUSE_PENDING\n"},
      {kServicePaused, 1000, "STATUS=PAUSED\n"},
      {kServiceContinuePending, 1000, "STATUS=CONTINUE_PENDING\n"},
      {kServiceStopped, 1000, "STATUS=STOPPED\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(NotifyMessage(StatusOf(c.state, c.waitHint)), c.message) << c.state;
}

TEST(SystemdManager, StatusReportsArriveAsDatagrams) {
  TempDir dir;
  // A leading @ names an abstract socket, which has no file behind it. The process id keeps test
  // runs at the same time from meeting on one name.
  for (const std::string& path : {dir / "notify", std::string("@tarnwick-test-") + std::to_string(::getpid())}) {
    // The socket has to be bound before the first report, because a datagram to an address nobody
    // holds fails.
    test::NotifySocket sock(path);
    ScopedEnv env("NOTIFY_SOCKET", path);
    TSystemdManager m;
    uintptr_t h = m.RegisterCtrlHandler("Tarnwick", [](uint32_t) {});
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(m.SetServiceStatus(h, StatusOf(kServiceRunning, 0)));
    // A datagram that does not arrive turns into an empty string, so the comparison fails instead
    // of reading an empty optional.
    EXPECT_EQ(sock.Receive(2000).value_or(""), "READY=1\nSTATUS=RUNNING\n") << path;
    ASSERT_TRUE(m.SetServiceStatus(h, StatusOf(kServiceStopped, 0)));
    EXPECT_EQ(sock.Receive(2000).value_or(""), "STATUS=STOPPED\n") << path;
  }
}

TEST(SystemdManager, WithoutNotifySocketNothingConnects) {
  ScopedEnv env("NOTIFY_SOCKET", nullptr);
  TSystemdManager m;
  EXPECT_EQ(m.RegisterCtrlHandler("Tarnwick", [](uint32_t) {}), 0u);
  EXPECT_EQ(GetLastError(), kErrorFailedServiceControllerConnect);
  // Cleared so that the code checked after StartDispatcher cannot be the one left over from the
  // registration.
  SetLastError(0);
  EXPECT_FALSE(m.StartDispatcher({{"Tarnwick", [](int, char**) {}}}));
  EXPECT_EQ(GetLastError(), kErrorFailedServiceControllerConnect);
}

TEST(SystemdManager, ReportToAbsentSocketFails) {
  TempDir dir;
  ScopedEnv env("NOTIFY_SOCKET", dir / "nobody-listens");
  TSystemdManager m;
  // Registration succeeds with the variable alone; that nobody listens first shows when a status
  // is sent.
  uintptr_t h = m.RegisterCtrlHandler("Tarnwick", [](uint32_t) {});
  ASSERT_NE(h, 0u);
  EXPECT_FALSE(m.SetServiceStatus(h, StatusOf(kServiceRunning, 0)));
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
  // A number that was never handed out as a handle must be told apart from the socket failure
  // above.
  EXPECT_FALSE(m.SetServiceStatus(h + 5, StatusOf(kServiceRunning, 0)));
  EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
}

// The administrative side against a unit folder and a stand-in systemctl.
class SystemdUnits : public ::testing::Test {
 protected:
  // manager_ is constructed before SetUp runs, so the variables must be read when a call is made
  // and not in its constructor. The tests that override one of them later rely on this too.
  void SetUp() override {
    units_ = std::make_unique<ScopedEnv>("TARNWICK_UNIT_DIR", dir_.Path());
    systemctl_ = std::make_unique<ScopedEnv>("TARNWICK_SYSTEMCTL", test::WriteFakeSystemctl(dir_.Path()));
    config_.ServiceName = "Tarnwick";
    config_.DisplayName = "Tarnwick";
    config_.BinaryPath = "/opt/tarnwick/bin/tarnwick";
    config_.StopTimeoutSec = 16;
  }
  std::string Calls() { return ReadFile(dir_ / "calls"); }

  TempDir dir_;
  // Declared after dir_ and therefore destroyed before it, so the variables do not outlast the
  // folder they point into.
  std::unique_ptr<ScopedEnv> units_, systemctl_;
  TSystemdManager manager_;
  TServiceConfig config_;
};

// The hardening every unit gets, whoever it runs as.
constexpr const char* kHardening =
    "UMask=0027\nPrivateDevices=yes\nProtectKernelTunables=yes\nProtectKernelModules=yes\nProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\nProtectClock=yes\nProtectHostname=yes\nProtectProc=invisible\nProcSubset=pid\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\nRestrictNamespaces=yes\nRestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\nLockPersonality=yes\nMemoryDenyWriteExecute=yes\nRemoveIPC=yes\n"
    "SystemCallArchitectures=native\nSystemCallFilter=@system-service\nSystemCallFilter=~@resources\n"
    "SystemCallErrorNumber=EPERM\nLimitNOFILE=16384\n";

TEST_F(SystemdUnits, CreateWritesUnitOnceAndReloads) {
  auto scm = manager_.OpenSCManager();
  ASSERT_TRUE(scm);
  ASSERT_TRUE(scm->CreateService(config_));
  // The whole text is compared, so a directive added, dropped or moved in the generator has to be
  // changed here as well. With no account set there is no User line, and the bounding set names
  // four capabilities.
  const std::string unit =
      "[Unit]\nDescription=Tarnwick\n\n"
      "[Service]\nType=notify\nExecStart=\"/opt/tarnwick/bin/tarnwick\"\nTimeoutStopSec=16\n"
      "NoNewPrivileges=yes\nProtectSystem=strict\nProtectHome=read-only\n" +
      std::string(kHardening) +
      "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER\n\n"
      "[Install]\nWantedBy=multi-user.target\n";
  EXPECT_EQ(ReadFile(dir_ / "Tarnwick.service"), unit);
  // systemd does not take up a new unit file until it reloads, so a create has to ask for that,
  // and once is enough.
  EXPECT_EQ(Calls(), "daemon-reload\n");

  // Exclusive: a second create changes nothing.
  config_.DisplayName = "Other";
  EXPECT_FALSE(scm->CreateService(config_));
  EXPECT_EQ(GetLastError(), kErrorServiceExists);
  EXPECT_EQ(ReadFile(dir_ / "Tarnwick.service"), unit);
}

// Run as a user of its own, the service keeps no capability; the unit
// names its documentation and its state folder.
TEST_F(SystemdUnits, UnitOfAnUnprivilegedUserKeepsNoCapability) {
  config_.AccountName = "tarnwick";
  config_.GroupName = "tarnwick";
  config_.Documentation = {"man:tarnwick(8)"};
  config_.StateDirectory = "tarnwick";
  // ProtectSystem=strict makes the file system read-only for the service, so a queue outside the
  // state folder has to be listed. The minus written before the path tells systemd to ignore it
  // when it does not exist.
  config_.ReadWritePaths = {"/srv/tw-test/queue"};
  auto scm = manager_.OpenSCManager();
  ASSERT_TRUE(scm);
  ASSERT_TRUE(scm->CreateService(config_));
  EXPECT_EQ(ReadFile(dir_ / "Tarnwick.service"),
            "[Unit]\nDescription=Tarnwick\nDocumentation=man:tarnwick(8)\n\n"
            "[Service]\nType=notify\nExecStart=\"/opt/tarnwick/bin/tarnwick\"\nUser=tarnwick\nGroup=tarnwick\n"
            "TimeoutStopSec=16\nNoNewPrivileges=yes\nProtectSystem=strict\nProtectHome=read-only\n"
            "ReadWritePaths=\"-/srv/tw-test/queue\"\nStateDirectory=tarnwick\nStateDirectoryMode=0700\n" +
                std::string(kHardening) +
                "CapabilityBoundingSet=\nAmbientCapabilities=\n\n[Install]\nWantedBy=multi-user.target\n");
  // A state folder must be one name below /var/lib.
  scm->OpenService("Tarnwick")->Delete();
  config_.StateDirectory = "../etc";
  EXPECT_FALSE(scm->CreateService(config_));
}

TEST_F(SystemdUnits, UnitTextKeepsOddCharactersInert) {
  // These characters have meanings in a unit file: % starts a specifier, $ a variable in
  // ExecStart, and quote and backslash belong to quoting. They are expected doubled or escaped, so
  // $HOME becomes $$HOME and 100% becomes 100%%.
  config_.BinaryPath = "/opt/my tools/$HOME/100%\"x\\y";
  config_.DisplayName = "Mail 100%";
  config_.AccountName = "mail";
  config_.GroupName = "mailers";
  config_.ReadWritePaths = {"/srv/queue 1/%h\"\\"};
  // The name gains the suffix .service and is written twice, because Requires alone does not set
  // the start order and After does.
  config_.Dependencies = {"network-online"};
  std::string text;
  ASSERT_TRUE(TSystemdManager::UnitText(config_, text));
  EXPECT_NE(text.find("ExecStart=\"/opt/my tools/$$HOME/100%%\\\"x\\\\y\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Description=Mail 100%%\n"), std::string::npos);
  EXPECT_NE(text.find("User=mail\nGroup=mailers\n"), std::string::npos);
  EXPECT_NE(text.find("ReadWritePaths=\"-/srv/queue 1/%%h\\\"\\\\\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Requires=network-online.service\nAfter=network-online.service\n"), std::string::npos);

  // A line break would start a directive of its own.
  for (auto bad : {&config_.DisplayName, &config_.BinaryPath, &config_.AccountName, &config_.GroupName,
                   &config_.ReadWritePaths[0]}) {
    // Restored at the end of each round, so one field is bad at a time and the refusal can be put
    // down to it.
    std::string saved = *bad;
    *bad = "x\nExecStartPre=/bin/evil";
    EXPECT_FALSE(TSystemdManager::UnitText(config_, text));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
    *bad = saved;
  }
  auto scm = manager_.OpenSCManager();
  ASSERT_TRUE(scm);
  // The service name becomes a file name in the unit folder, so a path in it would lead outside.
  // This has its own error code, unlike the bad fields above.
  config_.ServiceName = "../escape";
  EXPECT_FALSE(scm->CreateService(config_));
  EXPECT_EQ(GetLastError(), kErrorInvalidName);
}

TEST_F(SystemdUnits, OpenFailsForMissingServiceAndFolder) {
  auto scm = manager_.OpenSCManager();
  ASSERT_TRUE(scm);
  EXPECT_FALSE(scm->OpenService("Tarnwick"));
  EXPECT_EQ(GetLastError(), kErrorServiceDoesNotExist);

  ScopedEnv gone("TARNWICK_UNIT_DIR", dir_ / "missing");
  EXPECT_FALSE(manager_.OpenSCManager());
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
}

TEST_F(SystemdUnits, StopIsAcceptedOnlyWhenActive) {
  auto scm = manager_.OpenSCManager();
  ASSERT_TRUE(scm && scm->CreateService(config_));
  auto svc = scm->OpenService("Tarnwick");
  ASSERT_TRUE(svc);
  TServiceStatus status;
  // No active file has been written yet, so the service counts as not running and there is nothing
  // to stop.
  EXPECT_FALSE(svc->Control(kControlStop, status));
  EXPECT_EQ(GetLastError(), kErrorServiceNotActive);

  test::WriteFile(dir_ / "active", "active\n");
  test::WriteFile(dir_ / "states", "deactivating\n");
  // The stop is sent with --no-block and returns while the service is still going down. The state
  // reported to the caller comes from the show that follows, where deactivating maps to stop
  // pending.
  ASSERT_TRUE(svc->Control(kControlStop, status));
  EXPECT_EQ(status.CurrentState, kServiceStopPending);
  EXPECT_NE(Calls().find("is-active Tarnwick\nstop --no-block Tarnwick\nshow -p ActiveState --value Tarnwick\n"),
            std::string::npos)
      << Calls();

  test::WriteFile(dir_ / "fail-stop", "");
  EXPECT_FALSE(svc->Control(kControlStop, status));
}

TEST_F(SystemdUnits, QueryMapsActiveStates) {
  auto scm = manager_.OpenSCManager();
  ASSERT_TRUE(scm && scm->CreateService(config_));
  auto svc = scm->OpenService("Tarnwick");
  ASSERT_TRUE(svc);
  test::WriteFile(dir_ / "states", "activating\nactive\nreloading\ndeactivating\ninactive\nfailed\nmaintenance\n");
  const uint32_t expected[] = {kServiceStartPending, kServiceRunning, kServiceRunning,
                               kServiceStopPending,  kServiceStopped, kServiceStopped};
  for (uint32_t state : expected) {
    TServiceStatus status;
    ASSERT_TRUE(svc->QueryStatus(status));
    EXPECT_EQ(status.CurrentState, state);
  }
  TServiceStatus status;
  EXPECT_FALSE(svc->QueryStatus(status));  // a state we do not know
  // Here the command itself fails, as opposed to answering with an unknown state.
  test::WriteFile(dir_ / "fail-show", "");
  EXPECT_FALSE(svc->QueryStatus(status));
}

TEST_F(SystemdUnits, DeleteRemovesUnitAndReloads) {
  auto scm = manager_.OpenSCManager();
  ASSERT_TRUE(scm && scm->CreateService(config_));
  auto svc = scm->OpenService("Tarnwick");
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->Delete());
  EXPECT_FALSE(test::FileExists(dir_ / "Tarnwick.service"));
  // One reload belongs to the create and one to the delete, since systemd also has to be told that
  // a unit is gone.
  EXPECT_EQ(Calls(), "daemon-reload\ndaemon-reload\n");
  // The service object outlives its unit, and a second delete through it must fail and not report
  // success again.
  EXPECT_FALSE(svc->Delete());
}

TEST_F(SystemdUnits, MissingSystemctlFailsCreateAndLeavesNoUnit) {
  ScopedEnv none("TARNWICK_SYSTEMCTL", dir_ / "no-such-program");
  auto scm = manager_.OpenSCManager();
  // Opening needs the unit folder alone, so a missing systemctl does not show before
  // CreateService.
  ASSERT_TRUE(scm);
  EXPECT_FALSE(scm->CreateService(config_));
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
  EXPECT_EQ(LastErrorDetail(), dir_ / "no-such-program" + " could not be run: No such file or directory");
  // A unit left behind would make a repeated create fail with kErrorServiceExists, so a failed one
  // must leave the folder as it was.
  EXPECT_FALSE(test::FileExists(dir_ / "Tarnwick.service"));
}

}  // namespace tw
