// The sendmail front end's parts: its command line, the end of its input,
// address lists, what it adds to and takes from a message, and recipients
// without a domain.
#include "mailer/SendmailCommand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>

namespace tw {
namespace {

using Action = SendmailOptions::Action;

// Reduces the parser's outcome to one number: the exit code carried by a thrown ESendmailError, or
// 0 when the arguments were accepted. The parsed options are dropped, so this serves tests of
// refusals, not of what was understood.
int UsageCode(const std::vector<std::string>& args) {
  try {
    ParseSendmailArgs(args);
  } catch (const ESendmailError& e) {
    return e.ExitCode();
  }
  return 0;
}

TEST(SendmailArgs, OptionsCallersUse) {
  // Field t is the expected headerRecipients. dotEnds starts out true and is false only in the
  // rows that carry an i: -i, -oi or the cluster -ti. The sender is expected just as typed, so -r
  // <a@x> keeps its angle brackets at this stage.
  struct Case {
    std::vector<std::string> args;
    Action action;
    bool t, dotEnds;
    std::string sender, name;
    std::vector<std::string> recipients;
  } cases[] = {
      // Debian's cron.
      {{"-FCronDaemon", "-i", "-B8BITMIME", "-oem", "root"}, Action::kSend, false, false, "", "CronDaemon", {"root"}},
      {{"-t"}, Action::kSend, true, true, "", "", {}},
      {{"-ti", "-f", "a@x"}, Action::kSend, true, false, "a@x", "", {}},
      {{"-oi", "-fa@x", "-F", "Ann Lee", "b@y", "c@z"}, Action::kSend, false, false, "a@x", "Ann Lee", {"b@y", "c@z"}},
      {{"-r", "<a@x>", "b@y"}, Action::kSend, false, true, "<a@x>", "", {"b@y"}},
      {{"-N", "never", "-R", "hdrs", "-V", "env1", "-B", "7BIT", "-bm", "-v", "b@y"},
       Action::kSend,
       false,
       true,
       "",
       "",
       {"b@y"}},
      // Options after recipients still count; "--" ends them.
      {{"b@y", "-i", "--", "-odd@y"}, Action::kSend, false, false, "", "", {"b@y", "-odd@y"}},
      {{"-bp"}, Action::kList, false, true, "", "", {}},
      {{"-b", "p"}, Action::kList, false, true, "", "", {}},
      {{"-q"}, Action::kFlush, false, true, "", "", {}},
      {{"-q30m"}, Action::kFlush, false, true, "", "", {}},
      // PHP mailers' SMTP on standard input; newaliases' rebuild.
      {{"-bs"}, Action::kSmtp, false, true, "", "", {}},
      {{"-bi"}, Action::kNewAliases, false, true, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const SendmailOptions o = ParseSendmailArgs(c.args);
    EXPECT_EQ(o.action, c.action);
    EXPECT_EQ(o.headerRecipients, c.t);
    EXPECT_EQ(o.dotEnds, c.dotEnds);
    EXPECT_EQ(o.sender, c.sender);
    EXPECT_EQ(o.fullName, c.name);
    EXPECT_EQ(o.recipients, c.recipients);
  }
}

// The rows include a known letter followed by an unknown one (-ix), which is refused as a whole,
// an option without its value (-f), and a dash on its own.
TEST(SendmailArgs, OthersAreUsageErrors) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-x"}, {"-ix"}, {"-bd"}, {"-bv"}, {"-C", "/tmp/cf"}, {"-d0"}, {"-X", "/tmp/log"}, {"-f"}, {"-"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(UsageCode(args), kExUsage);
  }
}

// The input through a pipe, written by a thread as a caller would.
std::string ReadThroughPipe(const std::string& input, bool dotEnds, size_t limit = kMaxMessageBytes) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  // The writer needs its own thread because a pipe holds only a limited amount: a large input
  // written before the first read would block for good. It captures by reference, so both ways out
  // of this function must join it before the locals go.
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      // A write may take only part of the data, so off moves by what was accepted and the next
      // round goes on from there.
      const ssize_t n = write(p[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // Closing the write end is what gives the reader its end of input. Without it, a read that
    // ignores the dot would wait forever.
    close(p[1]);
  });
  std::string text;
  try {
    text = ReadMessageInput(p[0], dotEnds, limit);
  } catch (...) {
    close(p[0]);
    // The join must come before the rethrow: destroying a std::thread that is still joinable ends
    // the whole process through std::terminate.
    writer.join();
    throw;
  }
  close(p[0]);
  writer.join();
  return text;
}

