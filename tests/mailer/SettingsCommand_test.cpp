// tarnwick-queue --get, --set and --check-settings, run as a program on
// settings files of the test's own: a change rewrites only its own line,
// whatever the file's line ends, encoding, comments and order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Command.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using test::ReadFile;
using test::WriteFile;

// Puts the program and its --settings option in front of the caller's arguments, so each call is a
// fresh run that shares nothing with the one before but the file.
test::CommandOutcome Tool(const std::string& file, std::vector<std::string> args) {
  args.insert(args.begin(), {TW_QUEUE_COMMAND, "--settings", file});
  // The machine's own settings must not count.
  return test::RunCommand(args, "", "/", {"TARNWICK_REGISTRY=/nonexistent/registry.reg"});
}

// A UTF-16LE file with a BOM, as regedit writes one.
std::string Utf16(const std::string& text) {
  std::string out = "\xFF\xFE";
  // Each character becomes its own byte followed by a zero byte, low byte first: "A" is written as
  // 41 00. This holds for ASCII text only, which is all the tests pass in.
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(SettingsCommand, SetKeepsEveryOtherByte) {
  test::TempDir dir;
  const std::string file = dir / "registry.reg";
  const std::string before =
      "Windows Registry Editor Version 5.00\r\n\r\n; the relay, by hand\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\r\n"
      "\"QuePath\"=\"/srv/tw-test/queue\"\r\n"
      "  ; indented comment kept\r\n"
      "\"relayhost\"=\"old.example.com:25\"\r\n"
      "\"Threads\"=dword:00000004\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n\"X\"=\"y\"\r\n";
  // The steps build on each other and must stay in this order: the MaxTimeOut step looks for the
  // Threads line as the step before it left it, with 12 written as 0000000c. A new value goes
  // after the last one of its key, before the blank line.
  struct Step {
    std::vector<std::string> args;
    std::string from, to;  // the one change expected in the file
  } steps[] = {
      // The file's own spelling of the name is kept.
      {{"--set", "RelayHost=new.example.com:2525"},
       "\"relayhost\"=\"old.example.com:25\"",
       "\"relayhost\"=\"new.example.com:2525\""},
      {{"--set=Threads=12"}, "\"Threads\"=dword:00000004", "\"Threads\"=dword:0000000c"},
      {{"--set", "MaxTimeOut=0x3c"},
       "\"Threads\"=dword:0000000c\r\n",
       "\"Threads\"=dword:0000000c\r\n\"MaxTimeOut\"=dword:0000003c\r\n"},
      // Choices are written as the programs spell them.
      {{"--set", "EventLogging=both"},
       "\"MaxTimeOut\"=dword:0000003c\r\n",
       "\"MaxTimeOut\"=dword:0000003c\r\n\"EventLogging\"=\"Both\"\r\n"},
      // A new key goes to the end of the file.
      {{"--set", "Relays/smtp.example.com/AllowPlainAuth=yes"},
       "\"X\"=\"y\"\r\n",
       "\"X\"=\"y\"\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra\\Relays\\smtp.example.com]\r\n"
       "\"AllowPlainAuth\"=dword:00000001\r\n"},
      // An empty value removes the line: the default is in force again.
      {{"--set", "Threads="}, "\"Threads\"=dword:0000000c\r\n", ""},
  };
  std::string expected = before;
  WriteFile(file, before);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args[0] + (s.args.size() > 1 ? " " + s.args[1] : ""));
    const auto r = Tool(file, s.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The change is made to the expected text, never read back from the file, so a stray edit in
    // one step cannot become the baseline of the next.
    const size_t at = expected.find(s.from);
    // Stops here if a step's starting text is missing, because replace would throw on npos.
    ASSERT_NE(at, std::string::npos);
    expected.replace(at, s.from.size(), s.to);
    EXPECT_EQ(ReadFile(file), expected);
  }
  const std::string kept = ReadFile(file);
  // Names are found in any case, and a relay's key may be written with slashes or backslashes.
  // Numbers print in decimal, so 0x3c reads as 60. Threads gives its default of 10 because the
  // last step removed its line, and a relay without a key of its own still answers with a value.
  struct Read {
    std::string key, value;
  } reads[] = {{"RelayHost", "new.example.com:2525"},
               {"threads", "10"},
               {"MaxTimeOut", "60"},
               {"Relays\\smtp.example.com\\AllowPlainAuth", "1"},
               {"Relays/other.example.com/TLS", "Opportunistic"},
               {"LocalDomain", ""}};
  for (const Read& r : reads) {
    const auto out = Tool(file, {"--get", r.key});
    EXPECT_EQ(out.status, 0) << r.key << ": " << out.err;
    // A setting without a value still prints its line break, as LocalDomain shows.
    EXPECT_EQ(out.out, r.value + "\n") << r.key;
  }
  // Refused: the file is not touched.
  struct Refusal {
    std::string arg, says;
  } refusals[] = {
      {"Threds=4", "tarnwick-queue: 'Threds' is not a known setting"},
      {"Threads=40", "tarnwick-queue: Threads takes a dword from 0 to 16; '40' is not one\n"},
      {"Threads=ten", "tarnwick-queue: Threads takes a dword from 0 to 16; 'ten' is not one\n"},
      {"TLS=Maybe",
       "tarnwick-queue: TLS takes one of \"Off\", \"Opportunistic\", \"Required\" or \"Implicit\"; 'Maybe' is not "
       "one\n"},
      {"RelayHost=a.example.com:99999",
       "tarnwick-queue: RelayHost 'a.example.com:99999' cannot be used: "
       "'a.example.com:99999' has a port outside 1 to 65535\n"},
      {"Relays/x.example.com/Threads=2", "tarnwick-queue: 'Threads' is not a setting a relay's own key may hold\n"},
  };
  for (const Refusal& r : refusals) {
    const auto out = Tool(file, {"--set", r.arg});
    EXPECT_EQ(out.status, 1) << r.arg;
    // Only the start of the message is compared, as the row for 'Threds' leaves out what follows.
    // Output shorter than expected fails the comparison, since substr just returns what there is.
    EXPECT_EQ(out.err.substr(0, r.says.size()), r.says) << r.arg;
    // The comparison is with the file as the last accepted step left it, so a refusal that wrote
    // anything at all would show.
    EXPECT_EQ(ReadFile(file), kept) << r.arg;
  }
}

