// The producer command tarnwick-queue, run as a program.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "TrickyMessages.h"
#include "base/StringList.h"
#include "mailer/Mailer.h"
#include "mailer/QueueCommand.h"
#include "support/Command.h"
#include "support/ReachableProgram.h"
#include "support/SmtpPeers.h"
#include "support/TempDir.h"

extern char** environ;

namespace tw {
namespace {

using testing::HasSubstr;

using Outcome = test::CommandOutcome;

// The first usage case expects this path word for word in the error text, so a change here must be
// made there too. It lies in a folder that is not meant to exist, so the program finds no QuePath
// or RelayHost to fall back on.
const std::string kNoSettings = "/nonexistent/registry.reg";

// Takes the whole argument list, program included, so the Python helpers below go through it as
// well as the queue command. Tests that need settings of their own call test::RunCommand with
// another TARNWICK_REGISTRY instead.
Outcome Run(const std::vector<std::string>& argv, const std::string& input, const std::string& cwd) {
  // Settings of the machine's own must not count.
  return test::RunCommand(argv, input, cwd, {"TARNWICK_REGISTRY=" + kNoSettings});
}

// The arguments are taken by value because the program's path is put in front of them. The default
// folder is "/", so a test that names files by relative path must pass the folder holding them as
// cwd.
Outcome Queue(std::vector<std::string> args, const std::string& input = "", const std::string& cwd = "/") {
  args.insert(args.begin(), TW_QUEUE_COMMAND);
  return Run(args, input, cwd);
}

// Each case is a command line that must be turned down before any work is done. The expected text
// is a fragment of standard error, so the rest of the wording may change freely.
TEST(QueueCommand, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--from", "a@b"}, "no queue folder: give --queue DIR or set QuePath in /nonexistent/registry.reg"},
      {{"--send", "--print"}, "choose only one"},
      {{"--list", "--flush"}, "choose only one"},
      {{"--queue", "/tmp", "--send"}, "--queue does not go with --send or --print"},
      {{"--queue", "/tmp", "--json"}, "--json goes only with --list"},
      {{"--queue", "/tmp", "--requeue"}, "option --requeue needs a value"},
      {{"--print", "--bogus"}, "unknown option '--bogus'"},
      {{"--print", "--port", "smtp"}, "invalid value 'smtp' for --port"},
      {{"--print", "--port", "70000"}, "invalid value '70000' for --port"},
      {{"--print", "--wrap=-1"}, "invalid value '-1' for --wrap"},
      {{"--print", "--priority", "urgent"}, "invalid value 'urgent' for --priority"},
      {{"--print", "--charset", "utf-8"}, "invalid value 'utf-8' for --charset"},
      {{"--print", "--subject"}, "option --subject needs a value"},
      {{"--print", "--urgent=1"}, "option --urgent takes no value"},
      {{"--queue", ""}, "--queue needs a folder"},
      {{"--send", "--tls", "sometimes"}, "invalid value 'sometimes' for --tls"},
      {{"--queue", "/tmp", "--user", "alice"}, "go with --send only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome o = Queue(c.args);
    // Status 2 is kept for a wrong command line. A well-formed command that fails later, such as a
    // message without a sender, gives 1 in the tests below.
    EXPECT_EQ(o.status, 2);
    EXPECT_THAT(o.err, HasSubstr(c.says));
    // Standard output carries the result, such as the path of a queued pair or the printed
    // message, so a caller that captures it must get nothing from a refused command.
    EXPECT_EQ(o.out, "");
  }
}

TEST(QueueCommand, HelpListsEveryOption) {
  const Outcome o = Queue({"--help"});
  EXPECT_EQ(o.status, 0);
  for (const char* option : {"--queue DIR",
                             "--send",
                             "--print",
                             "--host LIST",
                             "--port N",
                             "--from ADDR",
                             "--from-name NAME",
                             "--to",
                             "--cc",
                             "--bcc",
                             "--subject TEXT",
                             "--body FILE",
                             "--attach PATH",
                             "--header LINE",
                             "--reply-to",
                             "--organization",
                             "--date TEXT",
                             "--priority low|normal|high",
                             "--urgent",
                             "--confirm-read",
                             "--return-receipt",
                             "--uu",
                             "--charset iso-8859-1",
                             "--custom-charset NAME",
                             "--content-type TYPE",
                             "--wrap N",
                             "--no-msmail-headers",
                             "--remove-x-headers",
                             "--x-mailer NAME",
                             "--timeout SECONDS",
                             "--transcript FILE",
                             "--show-body",
                             "--html FILE",
                             "--list",
                             "--json",
                             "--requeue NAME",
                             "--requeue-all",
                             "--flush",
                             "--help",
                             "Exit status"}) {
    // A substring match shows that the text occurs somewhere in the help. Order, headings and
    // options missing from this list are left to the two table tests below.
    EXPECT_THAT(o.out, HasSubstr(option));
  }
}

// The text of a roff request's arguments as it prints: quoted arguments
// unquoted, the font-alternating arguments joined, font changes dropped,
// "\-" a hyphen and "\e" a backslash.
std::string RoffText(std::string_view args) {
  // For example, \-\-from " ADDR" becomes "--from ADDR": each \- gives a hyphen, the bare space is
  // dropped as a separator, and the space inside the quotes is kept. Written as \-\-from \fIADDR
  // it would come out as "--fromADDR", as it would print under an alternating request.
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const char c = args[i];
    // The quote mark itself is not copied; it decides whether the spaces that follow are text or
    // separators.
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      // Argument separator: the alternating requests join their arguments.
    } else if (c == '\\' && i + 1 < args.size()) {
      // Moving i past the escaped character keeps the loop from reading it a second time as
      // ordinary text.
      const char e = args[++i];
      // Here i stands on the f, and one more step passes the font's letter. This fits font names
      // of a single letter, the form noted on the next line.
      if (e == 'f' && i + 1 < args.size())
        ++i;  // \fR, \fI, \fB
      else if (e == '-')
        out += '-';
      else if (e == 'e')
        out += '\\';
      else
        out += e;
    } else {
      // A backslash that is the last character has nothing to escape and is copied here as it is.
      out += c;
    }
  }
  return out;
}