// A final dot without a line break counts as the end too, while "..", ".b" and a dot followed by a
// blank are ordinary text and come back unchanged, with no dot taken off.
TEST(SendmailInput, LoneDotEndsUnlessIgnored) {
  struct Case {
    std::string input;
    bool dotEnds;
    std::string text;
  } cases[] = {
      {"a\n.\nb\n", true, "a\n"},
      {"a\r\n.\r\nb\r\n", true, "a\r\n"},
      {"a\n.", true, "a\n"},
      {"a\n..\n.b\n. \n", true, "a\n..\n.b\n. \n"},
      {"a\n.\nb\n", false, "a\n.\nb\n"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(ReadThroughPipe(c.input, c.dotEnds), c.text);
  }
  // The dot is seen even when the caller never closes its end.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // These 8 bytes fit in the pipe at once, so no writer thread is needed. The write end stays open
  // until after the read, which would hang here if it waited for end of input instead of stopping
  // at the dot.
  ASSERT_EQ(write(p[1], "x\n.\nrest", 8), 8);
  EXPECT_EQ(ReadMessageInput(p[0], true), "x\n");
  close(p[0]);
  close(p[1]);
}

TEST(SendmailInput, LargerThanTheLimitIsRefused) {
  try {
    ReadThroughPipe(std::string(5000, 'a'), false, 4096);
    // FAIL leaves the test at once, so the check after the catch block runs only when the 5000
    // bytes were refused.
    FAIL() << "no error";
  } catch (const ESendmailError& e) {
    EXPECT_EQ(e.ExitCode(), kExDataErr);
  }
  // The limit is inclusive: exactly 4096 bytes still pass.
  EXPECT_EQ(ReadThroughPipe(std::string(4096, 'a'), false, 4096).size(), 4096u);
}

// Commas inside quotes or a parenthesised comment do not split. A group gives its members without
// its name, a source route is cut down to the final address, and empty entries give nothing.
// Quotes around a local part belong to the address and stay.
TEST(SendmailAddresses, ListsSplitIntoBareAddresses) {
  struct Case {
    std::string list;
    std::vector<std::string> addresses;
  } cases[] = {
      {"a@x", {"a@x"}},
      {"Ann <a@x>, b@y (Bee, B.), \"Lee, C\" <c@z>", {"a@x", "b@y", "c@z"}},
      {"root", {"root"}},
      {"undisclosed-recipients:;", {}},
      {"Team: a@x, b@y; c@z", {"a@x", "b@y", "c@z"}},
      {"\"odd,local\"@x", {"\"odd,local\"@x"}},
      {"<@relay.example:a@x>", {"a@x"}},
      {" , ,", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(SplitAddressList(c.list), c.addresses);
  }
}

TEST(SendmailAddresses, LocalRecipientsGetTheDomainOrTheAdministrator) {
  EXPECT_EQ(QualifyRecipient("root", "host.example", "", kExUsage), "root@host.example");
  // With an administrator set, a recipient without a domain is replaced altogether, not completed
  // with the host's domain. The blanks around the name do not make it unusable.
  EXPECT_EQ(QualifyRecipient(" root ", "host.example", "ops@example.org", kExUsage), "ops@example.org");
  EXPECT_EQ(QualifyRecipient("a@x", "host.example", "ops@example.org", kExUsage), "a@x");
  for (const std::string& bad :
       std::vector<std::string>{"", "a b@x", "a@x>", "<a@x", "a\r\n@x", "@x", "a@", std::string(300, 'a') + "@x"}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    try {
      // The last argument is the exit code to fail with. It is kExDataErr here, unlike the calls
      // above, so the check below shows that the caller's code is the one thrown.
      QualifyRecipient(bad, "host.example", "", kExDataErr);
      ADD_FAILURE() << "accepted";
    } catch (const ESendmailError& e) {
      EXPECT_EQ(e.ExitCode(), kExDataErr);
    }
  }
}

// Fixed values make the added lines predictable. They must agree with kAdded below, and fullName
// stays unset so that From is the bare address.
MessageFacts Facts() {
  MessageFacts f;
  f.envelopeSender = "ann@host.example";
  f.domain = "host.example";
  f.date = "Tue, 22 Dec 2026 10:00:00 +0000";
  f.messageId = "<id1@host.example>";
  return f;
}

const std::string kAdded =
    "From: ann@host.example\nDate: Tue, 22 Dec 2026 10:00:00 +0000\nMessage-ID: <id1@host.example>\n";

TEST(SendmailMessage, AddsWhatIsMissingAndKeepsEveryOtherByte) {
  // Added lines go after the header lines already there and before the blank line that ends the
  // header. Empty input gets them without a blank line, and a last header line without a break is
  // given one first. Field names match in any case, so "from" and "DATE" count as present.
  struct Case {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"no header at all", "just a body\n", kAdded + "\njust a body\n"},
      {"empty input", "", kAdded},
      {"header only, no final break", "Subject: s", "Subject: s\n" + kAdded},
      {"Bcc and its continuation go", "To: a@x\nBcc: b@y,\n c@z\nSubject: s\n\nbody\n",
       "To: a@x\nSubject: s\n" + kAdded + "\nbody\n"},
      {"present lines are not added", "from: Me <me@x>\nDATE: Mon, 1 Jan 2024 00:00:00 +0000\nMessage-Id: <m@x>\n\nb",
       "from: Me <me@x>\nDATE: Mon, 1 Jan 2024 00:00:00 +0000\nMessage-Id: <m@x>\n\nb"},
      {"CR LF message gets CR LF lines", "Subject: s\r\n\r\nbody\r\n",
       "Subject: s\r\nFrom: ann@host.example\r\nDate: Tue, 22 Dec 2026 10:00:00 +0000\r\n"
       "Message-ID: <id1@host.example>\r\n\r\nbody\r\n"},
      {"body keeps blank lines, dots and trailing blanks", "Subject: s\n\n\n.\n..x \n\n",
       "Subject: s\n" + kAdded + "\n\n.\n..x \n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> rcpts;
    std::string subject;
    // The false argument leaves recipients to the command line, so rcpts stays empty even for the
    // row with To and Bcc lines.
    EXPECT_EQ(PrepareMessage(c.in, Facts(), false, rcpts, subject), c.out);
    EXPECT_TRUE(rcpts.empty());
  }
}

TEST(SendmailMessage, HeaderRecipientsSubjectAndTheDisplayName) {
  std::vector<std::string> rcpts;
  std::string subject;
  const std::string in = "To: Ann <a@x>,\n  b@y\ncc: c@z\nBCC: d@w\nSubject: =?utf-8?Q?caf=C3=A9?=\n and more\n\nb\n";
  MessageFacts f = Facts();
  f.fullName = "Lee, Ann";
  // With true, the addresses of To, Cc and Bcc are gathered in the order they appear, before the
  // Bcc line is dropped: d@w is in the list but not in the output.
  const std::string out = PrepareMessage(in, f, true, rcpts, subject);
  EXPECT_EQ(rcpts, (std::vector<std::string>{"a@x", "b@y", "c@z", "d@w"}));
  // The encoded word is decoded (=C3=A9 becomes the two bytes C3 A9) and the folded line is joined
  // with a single space.
  EXPECT_EQ(subject, "caf\xC3\xA9 and more");
  // The comma would split the name into two addresses, so the name has to be quoted.
  EXPECT_THAT(out, testing::HasSubstr("From: \"Lee, Ann\" <ann@host.example>\n"));
  EXPECT_THAT(out, testing::Not(testing::HasSubstr("d@w")));
  f.fullName = "J\xC3\xB6rg";
  EXPECT_THAT(PrepareMessage("\n", f, false, rcpts, subject),
              testing::HasSubstr("From: =?utf-8?B?SsO2cmc=?= <ann@host.example>\n"));
  // Bytes that are not UTF-8 are labelled as what they are, not as utf-8.
  f.fullName = "J\xF6rg";
  EXPECT_THAT(PrepareMessage("\n", f, false, rcpts, subject),
              testing::HasSubstr("From: =?iso-8859-1?B?SvZyZw==?= <ann@host.example>\n"));
  // A long name: encoded words of at most 75 characters (RFC 2047), the
  // line folded at 78, in the input's own line ends.
  f.fullName.clear();
  // Each round adds 6 bytes, 72 in all. Base64 turns them into 96 characters, more than one
  // encoded word may hold, so the name must be split.
  for (int i = 0; i < 12; ++i) f.fullName += "J\xC3\xB6rg ";
  for (const char* eol : {"\n", "\r\n"}) {
    SCOPED_TRACE(eol == std::string("\n") ? "LF" : "CRLF");
    const std::string message = PrepareMessage(std::string("Subject: s") + eol + eol, f, false, rcpts, subject);
    const size_t at = message.find("From: ");
    ASSERT_NE(at, std::string::npos);
    // Date is added right after From, so the text up to it is the whole From field with its folded
    // lines.
    const size_t end = message.find(std::string(eol) + "Date:", at);
    ASSERT_NE(end, std::string::npos);
    const std::string from = message.substr(at, end - at);
    EXPECT_EQ(from.find(eol == std::string("\n") ? "\r" : "\n\n"), std::string::npos) << from;
    std::istringstream lines(from);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      // getline splits at the LF only. The CR left over from a CR LF ending must not count towards
      // the length.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      EXPECT_LE(line.size(), 78u) << line;
      for (size_t w = line.find("=?"); w != std::string::npos; w = line.find("=?", w + 2)) {
        // An encoded word reads =?charset?encoding?text?=. The two inner searches step over the
        // marks after charset and encoding, so the closing "?=" is looked for only from the start
        // of the text.
        const size_t close = line.find("?=", line.find('?', line.find('?', w + 2) + 1) + 1);
        ASSERT_NE(close, std::string::npos) << line;
        // Adding 2 counts the closing "?=" itself, as the 75 characters cover the delimiters too.
        EXPECT_LE(close + 2 - w, 75u) << line;
        w = close;
      }
    }
    EXPECT_GT(count, 1) << "not folded: " << from;
    EXPECT_NE(from.find("<ann@host.example>"), std::string::npos);
  }
}

}  // namespace
}  // namespace tw
