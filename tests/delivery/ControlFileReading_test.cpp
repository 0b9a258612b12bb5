// Hand-written control files through the running service: lists go on past
// an empty entry, a value too long for its field fails the pair with a line
// naming the key (and nothing is sent), and a missing key takes the value
// tarnwick-queue writes by default, not 0 (a missing TimeOut against a
// relay that takes 3 seconds to answer).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/Dates.h"
#include "base/StringUtils.h"
#include "base/Waitable.h"
#include "delivery/DeliveryService.h"
#include "delivery/QueueTable.h"
#include "delivery/ServiceTestBase.h"
#include "message/TransferEncodings.h"
#include "support/OtherUser.h"
#include "support/SmtpPeers.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using test::ReadFile;
using test::WriteFile;
using testing::HasSubstr;

bool WaitFor(const std::function<bool()>& done, int limitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    SleepMs(10);
  }
  return true;
}

struct Row {
  const char* name;
  // The control file's keys after [Connection] and [Message] lines are
  // added; `host` stands for the relay's address, `file` for the attachment.
  std::string connection, message;
  test::SmtpScript relay;
  // nullptr: delivered, and the data holds each of `delivered`; else the
  // log line's reason begins so.
  const char* failure;
  std::vector<std::string> delivered;
};

class ControlFileReading : public test::ServiceTestBase {
 protected:
  void SetUp() override {
    ServiceTestBase::SetUp();
    // The producer (nobody, as root) reaches the folder and the attachment.
    ASSERT_EQ(::chmod(root.Path().c_str(), 0755), 0);
    queue = root / "queue";
    ASSERT_EQ(::mkdir(queue.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((queue + "/Failed").c_str(), 0755), 0);
    WriteFile(root / "registry.reg",
              "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\r\n"
              "\"QuePath\"=\"" +
                  queue +
                  "\"\r\n\"Threads\"=dword:00000004\r\n\"MaxMsgRetries\"=dword:00000001\r\n"
                  "\"RetryDelay\"=dword:00000000\r\n\"EventLogging\"=\"Message Log\"\r\n");
  }

  // Writes a pair as a producer would by hand; returns its control file name.
  std::string HandWritten(int n, const std::string& connection, const std::string& message) {
    const std::string base = queue + "/msg" + std::to_string(n);
    WriteFile(base + ".tmp", "Body of message " + std::to_string(n) + ".\r\n");
    WriteFile(base + ".ini", "[Connection]\r\n" + connection +
                                 "[Message]\r\nFromAddr=sender@example.test\r\n"
                                 "ATO1=rcpt@example.test\r\nSubject=Row " +
                                 std::to_string(n) + "\r\n" + message);
    for (const char* ext : {".tmp", ".ini"}) test::GiveToProducer(base + ext);
    return "msg" + std::to_string(n) + ".ini";
  }

  std::string Log() { return ActivityLog(queue); }

  std::string queue;
};

TEST_F(ControlFileReading, ListsLimitsAndDefaults) {
  const std::string file = root / "report.csv";
  WriteFile(file, "quarter,figure\r\nQ1,42\r\n");
  test::GiveToProducer(file);
  const std::string longSubject(1500, 's');
  const test::SmtpStep greet = test::Say("220 slow relay");
  const std::vector<Row> rows = {
      {"an empty first attachment entry",
       "RemoteHost=host\r\nTimeOut=10\r\n",
       "Attachments1=\r\nAttachments2=file\r\n",
       test::AcceptingScript(1),
       nullptr,
       {"filename=\"report.csv\"", EncodeBase64("quarter,figure\r\nQ1,42\r\n")}},
      {"an empty recipient entry before another",
       "RemoteHost=host\r\nTimeOut=10\r\n",
       "NTO2=\r\nATO2=\r\nNTO3=Third\r\nATO3=third@example.test\r\n",
       test::AcceptingScript(2),
       nullptr,
       {"Third <third@example.test>"}},
      {"an over-long hand-written value",
       "RemoteHost=host\r\nTimeOut=10\r\n",
       "Organization=" + longSubject + "\r\n",
       {},
       "[Message] Organization: the value is 1500 characters long, more than the 1023",
       {}},
      {"an over-long display name",
       "RemoteHost=host\r\nTimeOut=10\r\n",
       "NTO1=" + std::string(256, 'n') + "\r\n",
       {},
       "[Message] NTO1: the value is 256 characters long, more than the 255",
       {}},
      // Without TimeOut the wait is tarnwick-queue's 45 seconds: the relay's
      // 3-second pauses before the greeting and the end of data are waited out.
      {"a missing TimeOut against a relay that answers in 3 s",
       "RemoteHost=host\r\n",
       "",
       [&] {
         test::SmtpScript s = test::AcceptingScript(1);
         s.insert(s.begin(), test::Pause(3000));
         s.insert(s.begin() + 2, test::Pause(3000));  // before the EHLO reply
         return s;
       }(),
       nullptr,
       {"Body of message 5."}},
  };
  std::vector<std::unique_ptr<test::ScriptedSmtpServer>> relays;
  std::vector<std::string> names;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    relays.push_back(std::make_unique<test::ScriptedSmtpServer>(r.failure ? std::vector<test::SmtpScript>{}
                                                                          : std::vector<test::SmtpScript>{r.relay}));
    std::string connection = r.connection, message = r.message;
    connection.replace(connection.find("host"), 4, relays.back()->Address());
    if (const size_t f = message.find("=file"); f != std::string::npos) message.replace(f + 1, 4, file);
    names.push_back(HandWritten(static_cast<int>(i + 1), connection, message));
  }
  StartSettled();
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    if (r.failure) {
      const std::string line = "Send Failure (" + names[i] + ") Reason: " + r.failure;
      EXPECT_TRUE(WaitFor([&] { return Log().find(line) != std::string::npos; }, 15000)) << Log();
      // Refused for good: the pair goes to Failed/ at once, and no relay hears of it.
      EXPECT_TRUE(WaitFor([&] { return test::FileExists(queue + "/Failed/" + names[i]); }, 5000));
      EXPECT_TRUE(relays[i]->Sessions().empty());
      continue;
    }
    ASSERT_TRUE(relays[i]->WaitSessions(1, 20000)) << Log();
    const test::SmtpSession s = relays[i]->Session(0);
    EXPECT_TRUE(s.mismatches.empty()) << s.mismatches.front();
    ASSERT_EQ(s.data.size(), 1u) << Log();
    for (const std::string& part : r.delivered) EXPECT_THAT(s.data[0], HasSubstr(part));
    EXPECT_TRUE(WaitFor([&] { return Log().find("Success: (" + names[i] + ")") != std::string::npos; }, 5000)) << Log();
  }
}

}  // namespace
}  // namespace tw