// "heading | --option ARGUMENT" for every tagged paragraph of the man page's
// OPTIONS section, in its order.
std::vector<std::string> ManPageOptions(const std::string& page) {
  // The page is read line by line with two flags: inOptions says whether the section is the right
  // one, and tagNext says that the previous line was .TP. Lines that are neither headings, .TP nor
  // tags are passed over.
  std::vector<std::string> out;
  std::istringstream lines(page);
  std::string line, heading;
  bool inOptions = false, tagNext = false;
  while (std::getline(lines, line)) {
    // The flag is set afresh at each .SH line, so the section after OPTIONS switches it off again
    // and its tagged paragraphs are not collected.
    if (line.starts_with(".SH ")) inOptions = line == ".SH OPTIONS";
    if (!inOptions) continue;
    if (line.starts_with(".SS ")) {
      // The text after ".SS " is kept as written, without RoffText, so a heading must stand in the
      // page exactly as the section is named in the option table.
      heading = line.substr(4);
    } else if (line == ".TP") {
      tagNext = true;
    } else if (tagNext) {
      // Cleared at once, so that the description lines after the tag are not taken for further
      // options.
      tagNext = false;
      // Everything up to the first space is the font request and is cut off. The line .BI
      // "\-\-port " N leaves "\-\-port " N, which RoffText turns into "--port N". A tag line
      // without a space yields an empty option, which then fails the comparison.
      const size_t space = line.find(' ');
      out.push_back(heading + " | " + RoffText(space == std::string::npos ? "" : line.substr(space + 1)));
    }
  }
  return out;
}

// The option table drives --help and is the man page's list: the same
// options in the same order, each with the argument --help shows and under
// the heading of the same name.
TEST(QueueCommand, ManPageListsTheOptionTable) {
  // Built in the same "heading | --option ARGUMENT" form that ManPageOptions returns. An option
  // that takes no value has a null argument, and its entry ends with the name, without a trailing
  // space.
  std::vector<std::string> table;
  for (const QueueOption& o : QueueOptions())
    table.push_back(std::string(o.section) + " | " + o.name + (o.argument ? std::string(" ") + o.argument : ""));
  // ElementsAreArray compares position by position, so an option that is missing, extra, moved or
  // under another heading fails here.
  EXPECT_THAT(ManPageOptions(test::ReadFile(std::string(TW_MAN_DIR) + "/tarnwick-queue.1")),
              testing::ElementsAreArray(table));
}

// The program's --help is the table's: every option on a line of its own
// under its heading, its text wrapped to a terminal's width.
TEST(QueueCommand, HelpIsMadeFromTheOptionTable) {
  const Outcome o = Queue({"--help"});
  ASSERT_EQ(o.status, 0) << o.err;
  // QueueHelp() is called inside the test and compared with what the separate program printed, so
  // the two must agree byte for byte. The parsing below then checks that text against the table.
  EXPECT_EQ(o.out, QueueHelp());
  std::istringstream lines(o.out);
  std::string line, heading;
  std::vector<std::string> listed;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 79u) << line;
    // A heading starts in the first column and ends with a colon, which is cut off to match the
    // section's name. The test for an empty line comes first because back() and line[0] need a
    // character to look at.
    if (!line.empty() && line.back() == ':' && line[0] != ' ') heading = line.substr(0, line.size() - 1);
    if (line.starts_with("  --")) {
      // "--name ARG" ends at the text's column, or the line when it is longer.
      const size_t end = line.size() > 25 && line[24] == ' ' && line[23] != ' ' ? 24 : line.find("  ", 2);
      // The tag starts after the two spaces of indent. In "  --port N" followed by padding, the
      // first double space is at index 10, so eight characters are taken: "--port N". A tag that
      // fills the column up to index 23 has a single space after it, which the test on line[24]
      // catches. With neither, the rest of the line is the tag.
      std::string tag = line.substr(2, end == std::string::npos ? std::string::npos : end - 2);
      while (!tag.empty() && tag.back() == ' ') tag.pop_back();
      // The heading is the last one seen, so this also checks that the option is printed below its
      // own section.
      listed.push_back(heading + " | " + tag);
    }
  }
  std::vector<std::string> table;
  for (const QueueOption& opt : QueueOptions())
    table.push_back(std::string(opt.section) + " | " + opt.name +
                    (opt.argument ? std::string(" ") + opt.argument : ""));
  EXPECT_THAT(listed, testing::ElementsAreArray(table));
  // Copied into std::string so that std::find compares the text of the names. An option whose
  // section is not in this list fails by name below.
  const std::vector<std::string> sections(QueueSections().begin(), QueueSections().end());
  for (const QueueOption& opt : QueueOptions())
    EXPECT_NE(std::find(sections.begin(), sections.end(), opt.section), sections.end()) << opt.name;
}

