// Line breaks in the fields a producer sets: refused before anything is
// built, queued or sent, through the library, the command's --send and
// --print, and a queued control file read by the mailer the service uses.
#include "mailer/FieldChecks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "mailer/Mailer.h"
#include "message/Message.h"
#include "support/Command.h"
#include "support/SmtpPeers.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using testing::HasSubstr;

// The three ways a line can be broken: a CR LF (which would start a DATA
// command or a Bcc header), a lone LF and a lone CR.
const char* const kBreaks[] = {"\r\n", "\n", "\r"};

// One field the producer sets, how to set it on a mailer and on the
// command line, and the name the refusal gives.
struct Field {
  const char* what;
  std::function<void(TCustomMailer&, const std::string&)> set;
  std::function<std::vector<std::string>(const std::string&)> option;
  const char* named;
};

const std::string kSmuggled = "DATA\r\nFrom: ceo@bank.test\r\nSubject: smuggled";

std::vector<Field> Fields() {
  return {
      {"sender", [](TCustomMailer& m, const std::string& v) { m.FromAddress = "a@x.test>" + v; },
       [](const std::string& v) {
         return std::vector<std::string>{"--from", "a@x.test>" + v};
       },
       "FromAddress"},
      {"recipient", [](TCustomMailer& m, const std::string& v) { m.ToAddresses.Add("b@y.test>" + v, "B"); },
       [](const std::string& v) {
         return std::vector<std::string>{"--to", "b@y.test>" + v};
       },
       "ToAddresses 2 address"},
      {"sender's display name", [](TCustomMailer& m, const std::string& v) { m.FromName = "Ann" + v; },
       [](const std::string& v) {
         return std::vector<std::string>{"--from-name", "Ann" + v};
       },
       "FromName"},
      {"recipient's display name",
       [](TCustomMailer& m, const std::string& v) { m.CCAddresses.Add("c@y.test", "C" + v); },
       [](const std::string& v) {
         return std::vector<std::string>{"--cc", "C" + v + "|c@y.test"};
       },
       "CCAddresses 1 name"},
      {"subject", [](TCustomMailer& m, const std::string& v) { m.Subject = "Hi" + v; },
       [](const std::string& v) {
         return std::vector<std::string>{"--subject", "Hi" + v};
       },
       "Subject"},
      {"extra header", [](TCustomMailer& m, const std::string& v) { m.ExtraHdrs.Add("X-Tag: a" + v); },
       [](const std::string& v) {
         return std::vector<std::string>{"--header", "X-Tag: a" + v};
       },
       "ExtraHdrs 1"},
      {"attachment name", [](TCustomMailer& m, const std::string& v) { m.Attachments.Add("/tmp/a" + v + ".txt"); },
       [](const std::string& v) {
         return std::vector<std::string>{"--attach", "/tmp/a" + v + ".txt"};
       },
       "Attachments 1"},
  };
}

void Minimal(TCustomMailer& m, const std::string& host) {
  m.RemoteHost = host;
  m.FromAddress = "ann@example.org";
  m.ToAddresses.Add("bob@example.org", "Bob");
  m.Subject = "Figures";
  m.BodyText = {"line one"};
  m.TimeOut = 5;
}

