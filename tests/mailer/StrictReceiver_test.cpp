// Messages sent by tarnwick-queue --send to a real Postfix smtpd that refuses
// 8-bit data in headers and in bodies not declared 8-bit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TrickyMessages.h"
#include "support/Command.h"
#include "support/PostfixSmtpd.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using testing::HasSubstr;

test::PostfixSettings Strict() { return {{{"strict_8bitmime", "yes"}, {"strict_7bit_headers", "yes"}}, {}}; }

test::CommandOutcome Send(const test::PostfixSmtpd& server, std::vector<std::string> args, const std::string& body) {
  args.insert(args.begin(), {TW_QUEUE_COMMAND, "--send", "--host", server.Address()});
  return test::RunCommand(args, body);
}

class StrictReceiver : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test::PostfixSmtpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
};

// The receiver really is strict: a raw 8-bit subject is refused, and the
// plain message beside it in the same session is delivered.
TEST_F(StrictReceiver, RefusesRaw8BitHeadersAndDeliversPlainMail) {
  test::PostfixSmtpd server(Strict());
  const std::string script =
      "import smtplib, sys\n"
      "s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), local_hostname='client.test')\n"
      "try:\n"
      "    s.sendmail('a@x.test', ['b@y.test'], b'Subject: caf\\xc3\\xa9\\r\\n\\r\\nbody\\r\\n')\n"
      "except smtplib.SMTPDataError as e:\n"
      "    print(e.smtp_code, e.smtp_error.decode())\n"
      "s.quit()\n";
  const auto raw = test::RunCommand({"/usr/bin/python3", "-c", script, std::to_string(server.Port())});
  ASSERT_EQ(raw.status, 0) << raw.err;
  EXPECT_THAT(raw.out, HasSubstr("550 5.6.0 improper use of 8-bit data in message header"));

  const auto sent =
      Send(server, {"--from", "ann@example.org", "--to", "bob@example.org", "--subject", "Plain"}, "Plain text\n");
  ASSERT_EQ(sent.status, 0) << sent.err << server.Log();
  const auto delivered = server.WaitMessages(1);
  ASSERT_EQ(delivered.size(), 1u) << server.Log();
  EXPECT_THAT(delivered[0], testing::ContainsRegex("\nSubject: +Plain\n"));
  EXPECT_THAT(delivered[0], HasSubstr("\n\nPlain text\n"));
}

// Every message of the tricky table goes through: no 8-bit header, no
// undeclared 8-bit body, no overlong line.
TEST_F(StrictReceiver, AcceptsEveryTrickyMessage) {
  test::PostfixSmtpd server(Strict());
  test::TempDir dir;
  const auto messages = test::TrickyMessages(dir);
  for (const test::TrickyMessage& m : messages) {
    const auto sent = Send(server, m.args, m.input);
    EXPECT_EQ(sent.status, 0) << m.name << ": " << sent.err;
  }
  const auto delivered = server.WaitMessages(messages.size());
  EXPECT_EQ(delivered.size(), messages.size()) << server.Log();
  EXPECT_THAT(server.Log(), testing::Not(HasSubstr("reject")));
}

}  // namespace
}  // namespace tw