// Lets Python's mail parser judge the message instead of this project's own code. The tests look
// for lines starting with "H " for a header and "P " for a part, the latter ending with the
// content in hex. A failing script is reported with EXPECT because a function that returns a value
// cannot use ASSERT.
std::vector<std::string> ParsedByPython(const std::string& text) {
  test::TempDir dir;
  test::WriteFile(dir / "msg.eml", text);
  const Outcome o =
      Run({"/usr/bin/python3", std::string(TW_MAILER_TEST_DIR) + "/parse_message.py", dir / "msg.eml"}, "", "/");
  EXPECT_EQ(o.status, 0) << o.err;
  return SplitLines(o.out);
}

using test::Hex;

TEST(QueueCommand, PrintedMessageParses) {
  test::TempDir dir;
  std::string binary;
  // All 256 byte values, so that NUL, CR, LF and the high bytes must each survive the attachment's
  // encoding and decoding.
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  test::WriteFile(dir / "data.bin", binary);
  // The file has bare LF line ends, while the parsed part is expected with CRLF, the line end of a
  // mail message.
  test::WriteFile(dir / "body.txt", "Hello Bob,\nthe figures are attached.\n");
  const Outcome o = Queue({"--print",
                           "--from",
                           "ann@example.org",
                           "--from-name",
                           "Ann Sender",
                           "--to",
                           "Bob|bob@example.org",
                           "--to",
                           "carol@example.org",
                           "--cc",
                           "dave@example.org",
                           "--bcc",
                           "eve@example.org",
                           "--subject",
                           "Quarterly figures",
                           "--body",
                           "body.txt",
                           "--attach",
                           "data.bin",
                           "--header",
                           "X-Job: 7",
                           "--reply-to",
                           "desk@example.org",
                           "--organization",
                           "Example Org",
                           "--date",
                           "Mon, 01 Jan 2024 10:00:00 GMT",
                           "--priority",
                           "high",
                           "--urgent",
                           "--x-mailer",
                           "Nightly"},
                          "", dir.Path());
  // Stops here on failure, so that the program's own error is shown rather than a row of missing
  // headers from an empty message.
  ASSERT_EQ(o.status, 0) << o.err;
  const auto lines = ParsedByPython(o.out);
  // The date goes in with GMT and is expected from the parser as +0000. --priority high shows in
  // X-MSMail-Priority, while --urgent shows in Priority, so the two options do not overwrite each
  // other.
  for (const std::string expected : {"H From: Ann Sender <ann@example.org>", "H Subject: Quarterly figures",
                                     "H Date: Mon, 01 Jan 2024 10:00:00 +0000", "H Reply-To: desk@example.org",
                                     "H Organization: Example Org", "H Priority: urgent", "H X-MSMail-Priority: High",
                                     "H X-mailer: Velmorn 2.62 (Nightly)", "H X-Job: 7", "H Cc: dave@example.org"}) {
    EXPECT_THAT(lines, testing::Contains(expected));
  }
  // The two --to options must end up in one To header, so both addresses are looked for in the
  // same line.
  EXPECT_THAT(lines, testing::Contains(testing::AllOf(testing::StartsWith("H To: "), HasSubstr("bob@example.org"),
                                                      HasSubstr("carol@example.org"))));
  // The message text goes to all recipients, so a Bcc address must not be printed in it. The
  // queued pair, by contrast, does keep the address.
  EXPECT_THAT(lines, testing::Not(testing::Contains(testing::StartsWith("H Bcc"))));
  EXPECT_THAT(lines, testing::Contains("P text/plain - " + Hex("Hello Bob,\r\nthe figures are attached.\r\n")));
  EXPECT_THAT(lines,
              testing::Contains(testing::AllOf(testing::StartsWith("P "), HasSubstr(" data.bin " + Hex(binary)))));
  EXPECT_THAT(lines, testing::Not(testing::Contains(testing::StartsWith("D "))));
  EXPECT_EQ(o.err, "");
}