std::string Shown(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

TEST(FieldChecks, LibraryRefusesEveryBrokenFieldAndSendsNothing) {
  test::ScriptedSmtpServer server(std::vector<test::SmtpScript>{});  // any connection is a fault
  for (const Field& f : Fields()) {
    for (const char* brk : kBreaks) {
      SCOPED_TRACE(std::string(f.what) + " with " + Shown(brk));
      const std::string value = std::string(brk) + kSmuggled;
      TCustomMailer m;
      Minimal(m, server.Address() + "," + server.Address());  // no second host either
      f.set(m, value);
      EXPECT_FALSE(m.SendMail());
      EXPECT_EQ(m.LastResponse, std::string(f.named) + " holds a line break (CR or LF)");

      TCustomMailer printed;
      Minimal(printed, "");
      f.set(printed, value);
      TmsMessage msg;
      EXPECT_THROW(printed.BuildMessage(msg), ELineBreakInField);
    }
  }
  EXPECT_TRUE(server.Sessions().empty());
}

TEST(FieldChecks, CommandRefusesEveryBrokenFieldForSendAndPrint) {
  test::ScriptedSmtpServer server(std::vector<test::SmtpScript>{});
  test::TempDir dir;
  test::WriteFile(dir / "body.txt", "body\n");
  for (const Field& f : Fields()) {
    for (const char* brk : kBreaks) {
      for (const char* mode : {"--send", "--print"}) {
        SCOPED_TRACE(std::string(f.what) + " with " + Shown(brk) + " " + mode);
        std::vector<std::string> args{TW_QUEUE_COMMAND,  mode,   "--host",          server.Address(), "--from",
                                      "ann@example.org", "--to", "bob@example.org", "--body",         dir / "body.txt"};
        for (auto& a : f.option(std::string(brk) + kSmuggled)) args.push_back(a);
        const test::CommandOutcome o = test::RunCommand(args);
        EXPECT_EQ(o.status, 65);  // the caller's data at fault
        EXPECT_EQ(o.out, "");
        EXPECT_THAT(o.err, HasSubstr(std::string(f.named) + " holds a line break (CR or LF)"));
      }
    }
  }
  EXPECT_TRUE(server.Sessions().empty());
}

// Addresses that would carry ESMTP parameters or break a header, and
// control characters in header values: tarnwick-queue refuses each with
// exit 65 naming the field, queues nothing and opens no connection.
TEST(FieldChecks, CommandRefusesInjectedAddressesWithNothingOnTheWire) {
  test::ScriptedSmtpServer server(std::vector<test::SmtpScript>{});
  test::TempDir dir;
  test::WriteFile(dir / "body.txt", "body\n");
  ASSERT_EQ(mkdir((dir / "q").c_str(), 0700), 0);
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--from", "a@example.org> SIZE=1 AUTH=<ceo@bank.test>"}, "FromAddress is not a usable address"},
      {{"--to", "b@example.org> NOTIFY=SUCCESS"}, "ToAddresses 2 address is not a usable address"},
      {{"--cc", "Cee|c@example.org NOTIFY=NEVER"}, "CCAddresses 1 address is not a usable address"},
      {{"--bcc", "<d@example.org>"}, "BCCAddresses 1 address is not a usable address"},
      {{"--to", "j\xc3\xbcrgen@example.org"}, "beyond ASCII"},
      {{"--from", "<>"}, "FromAddress is not a usable address: '<>' (the null sender"},
      {{"--reply-to", "desk@example.org> x"}, "ReplyTo is not a usable address"},
      {{"--header",
        "X-Tag: a\x01"
        "b"},
       "ExtraHdrs 1 holds a control character (0x01)"},
      {{"--subject", "esc \x1b[2J"}, "Subject holds a control character (0x1B)"},
  };
  for (const Case& c : cases) {
    for (const char* mode : {"--queue", "--send", "--print"}) {
      SCOPED_TRACE(c.args.back() + " " + mode);
      std::vector<std::string> args{TW_QUEUE_COMMAND, mode};
      if (std::string(mode) == "--queue") args.push_back(dir / "q");
      for (const std::string& a :
           {std::string("--host"), server.Address(), std::string("--from"), std::string("ann@example.org"),
            std::string("--to"), std::string("bob@example.org"), std::string("--body"), dir / "body.txt"})
        args.push_back(a);
      for (const auto& a : c.args) args.push_back(a);
      const test::CommandOutcome o = test::RunCommand(args);
      EXPECT_EQ(o.status, 65) << o.err;
      EXPECT_EQ(o.out, "");
      EXPECT_THAT(o.err, HasSubstr(c.says));
    }
  }
  EXPECT_TRUE(server.Sessions().empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir / "q"));
}

// Reply-To is an address list: names and several addresses are taken, an
// entry that is no address, or words after its brackets, are not.
TEST(FieldChecks, ReplyToIsAnAddressList) {
  struct Case {
    const char* replyTo;
    bool taken;
  } cases[] = {
      {"desk@example.org", true},
      {"Desk <desk@example.org>", true},
      {"\"Desk, Sales\" <desk@example.org>, ops@example.org (Ops)", true},
      {"desk@example.org> NOTIFY=SUCCESS", false},
      {"Desk <desk@example.org> SIZE=1", false},
      {"desk@example.org, not an address", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replyTo);
    TCustomMailer m;
    Minimal(m, "");
    m.ReplyTo = c.replyTo;
    if (c.taken) {
      EXPECT_NO_THROW(CheckHeaderFields(m));
    } else {
      EXPECT_THROW(CheckHeaderFields(m), EBadAddress);
    }
  }
}

