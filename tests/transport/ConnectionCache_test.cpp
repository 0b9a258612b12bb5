#include "transport/ConnectionCache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "message/Message.h"
#include "support/SmtpPeers.h"
#include "transport/SmtpClient.h"

namespace tw {
namespace {

using namespace tw::test;
using std::chrono::milliseconds;

std::unique_ptr<TmsSMTP> SentSession(const std::string& server, TmsMessage& message) {
  auto smtp = std::make_unique<TmsSMTP>();
  smtp->SetWinsockLoaded(true);
  smtp->Server = server;
  smtp->SetTimeOut(5);
  smtp->MailMessage = &message;
  smtp->KeepOpen = true;
  smtp->Send();
  return smtp;
}

// A session kept after one message: handed back for the same key only,
// while it is below the most messages and within its idle time; in every
// other case it is said goodbye to (QUIT) and nothing is handed out.
TEST(ConnectionCache, HandsTheSessionBackOnlyWhenItFits) {
  struct Case {
    const char* name;
    int32_t maxMessages;
    milliseconds idle;
    bool sameKey;
    bool handedBack;
  } cases[] = {
      {"fits", 100, milliseconds(60000), true, true},
      {"another relay's settings", 100, milliseconds(60000), false, false},
      {"carried its most", 1, milliseconds(60000), true, false},
      {"idle too long", 100, milliseconds(0), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer srv(AcceptingScript(1));
    TmsMessage msg;
    msg.Sender().SetAddress("sender@example.test");
    msg.Recipients().Add("to@example.test", "To");
    auto smtp = SentSession(srv.Address(), msg);
    ASSERT_TRUE(smtp->ReadyForMore());
    std::string key = smtp->ConnectionKey();
    if (!c.sameKey) {
      smtp->User = "someone-else";
      std::string other = smtp->ConnectionKey();
      smtp->User.clear();
      key.swap(other);
    }
    TConnectionCache cache(c.maxMessages, c.idle);
    cache.Keep(std::move(smtp));
    std::unique_ptr<TmsSMTP> back = cache.Take(key);
    EXPECT_EQ(back != nullptr, c.handedBack);
    EXPECT_FALSE(cache.Holding()) << "taken or let go";
    if (back) {
      EXPECT_EQ(back->MailMessage, nullptr) << "nothing of the last message stays";
      back->Quit();
    }
    ASSERT_TRUE(srv.WaitSessions(1));
    EXPECT_TRUE(srv.Session(0).mismatches.empty()) << "QUIT said: " << srv.Session(0).mismatches.front();
    EXPECT_EQ(srv.Session(0).commands.back(), "QUIT");
  }
}

}  // namespace
}  // namespace tw