// The part tree as Python sees it: one "type disposition" line per part.
std::vector<std::string> PartTree(const std::string& text) {
  // walk() gives a container before its parts, so the list reads as the nested tree from the
  // outside in, with "-" for a part without a disposition. A defect found by the parser trips the
  // script's assert, and the status check below then fails with the Python error.
  test::TempDir dir;
  test::WriteFile(dir / "msg.eml", text);
  const std::string script =
      "import sys\n"
      "from email import message_from_bytes, policy\n"
      "m = message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.default)\n"
      "for p in m.walk():\n"
      "    assert not p.defects, p.defects\n"
      "    print(p.get_content_type(), p.get_content_disposition() or '-')\n";
  const Outcome o = Run({"/usr/bin/python3", "-c", script, dir / "msg.eml"}, "", "/");
  EXPECT_EQ(o.status, 0) << o.err;
  return SplitLines(o.out);
}

TEST(QueueCommand, HtmlBodyLayouts) {
  test::TempDir dir;
  // The literal is split before the e because e is a hex digit and would otherwise be read as part
  // of the \x9f escape. The four bytes C3 BC C3 9F come back further down as =C3=BC=C3=9F.
  test::WriteFile(dir / "page.html",
                  "<p>Gr\xc3\xbc\xc3\x9f"
                  "e</p>\n");
  test::WriteFile(dir / "text.txt", "Plain version\n");
  test::WriteFile(dir / "data.pdf", "PDF");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> tree;
  } cases[] = {
      // Standard input is not read for a message that is only HTML.
      {{}, {"text/html -"}},
      {{"--body", "text.txt"}, {"multipart/alternative -", "text/plain -", "text/html -"}},
      {{"--attach", "data.pdf"}, {"multipart/mixed -", "text/html -", "application/pdf attachment"}},
      {{"--body", "text.txt", "--attach", "data.pdf"},
       {"multipart/mixed -", "multipart/alternative -", "text/plain -", "text/html -", "application/pdf attachment"}},
  };
  // The plain text comes before the HTML inside multipart/alternative, where the last part is the
  // preferred one. An attachment puts multipart/mixed around whatever the body is, so with both
  // there are two levels.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--print",         "--from", "ann@example.org", "--to",
                                     "bob@example.org", "--html", "page.html"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Standard input holds text in each case, so that its absence from the output shows it was not
    // taken for the body.
    const Outcome o = Queue(args, "stdin text\n", dir.Path());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(PartTree(o.out), c.tree) << o.out;
    EXPECT_THAT(o.out, testing::Not(HasSubstr("stdin text")));
    EXPECT_THAT(o.out, HasSubstr("Content-Type: text/html; charset=\"utf-8\"\r\n"));
    EXPECT_THAT(o.out, HasSubstr("<p>Gr=C3=BC=C3=9Fe</p>\r\n"));
  }
  // A queued pair keeps the HTML file for the service.
  test::TempDir queue;
  const Outcome q =
      Queue({"--queue", queue.Path(), "--from", "ann@example.org", "--to", "bob@example.org", "--html", "page.html"},
            "", dir.Path());
  ASSERT_EQ(q.status, 0) << q.err;
  TCustomMailer m;
  // The program prints the path of the queued pair as its first line. The name must be set before
  // LoadFromQueue, which has no argument of its own; at(0) throws if nothing was printed.
  m.SetQueueFileName(SplitLines(q.out).at(0));
  m.LoadFromQueue();
  // The file was given as plain "page.html" and is expected with its full path, since the process
  // that sends later need not run in this folder.
  EXPECT_EQ(m.HtmlFile, dir / "page.html");
}

// The arguments are valid in themselves, so this is status 1 and not the usage status 2. The text
// is compared whole, prefix and newline included.
TEST(QueueCommand, PrintFailsWithoutSender) {
  const Outcome o = Queue({"--print", "--to", "bob@example.org"}, "body\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "tarnwick-queue: FromAddress Property cannot be blank. The message names no sender: give one with --from "
            "(tarnwick-queue) or -f (tarnwick-sendmail).\n");
}