// A hand-written pair with a refused field fails at once, for good, with
// the field named, and nothing is sent. In a control file a CR LF or LF
// ends the value, but a lone CR stays in it and would reach the commands
// and the headers.
TEST(FieldChecks, QueuedControlFileWithARefusedFieldFailsForGood) {
  test::ScriptedSmtpServer server(std::vector<test::SmtpScript>{});
  test::TempDir dir;
  struct Case {
    const char* key;
    const char* value;
    std::string says;
  };
  const std::string broken = " holds a line break (CR or LF)";
  const Case cases[] = {
      {"FromAddr", "a@x.test>\rRCPT TO:<evil@x.test", "FromAddress" + broken},
      {"ATO1", "b@y.test>\rDATA", "ToAddresses 1 address" + broken},
      {"FromName", "Ann\rBcc: evil@x.test", "FromName" + broken},
      {"NTO1", "Bob\rBcc: evil@x.test", "ToAddresses 1 name" + broken},
      {"Subject", "Hi\rBcc: evil@x.test", "Subject" + broken},
      {"ExtraHdrs1", "X-Tag: a\rBcc: evil@x.test", "ExtraHdrs 1" + broken},
      {"Attachments1", "/tmp/a\rb.txt", "Attachments 1" + broken},
      {"FromAddr", "a@example.org> SIZE=1 AUTH=<ceo@bank.test>", "FromAddress is not a usable address"},
      {"ATO1", "b@example.org> NOTIFY=SUCCESS", "ToAddresses 1 address is not a usable address"},
      {"FromAddr", "<>", "FromAddress is not a usable address: '<>'"},
      {"Subject", "a\x7f", "Subject holds a control character (0x7F)"},
      // A complete message's own header lines go out as they stand.
      {"CompleteMessage", "1", "Header line 1 holds a control character (0x01)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + std::string("=") + c.value);
    const std::string base = dir / ("msg" + std::to_string(++n));
    std::string ini = "[Connection]\r\nRemoteHost=" + server.Address() + "\r\nTimeOut=5\r\n[Message]\r\n";
    const std::string fields[][2] = {{"FromAddr", "ann@example.org"},
                                     {"ATO1", "bob@example.org"},
                                     {"FromName", "Ann"},
                                     {"NTO1", "Bob"},
                                     {"Subject", "Hi"}};
    for (const auto& kv : fields) {
      if (kv[0] != c.key) ini += kv[0] + "=" + kv[1] + "\r\n";
    }
    ini += std::string(c.key) + "=" + c.value + "\r\n";
    test::WriteFile(base + ".ini", ini);
    test::WriteFile(base + ".tmp",
                    std::string(c.key) == "CompleteMessage" ? "X-Tag: a\x01\r\n\r\nbody\r\n" : "body\r\n");
    TCustomMailer m;
    m.SetQueueFileName(base + ".ini");
    EXPECT_FALSE(m.SendMail());
    EXPECT_THAT(m.LastResponse, HasSubstr(c.says));
    EXPECT_TRUE(m.PermanentFailure);
  }
  EXPECT_TRUE(server.Sessions().empty());
}

// Fields the message model would cut are refused by the producer instead,
// with the field named: nothing is queued or sent short.
TEST(FieldChecks, ProducerRefusesFieldsTheModelWouldCut) {
  test::ScriptedSmtpServer server(std::vector<test::SmtpScript>{});
  test::TempDir dir;
  test::WriteFile(dir / "body.txt", "body\n");
  const std::string longText(300, 'n');
  struct Case {
    std::vector<std::string> option;
    int status;
    std::string error;
  } cases[] = {
      {{"--from-name", longText}, 1, "FromName is 300 characters long, more than the 255 it may hold"},
      {{"--from", longText + "@example.org"}, 1, "FromAddress is 312 characters long, more than the 255"},
      {{"--to", longText + "|b@example.org"}, 2, "Recipient name is 300 characters long, more than the 255"},
      {{"--cc", "c@" + longText}, 2, "Recipient address is 302 characters long"},
      {{"--content-type", "text/" + std::string(230, 'x')}, 1, "ContentType is 235 characters long, more than the 231"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option[0]);
    std::vector<std::string> args{TW_QUEUE_COMMAND,  "--send", "--host",          server.Address(), "--from",
                                  "ann@example.org", "--to",   "bob@example.org", "--body",         dir / "body.txt"};
    args.insert(args.end(), c.option.begin(), c.option.end());
    const test::CommandOutcome o = test::RunCommand(args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_THAT(o.err, HasSubstr(c.error));
  }
  EXPECT_TRUE(server.Sessions().empty());
}

}  // namespace
}  // namespace tw
