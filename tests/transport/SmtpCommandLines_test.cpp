// Command lines with line breaks never reach the server: a library caller
// that hands the SMTP client such an address gets an error, and the server
// sees no line of the smuggled command.
#include <gtest/gtest.h>

#include "message/Message.h"
#include "support/SmtpPeers.h"
#include "transport/SmtpClient.h"
#include "transport/SocketErrors.h"

namespace tw {
namespace {

TEST(SmtpCommandLines, LineBreaksInEnvelopeAddressesAreRefused) {
  struct Case {
    const char* what;
    std::string from, to;
    const char* refusedVerb;  // the command that must not appear
  };
  const Case cases[] = {
      {"sender with CR LF", "a@x.test>\r\nRCPT TO:<evil@x.test", "b@y.test", "MAIL"},
      {"sender with bare CR", "a@x.test>\rRCPT TO:<evil@x.test", "b@y.test", "MAIL"},
      {"recipient with CR LF", "a@x.test", "b@y.test>\r\nDATA", "RCPT"},
      {"recipient with LF", "a@x.test", "b@y.test>\nDATA", "RCPT"},
      {"recipient with bare CR", "a@x.test", "b@y.test>\rDATA", "RCPT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Answers every line with 250; every line it reads is recorded.
    test::SmtpScript script{test::Say("220 ready")};
    for (int i = 0; i < 8; ++i) script.push_back(test::Expect("", "250 ok"));
    test::ScriptedSmtpServer server(script);
    TmsMessage msg;
    msg.Sender().SetAddress(c.from);
    msg.Recipients().Add(c.to, "B");
    TmsSMTP smtp;
    smtp.SetWinsockLoaded(true);
    smtp.Server = server.Address();
    smtp.SetTimeOut(5);
    smtp.MailMessage = &msg;
    try {
      smtp.Send();
      ADD_FAILURE() << "sent";
    } catch (const ESocketError& e) {
      EXPECT_EQ(std::string(e.Message()).rfind("Command line holds a line break (CR or LF), not sent: ", 0), 0u)
          << e.Message();
    } catch (const Exception& e) {
      ADD_FAILURE() << e.ClassName() << ": " << e.Message();
    }
    ASSERT_TRUE(server.WaitSessions(1));
    for (const std::string& line : server.Session(0).commands) {
      EXPECT_NE(line.rfind(c.refusedVerb, 0), 0u) << line;
      EXPECT_EQ(line.find("DATA"), std::string::npos) << line;
      EXPECT_EQ(line.find("evil"), std::string::npos) << line;
    }
    EXPECT_TRUE(server.Session(0).data.empty());
  }
}

}  // namespace
}  // namespace tw