// A missing attachment is refused in every mode with its name: nothing is
// printed, queued or sent, and the exit status is 1.
TEST(QueueCommand, MissingAttachmentFailsEveryMode) {
  test::TempDir dir;
  ASSERT_EQ(mkdir((dir / "q").c_str(), 0755), 0);
  // The server would accept a message, so if one were sent it would show up as a session in the
  // last check instead of failing for some other reason.
  test::ScriptedSmtpServer server(test::AcceptingScript(1));
  const std::string missing = dir / "no-such-report.pdf";
  for (const std::vector<std::string>& mode : std::vector<std::vector<std::string>>{
           {"--print"}, {"--queue", dir / "q", "--host", server.Address()}, {"--send", "--host", server.Address()}}) {
    SCOPED_TRACE(mode.front());
    std::vector<std::string> args = mode;
    for (const char* a : {"--from", "ann@example.org", "--to", "bob@example.org", "--subject", "Report"})
      args.push_back(a);
    args.push_back("--attach");
    args.push_back(missing);
    const Outcome o = Queue(args, "body\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, testing::HasSubstr(missing));
    // "Report" is the subject, so finding it would mean that the message had been printed. The
    // missing file's name has a small r and does not match.
    EXPECT_EQ(o.out.find("Report"), std::string::npos) << o.out;
  }
  // Checked after all three modes have run: no half-written pair may stay behind in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "q"));
  EXPECT_TRUE(server.Sessions().empty());
}

// A NUL in the body file does not end the body: every byte after it is
// carried, quoted-printable.
TEST(QueueCommand, NulInTheBodyIsCarried) {
  test::TempDir dir;
  // The length is taken from the array, less one for the closing zero. Building the string from
  // the pointer alone would stop at the NUL and leave "before".
  const char body[] = "before\0after\nlast line\n";
  test::WriteFile(dir / "body.txt", std::string(body, sizeof body - 1));
  const Outcome o = Queue(
      {"--print", "--from", "ann@example.org", "--to", "bob@example.org", "--subject", "Nul", "--body", "body.txt"}, "",
      dir.Path());
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("Content-Transfer-Encoding: quoted-printable"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("before=00after\r\nlast line"), std::string::npos) << o.out;
}

// Without --queue the settings' QuePath counts; without --host the pair
// names no host, so the service takes RelayHost when it sends, unless
// --port asks for RelayHost's hosts at that port; given, the options win.
TEST(QueueCommand, FolderAndHostsComeFromTheSettings) {
  test::TempDir dir;
  ASSERT_EQ(mkdir((dir / "q").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "other").c_str(), 0755), 0);
  test::WriteFile(dir / "registry.reg",
                  "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\n"
                  "\"QuePath\"=\"" +
                      (dir / "q") + "\"\n\"RelayHost\"=\"relay.example.org:2525\"\n");
  // Passed to test::RunCommand directly, because Queue would point the program at the settings
  // file that does not exist.
  const std::vector<std::string> env = {"TARNWICK_REGISTRY=" + (dir / "registry.reg")};
  // With --port 26 the host is still relay.example.org:2525, since a port written in the host list
  // wins over --port. What changes is that the pair now names the host itself, where the first
  // case leaves it empty.
  struct Case {
    std::vector<std::string> extra;
    std::string folder, host;
  } cases[] = {
      {{}, dir / "q", ""},
      {{"--port", "26"}, dir / "q", "relay.example.org:2525"},
      {{"--queue", dir / "other", "--host", "mx.example.org"}, dir / "other", "mx.example.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    std::vector<std::string> args = {TW_QUEUE_COMMAND, "--from", "ann@example.org", "--to", "bob@example.org"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Outcome o = test::RunCommand(args, "body\n", "/", env);
    ASSERT_EQ(o.status, 0) << o.err;
    // Drops the newline after the path, which would otherwise become part of the file name.
    const std::string ini = o.out.substr(0, o.out.size() - 1);
    // rfind with position 0 tests for a prefix: the pair must lie in the expected folder and its
    // name must begin with "msg".
    EXPECT_EQ(ini.rfind(c.folder + "/msg", 0), 0u) << ini;
    TCustomMailer m;
    m.SetQueueFileName(ini);
    m.LoadFromQueue();
    EXPECT_EQ(m.RemoteHost, c.host);
  }
}

// Sets nearly every message option to a value that can be told apart, queues the message, and
// reads the pair back through TCustomMailer. An option added to the command needs a value here and
// a check below to be covered.
TEST(QueueCommand, QueuedPairLoadsWithTheSameFields) {
  test::TempDir queue;
  test::TempDir work;
  test::WriteFile(work / "report.pdf", "%PDF");
  const Outcome o = Queue({"--queue",
                           queue.Path(),
                           "--host",
                           "mx1.example.org; mx2.example.org:26",
                           "--port",
                           "2525",
                           "--timeout",
                           "30",
                           "--from",
                           "ann@example.org",
                           "--from-name",
                           "Ann",
                           "--to",
                           "Bob|bob@example.org",
                           "--to",
                           "carol@example.org",
                           "--cc",
                           "Dave|dave@example.org",
                           "--bcc",
                           "eve@example.org",
                           "--subject",
                           "Figures",
                           "--attach",
                           "report.pdf",
                           "--header",
                           "X-Job: 7",
                           "--reply-to",
                           "desk@example.org",
                           "--organization",
                           "Example Org",
                           "--date",
                           "Mon, 01 Jan 2024 10:00:00 GMT",
                           "--priority",
                           "low",
                           "--confirm-read",
                           "--return-receipt",
                           "--uu",
                           "--charset",
                           "iso-8859-1",
                           "--custom-charset",
                           "windows-1252",
                           "--content-type",
                           "text/html",
                           "--wrap",
                           "10",
                           "--no-msmail-headers",
                           "--show-body"},
                          "aaaa bbbb cccc\nsecond\n", work.Path());
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_FALSE(o.out.empty());
  const std::string ini = o.out.substr(0, o.out.size() - 1);
  EXPECT_EQ(o.out.back(), '\n');
  // The 4 is the length of "/msg".
  EXPECT_EQ(ini.substr(0, queue.Path().size() + 4), queue.Path() + "/msg");

  TCustomMailer m;
  m.SetQueueFileName(ini);
  m.LoadFromQueue();
  // The port goes to every host that names none, so it survives the queue.
  EXPECT_EQ(m.RemoteHost, "mx1.example.org:2525; mx2.example.org:26");
  EXPECT_EQ(m.TimeOut, 30);
  EXPECT_EQ(m.FromAddress, "ann@example.org");
  EXPECT_EQ(m.FromName, "Ann");
  EXPECT_EQ(m.Subject, "Figures");
  EXPECT_EQ(m.ReplyTo, "desk@example.org");
  EXPECT_EQ(m.Organization, "Example Org");
  EXPECT_EQ(m.DateTime, "Mon, 01 Jan 2024 10:00:00 GMT");
  EXPECT_EQ(m.ContentType, "text/html");
  EXPECT_EQ(m.CustomCharSet, "windows-1252");
  EXPECT_EQ(m.Encoding, 1);
  EXPECT_EQ(m.CharSet, 2);
  EXPECT_EQ(m.Priority, 0);
  EXPECT_TRUE(m.WordWrap);
  // With a limit of 10, "aaaa bbbb" takes 9 characters and fits, while adding " cccc" would make
  // 14, so the third word moves to a line of its own in the body checked below.
  EXPECT_EQ(m.WordWrapLength, 10);
  EXPECT_TRUE(m.ConfirmRead && m.ReturnReceipt);
  // --no-msmail-headers and --show-body each turn a field off, so both are expected false. Urgent
  // is false because --urgent was not given.
  EXPECT_FALSE(m.Urgent || m.UseMSMailHeaders || m.SuppressMsgBody);
  ASSERT_EQ(m.ToAddresses.Count(), 2);
  EXPECT_EQ(m.ToAddresses.Items(0).Name(), "Bob");
  EXPECT_EQ(m.ToAddresses.Items(1).Address(), "carol@example.org");  // nameless, kept
  ASSERT_EQ(m.CCAddresses.Count(), 1);
  EXPECT_EQ(m.CCAddresses.Items(0).Address(), "dave@example.org");
  // The pair must carry the Bcc address, since whoever sends it later has no other source for that
  // recipient.
  ASSERT_EQ(m.BCCAddresses.Count(), 1);
  EXPECT_EQ(m.BCCAddresses.Items(0).Address(), "eve@example.org");
  ASSERT_EQ(m.ExtraHdrs.Count(), 2);
  EXPECT_EQ(m.ExtraHdrs[0], "X-Job: 7");
  EXPECT_THAT(m.ExtraHdrs[1], testing::StartsWith("Message-ID: <"));  // made when queued
  // The relative path was made absolute for the service, which runs elsewhere.
  EXPECT_EQ(m.Attachments, (TStringList{work / "report.pdf"}));
  // Body lines were read from standard input and come back wrapped.
  EXPECT_EQ(m.BodyText, (TStringList{"aaaa bbbb", "cccc", "second"}));
}

TEST(QueueCommand, SendReachesARealServer) {
  test::AiosmtpdServer server;
  test::TempDir dir;
  const Outcome o =
      Queue({"--send", "--host", "127.0.0.1", "--port", std::to_string(server.Port()), "--from", "ann@example.org",
             "--to", "Bob|bob@example.org", "--cc", "carol@example.org", "--bcc", "eve@example.org", "--subject",
             "Real peer", "--transcript", dir / "dialogue.log", "--show-body"},
            "Body over the wire\n.leading dot\n");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, testing::StartsWith("Sent: ann@example.org "));
  // Waits for the message to be stored, as the server works apart from the command that has just
  // ended.
  const auto stored = server.WaitMessages(1);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].mailFrom, "ann@example.org");
  // The envelope lists To, Cc and Bcc in that order, with the bare address and without the name
  // "Bob".
  EXPECT_EQ(stored[0].rcptTos, (std::vector<std::string>{"bob@example.org", "carol@example.org", "eve@example.org"}));
  EXPECT_THAT(stored[0].content, HasSubstr("Real peer"));
  // A line that starts with a dot gets a second dot on the wire in SMTP, and the receiver removes
  // it. Finding ".leading dot" with a single dot shows that both steps took place.
  EXPECT_THAT(stored[0].content, HasSubstr("\r\n\r\nBody over the wire\r\n.leading dot\r\n"));
  // The Bcc recipient is in the envelope above but must not be readable in the message itself.
  EXPECT_THAT(stored[0].content, testing::Not(HasSubstr("eve@example.org")));
  // With --show-body the transcript holds the body itself.
  EXPECT_THAT(test::ReadFile(dir / "dialogue.log"), HasSubstr("Body over the wire"));
}