TEST(SettingsCommand, SetKeepsAUtf16FileInItsEncoding) {
  test::TempDir dir;
  const std::string file = dir / "registry.reg";
  WriteFile(file,
            Utf16("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\r\n"
                  "\"QuePath\"=\"/q\"\r\n; end\r\n"));
  const auto r = Tool(file, {"--set", "RelayHost=relay.example.com"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The new line lands after the key's last value and before the closing comment. Comparing the
  // raw bytes also proves that the BOM is still there, once, and that the added line has two bytes
  // for each character.
  EXPECT_EQ(ReadFile(file),
            Utf16("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\r\n"
                  "\"QuePath\"=\"/q\"\r\n\"RelayHost\"=\"relay.example.com\"\r\n; end\r\n"));
  // What is printed is plain single-byte text, whatever the encoding of the file.
  EXPECT_EQ(Tool(file, {"--get", "RelayHost"}).out, "relay.example.com\n");
}

TEST(SettingsCommand, CheckSettingsReportsEachProblem) {
  test::TempDir dir;
  const std::string file = dir / "registry.reg";
  WriteFile(file, "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\n\"QuePath\"=\"/q\"\n");
  // A REGEDIT4 file with bare LF line ends is accepted too, and a file without problems prints
  // nothing.
  auto r = Tool(file, {"--check-settings"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  WriteFile(file,
            "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\n\"QuePath\"=\"/q\"\n\"Threds\"=dword:1\n");
  r = Tool(file, {"--check-settings"});
  // An unknown name changes the exit status to 1 even though the setting itself is merely ignored.
  EXPECT_EQ(r.status, 1);
  // The report goes to standard output, and the whole of it is compared, so this file must give
  // exactly one problem.
  EXPECT_EQ(r.out,
            "Setting \"Threds\" in " + file + " is not a known setting (did you mean \"Threads\"?); it is ignored\n");
}

}  // namespace
}  // namespace tw