TEST(QueueCommand, SendFailureGivesTheReason) {
  const test::RefusingPort refused;
  const Outcome o =
      Queue({"--send", "--host", refused.Address(), "--from", "ann@example.org", "--to", "bob@example.org"}, "x\n");
  EXPECT_EQ(o.status, 1);
  // 10061 is the Winsock number for a refused connection, and the program reports it on this
  // platform too, so scripts can look for the number.
  EXPECT_THAT(o.err, testing::AllOf(testing::StartsWith("tarnwick-queue: "), HasSubstr("10061")));
  EXPECT_EQ(o.out, "");
}

// --send with the relay options: STARTTLS checked against a test CA file,
// AUTH with a password file, the greeting's name; settings not given come
// from the settings file (here: a relay key asking for implicit TLS, which
// --tls replaces).
TEST(QueueCommand, SendWithTlsAuthAndHeloOptions) {
  test::TempDir dir;
  const test::TestCertificate cert = test::MakeTestCertificate(dir.Path(), "localhost", "DNS:localhost,IP:127.0.0.1");
  test::AiosmtpdOptions options = test::TlsServerOptions("starttls", cert);
  options.requireStartTls = true;
  options.auth = "alice:pw-on-file-5";
  test::AiosmtpdServer server(options);
  test::WriteFile(dir / "pw", "pw-on-file-5\n");
  ASSERT_EQ(::chmod((dir / "pw").c_str(), 0600), 0);
  // The key is named after the host without its port. The User value is not replaced by any case,
  // which is why the last one can complain about a password for alice though no --user was given.
  test::WriteFile(dir / "r.reg",
                  "Windows Registry Editor Version 5.00\r\n\r\n"
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\Relays\\localhost]\r\n"
                  "\"TLS\"=\"Implicit\"\r\n\"User\"=\"alice\"\r\n");
  const std::vector<std::string> common = {"/usr/bin/env",   "TARNWICK_REGISTRY=" + dir / "r.reg",
                                           TW_QUEUE_COMMAND, "--send",
                                           "--host",         "localhost:" + std::to_string(server.Port()),
                                           "--from",         "ann@example.org",
                                           "--to",           "bob@example.org",
                                           "--subject",      "Secured",
                                           "--transcript",   dir / "t.log"};
  struct Case {
    std::vector<std::string> extra;
    int status;
    const char* says;
  };
  // The first case gives everything and succeeds. Each of the others changes one thing: no CA
  // file, so the self-signed certificate is rejected; TLS off, so the password is withheld; no
  // password file, so the login has no password.
  const Case cases[] = {
      {{"--tls", "Required", "--ca-file", cert.certFile, "--password-file", dir / "pw", "--helo", "client.example.org"},
       0,
       "Sent: ann@example.org "},
      {{"--tls", "Required", "--password-file", dir / "pw"}, 1, "certificate verify failed: self-signed certificate"},
      {{"--tls", "Off", "--password-file", dir / "pw"}, 1, "refused without TLS (AllowPlainAuth is not 1)"},
      {{"--tls", "Required", "--ca-file", cert.certFile}, 1, "No password for alice at localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.extra));
    std::vector<std::string> argv = common;
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    const Outcome o = test::RunCommand(argv, "Secret body\n", "/");
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_THAT(c.status == 0 ? o.out : o.err, HasSubstr(c.says));
    const std::string transcript = test::ReadFile(dir / "t.log");
    // Checked for failures as well as for the success, since the transcript is written to a file
    // that people may pass on. The password must not stand in it as plain text.
    EXPECT_THAT(transcript, testing::Not(HasSubstr("pw-on-file-5")));
    if (c.status == 0) {
      // Ends after "TLSv1." so that the minor version is left to the two TLS libraries.
      EXPECT_THAT(transcript, HasSubstr("TLS started: TLSv1."));
      EXPECT_THAT(transcript, HasSubstr("\r\nEHLO client.example.org\r\n"));
    }
  }
  // One of the four cases delivers, so a second stored message would mean that a case reported
  // failure and sent all the same.
  const auto stored = server.WaitMessages(1);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_THAT(stored[0].content, HasSubstr("Secret body"));
}

// A name whose first address refuses and whose second one listens: the
// command resolves it with the system's resolver, here given a hosts file
// of the test's own in a private mount namespace (which needs root).
TEST(QueueCommand, SendReachesTheSecondAddressOfAName) {
  test::TempDir dir;
  test::ScriptedSmtpServer server(test::AcceptingScript(1));
  // The order of the lines matters: the address that refuses must come first, or the command would
  // connect at once and never need the second.
  test::WriteFile(dir / "hosts", "::1 two-addresses.test\n127.0.0.1 two-addresses.test\n");
  // Tries the namespace and the bind mount before the real run, and also that the resolver gives
  // ::1 first. In sh -c the first argument after the script is $0, here the hosts file.
  const Outcome probe =
      test::RunCommand({"/usr/bin/unshare", "-m", "sh", "-c",
                        "mount --bind \"$0\" /etc/hosts && getent ahosts two-addresses.test", dir / "hosts"},
                       "", "/");
  if (probe.status != 0 || probe.out.rfind("::1 ", 0) != 0)
    GTEST_SKIP() << "no private mount namespace here: " << probe.err << probe.out;
  // The mount lives and ends with this shell, so the machine's own /etc/hosts is not touched. "$@"
  // is the command from /usr/bin/env on, and the settings file it is given has not been created.
  const Outcome o =
      test::RunCommand({"/usr/bin/unshare", "-m", "sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                        dir / "hosts", "/usr/bin/env", "TARNWICK_REGISTRY=" + dir / "none.reg", TW_QUEUE_COMMAND,
                        "--send", "--host", "two-addresses.test:" + std::to_string(server.Port()), "--from",
                        "ann@example.org", "--to", "bob@example.org", "--transcript", dir / "t.log"},
                       "Body\n", "/");
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_TRUE(server.WaitSessions(1));
  EXPECT_EQ(server.Session(0).data.size(), 1u);
  // Without this line the test would also pass if ::1 had not been tried at all.
  EXPECT_THAT(test::ReadFile(dir / "t.log"), HasSubstr("Connection to ::1 failed; trying the next address"));
}

// An IPv6 relay written as an address in brackets.
TEST(QueueCommand, SendToAnIPv6LoopbackRelay) {
  // Held by pointer because the constructor may throw inside the try block, while the server has
  // to live on to the end of the test.
  std::unique_ptr<test::ScriptedSmtpServer> server;
  try {
    server = std::make_unique<test::ScriptedSmtpServer>(std::vector<test::SmtpScript>{test::AcceptingScript(1)}, "::1");
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  // The brackets mark where the address ends; without them the port's colon could not be told from
  // those of the address.
  const Outcome o = Queue({"--send", "--host", "[::1]:" + std::to_string(server->Port()), "--from", "ann@example.org",
                           "--to", "bob@example.org"},
                          "Body\n");
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_TRUE(server->WaitSessions(1));
  const auto session = server->Session(0);
  EXPECT_TRUE(session.mismatches.empty());
  EXPECT_EQ(session.data.size(), 1u);
  // No dotted name for this host: the greeting names the IPv6 address literal.
  const std::string ehlo = session.commands.at(0);
  // The literal is the tag "IPv6:" followed by the address "::1", hence three colons in a row. A
  // host that does have a dotted name greets with that instead, so both forms are accepted.
  EXPECT_TRUE(ehlo == "EHLO [IPv6:::1]" || ehlo.find('.') != std::string::npos) << ehlo;
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// A caller who may not read the queue folder is told so (exit 77, naming
// the folder) by every listing, never shown an empty queue.
TEST(QueueCommand, ListingsOfAnUnreadableFolderExit77) {
  // Only root can switch to another user id below, and root is also the owner who queues the pair
  // and lists it at the end.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to list as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/setpriv (util-linux)";
  test::TempDir dir;
  // The outer folder is opened to others so that the refusal comes from the queue folder itself,
  // which is made with mode 0700 below.
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  const std::string q = dir / "q";
  ASSERT_EQ(mkdir(q.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((q + "/Failed").c_str(), 0700), 0);
  // A pair is queued first, so a listing that showed an empty queue would be plainly wrong and not
  // true by chance.
  ASSERT_EQ(
      Queue({"--queue", q, "--host", "relay.example", "--from", "a@example.org", "--to", "b@example.org"}, "waiting\n")
          .status,
      0);
  // The two sendmail forms have no option here for the folder, so they must find it through
  // QuePath.
  const std::string registry = dir / "registry.reg";
  test::WriteFile(registry,
                  "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\n"
                  "\"QuePath\"=\"" +
                      q + "\"\n\"RelayHost\"=\"relay.example\"\n");
  const std::string queueCommand = test::ReachableProgram(TW_QUEUE_COMMAND);
  const std::string sendmail = test::ReachableProgram(TW_SENDMAIL_COMMAND);
  // The same program under the name mailq and without arguments must list the queue, as sendmail
  // -bp does.
  ASSERT_EQ(symlink(sendmail.c_str(), (dir / "mailq").c_str()), 0);
  // Clearing the extra groups matters as well as changing the ids, since a group kept from root
  // could still open something to this user.
  const std::vector<std::string> asNobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  const std::vector<std::vector<std::string>> listings{
      {queueCommand, "--list", "--queue", q},
      {queueCommand, "--list", "--json", "--queue", q},
      {sendmail, "-bp"},
      {dir / "mailq"},
  };
  for (const auto& listing : listings) {
    SCOPED_TRACE(listing[0] + " " + (listing.size() > 1 ? listing[1] : ""));
    std::vector<std::string> argv = asNobody;
    argv.insert(argv.end(), listing.begin(), listing.end());
    // Nothing may appear on standard output, where a script would take it for a listing. The
    // reason goes to standard error and names the folder, so the caller can see which one was
    // closed to him.
    const Outcome o = test::RunCommand(argv, "", "/", {"TARNWICK_REGISTRY=" + registry});
    EXPECT_EQ(o.status, 77) << o.out << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, HasSubstr("Cannot list the queue folder " + q + ": Permission denied"));
  }
  // The owner still sees the pair.
  const Outcome mine = Queue({"--list", "--queue", q});
  EXPECT_EQ(mine.status, 0) << mine.err;
  EXPECT_THAT(mine.out, HasSubstr("Queue " + q + ": 1 pair"));
}

}  // namespace
}  // namespace tw
