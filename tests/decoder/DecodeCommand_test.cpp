/*
 * Runs the decode command in-process, with string streams in place of standard input, output and
 * error, and checks its exit status, reports and extracted files. Message() builds a two-part
 * message around one attachment, RunCommand() feeds it in and hands back both outputs, and
 * Entries() lists what landed in a folder. Tests that extract files work in a temporary folder of
 * their own, and a target folder has to exist before the command runs.
 */
#include "decoder/DecodeCommand.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <sstream>

#include "base/StringUtils.h"
#include "message/TransferEncodings.h"
#include "message/UUEncoding.h"
#include "support/TempDir.h"

namespace tw {
namespace {

// Returns the names in a folder without "." and "..", sorted by the set so that the order of
// readdir does not matter. A folder that cannot be opened gives an empty set, the same as an empty
// folder.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// The attachment name goes into the header unchanged, so a test can pass a path such as
// "../../etc/passwd" as a sender would write it. The closing "--B--" follows the base64 text
// directly, which therefore has to end with a line break. The quotes in the body line and the
// encoded subject give the JSON test something to escape and to decode.
std::string Message(const std::string& name, const std::string& data) {
  std::string b64;
  EncodeBase64Lines(data, b64, true);
  return "From: Ann <ann@example.com>\r\nTo: bob@example.com\r\nSubject: =?iso-8859-1?Q?Caf=E9?=\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n"
         "Content-Type: text/plain\r\n\r\nline \"one\"\r\n\r\n--B\r\n"
         "Content-Type: application/octet-stream; name=\"" +
         name +
         "\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         b64 + "--B--\r\n";
}

// `input` is what the command reads when its file argument is "-". Both outputs are replaced on
// each call, so one pair of strings can serve several runs in a test.
int RunCommand(const std::vector<std::string>& args, std::string& out, std::string& err,
               const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream o, e;
  int rc = RunDecodeCommand(args, in, o, e);
  out = o.str();
  err = e.str();
  return rc;
}

TEST(SafeFileName, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"../../etc/passwd", "passwd"},
      {"..\\..\\boot.ini", "boot.ini"},
      {".hidden", "hidden"},
      {"..", "attachment"},
      {"", "attachment"},
      {"a\x01"
       "b\n.txt",
       "ab.txt"},
      {"a..b", "a.b"},
      {"report.pdf", "report.pdf"},
      {"dir/", "attachment"},
  };
  // The last piece after a slash or backslash is kept, control bytes and leading dots go, and a
  // double dot shrinks to one. When nothing remains, as for "dir/" or "..", the name becomes
  // "attachment".
  for (const auto& [in, want] : cases) EXPECT_EQ(SafeFileName(in), want) << in;
  EXPECT_LE(SafeFileName(std::string(1000, 'x') + ".pdf").size(), 255u);
}

TEST(DecodeCommand, ExtractStaysInsideTheFolderAndNeverOverwrites) {
  test::TempDir dir;
  std::string file = dir / "msg.eml", out = dir / "out";
  test::WriteFile(file, Message("../../etc/passwd", "secret bytes"));
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  std::string o, e;
  ASSERT_EQ(RunCommand({"--extract", out, file}, o, e), 0) << e;
  // Nothing may appear beside the target folder: "../../etc/passwd" has to end up as plain
  // "passwd" inside it.
  EXPECT_EQ(Entries(dir.Path()), (std::set<std::string>{"msg.eml", "out"}));
  EXPECT_EQ(Entries(out), (std::set<std::string>{"passwd"}));
  EXPECT_EQ(test::ReadFile(out + "/passwd"), "secret bytes");

  test::WriteFile(out + "/passwd", "keep");
  // The second run finds "passwd" taken and writes "passwd-1". With an extension the number goes
  // before it, as in "a-1.bin" further down.
  ASSERT_EQ(RunCommand({"--extract", out, file}, o, e), 0) << e;
  EXPECT_EQ(test::ReadFile(out + "/passwd"), "keep");
  EXPECT_EQ(test::ReadFile(out + "/passwd-1"), "secret bytes");
}

TEST(DecodeCommand, JsonAndTextReports) {
  std::string o, e;
  ASSERT_EQ(RunCommand({"--json", "-"}, o, e, Message("a.bin", "12345")), 0) << e;
  // The size is that of the decoded data, 5 bytes for "12345", not of its base64 text.
  EXPECT_EQ(o,
            "{\"from\":{\"name\":\"Ann\",\"address\":\"ann@example.com\"},"
            "\"to\":[{\"name\":\"\",\"address\":\"bob@example.com\"}],\"cc\":[],\"bcc\":[],"
            "\"subject\":\"Caf\xC3\xA9\",\"date\":\"\",\"message_id\":\"\",\"priority\":\"normal\","
            "\"content_type\":\"multipart/mixed\",\"body\":[\"line \\\"one\\\"\"],\"alternative\":null,"
            "\"attachments\":[{\"name\":\"a.bin\",\"content_type\":\"application/octet-stream\","
            "\"transfer_encoding\":\"Base64\",\"size\":5}]}\n");

  ASSERT_EQ(RunCommand({"-"}, o, e, Message("a.bin", "12345")), 0) << e;
  EXPECT_NE(o.find("From: Ann <ann@example.com>\n"), std::string::npos) << o;
  EXPECT_NE(o.find("Subject: Caf\xC3\xA9\n"), std::string::npos);
  EXPECT_NE(o.find("a.bin\tapplication/octet-stream\tBase64\t5 bytes\n"), std::string::npos);

  EXPECT_EQ(JsonString(std::string("\x01\t\xFF\xC3\xA9", 5)), "\"\\u0001\\u0009\xEF\xBF\xBD\xC3\xA9\"");
}

TEST(DecodeCommand, AlternativeIsReportedApartAndNotExtracted) {
  test::TempDir dir;
  const std::string text =
      "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=M\r\n\r\n--M\r\n"
      "Content-Type: multipart/alternative; boundary=A\r\n\r\n--A\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
      "\r\nK\xF6ln\r\n--A\r\nContent-Type: text/html\r\n\r\n<p>K&ouml;ln</p>\r\n--A--\r\n--M\r\n"
      "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"notes.txt\"\r\n\r\nnotes\r\n--M--\r\n";
  std::string o, e;
  ASSERT_EQ(RunCommand({"--extract", dir.Path(), "-"}, o, e, text), 0) << e;
  // The Latin-1 byte F6 comes out as C3 B6. The HTML version is only counted, 16 bytes with its
  // entity left undecoded, and is not listed among the attachments.
  EXPECT_NE(o.find("Body: 1 lines\nK\xC3\xB6ln\nAlternative: text/html\t16 bytes\nAttachments: 1\n"
                   "notes.txt\ttext/plain\t"),
            std::string::npos)
      << o;
  EXPECT_EQ(Entries(dir.Path()), (std::set<std::string>{"notes.txt"}));
  ASSERT_EQ(RunCommand({"--json", "-"}, o, e, text), 0) << e;
  EXPECT_NE(o.find("\"body\":[\"K\xC3\xB6ln\"],\"alternative\":{\"content_type\":\"text/html\",\"size\":16},"
                   "\"attachments\":[{\"name\":\"notes.txt\""),
            std::string::npos)
      << o;
}

// Many attachments of one name: each further file takes the next free
// number without trying all the numbers before it again.
TEST(DecodeCommand, ManyAttachmentsOfOneNameExtractInLinearTime) {
  test::TempDir dir;
  std::string text = "From: a@example.com\r\nSubject: uu\r\n\r\nfiles\r\n";
  const int count = 10000;
  // Each block holds its own index as text, so the file contents show which attachment got which
  // name.
  for (int i = 0; i < count; ++i) text += "begin 644 a.bin\r\n" + EncodeUULine("#" + IntToStr(i)) + "\r\n`\r\nend\r\n";
  test::WriteFile(dir / "a.bin", "there before");
  std::string o, e;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunCommand({"--extract", dir.Path(), "-"}, o, e, text), 0) << e;
  // Probing from the start each time takes minutes; this takes about a second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(Entries(dir.Path()).size(), static_cast<size_t>(count) + 1);
  EXPECT_EQ(test::ReadFile(dir / "a.bin"), "there before");
  // "a.bin" is already there, so names and indexes are one apart: block 0 goes to "a-1.bin" and
  // block 9999 to "a-10000.bin".
  EXPECT_EQ(test::ReadFile(dir / "a-1.bin"), "#0");
  EXPECT_EQ(test::ReadFile(dir / ("a-" + IntToStr(count) + ".bin")), "#" + IntToStr(count - 1));
}

TEST(DecodeCommand, UsageAndReadErrors) {
  std::string o, e;
  EXPECT_EQ(RunCommand({"--help"}, o, e), 0);
  EXPECT_TRUE(o.starts_with("usage: tarnwick-decode [--json] [--extract DIR] FILE|-\n")) << o;
  EXPECT_NE(o.find("--extract DIR"), std::string::npos);
  EXPECT_EQ(e, "");
  // Status 2 stands for a wrong command line: no file, an unknown option or two files. A file that
  // cannot be read gives 1 and an error that starts from the exception's class name.
  EXPECT_EQ(RunCommand({}, o, e), 2);
  EXPECT_EQ(RunCommand({"--bogus", "x"}, o, e), 2);
  EXPECT_EQ(RunCommand({"a", "b"}, o, e), 2);
  EXPECT_EQ(RunCommand({"/nonexistent/msg.eml"}, o, e), 1);
  EXPECT_NE(e.find("EFOpenError"), std::string::npos) << e;
}

// The report's content_type is the message's own, not the one its parts
// would make up: alternative, signed and encrypted messages say so.
TEST(DecodeCommand, ReportsTheMessagesOwnContentType) {
  struct Case {
    std::string type;
    const char* reported;
  } cases[] = {
      {"multipart/alternative; boundary=\"B\"", "multipart/alternative"},
      {"multipart/signed; protocol=\"application/pgp-signature\"; micalg=pgp-sha256; boundary=\"B\"",
       "multipart/signed"},
      {"Multipart/Encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"B\"", "multipart/encrypted"},
      {"multipart/mixed; boundary=\"B\"", "multipart/mixed"},
  };
  // The same two parts go under each type, so only the message's own header can account for the
  // difference. The type is reported in lower case, as "Multipart/Encrypted" shows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    const std::string text = "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: " + c.type +
                             "\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\none\r\n--B\r\n"
                             "Content-Type: application/octet-stream\r\n\r\ntwo\r\n--B--\r\n";
    std::string out, err;
    ASSERT_EQ(RunCommand({"--json", "-"}, out, err, text), 0) << err;
    EXPECT_NE(out.find(std::string("\"content_type\":\"") + c.reported + "\","), std::string::npos) << out;
  }
  // Without a Content-Type field a message is text/plain (RFC 2045).
  std::string out, err;
  ASSERT_EQ(RunCommand({"--json", "-"}, out, err, "Subject: plain\r\n\r\nbody\r\n"), 0) << err;
  EXPECT_NE(out.find("\"content_type\":\"text/plain\","), std::string::npos) << out;
}

// Standard input beyond what is kept in memory goes through a temporary
// file; the report is the same as from the file, the attachment whole.
TEST(DecodeCommand, LargeStandardInputReportsAsTheFile) {
  test::TempDir dir;
  std::string data(3u << 20, '\0');
  // A fixed formula fills the 3 MiB, so the data is the same on each run and a shifted or missing
  // stretch shows in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 5);
  const std::string text = Message("big.bin", data);
  test::WriteFile(dir / "msg.eml", text);
  const std::string a = dir / "a", b = dir / "b";
  ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
  std::string fromFile, fromInput, e;
  ASSERT_EQ(RunCommand({"--extract", a, dir / "msg.eml"}, fromFile, e), 0) << e;
  ASSERT_EQ(RunCommand({"--extract", b, "-"}, fromInput, e, text), 0) << e;
  EXPECT_NE(fromFile.find("big.bin\tapplication/octet-stream\tBase64\t3145728 bytes\n"), std::string::npos) << fromFile;
  // The two reports may differ only in the folder of the "Extracted:" line, so the file's report
  // is cut there and completed with the path under b.
  EXPECT_EQ(fromInput, fromFile.substr(0, fromFile.find("Extracted: ")) + "Extracted: " + b + "/big.bin\n");
  EXPECT_EQ(test::ReadFile(b + "/big.bin"), data);
}

// A folder that cannot take the files: the report is still printed, the
// error names the file, and the status says it failed.
TEST(DecodeCommand, ExtractionFailureNamesTheFile) {
  test::TempDir dir;
  const std::string missing = dir / "missing";
  std::string o, e;
  // The command does not create the folder, so opening "a.bin" in it fails after the message has
  // been decoded.
  EXPECT_EQ(RunCommand({"--extract", missing, "-"}, o, e, Message("a.bin", "12345")), 1);
  EXPECT_NE(o.find("a.bin\tapplication/octet-stream\tBase64\t5 bytes\n"), std::string::npos) << o;
  EXPECT_EQ(o.find("Extracted:"), std::string::npos) << o;
  EXPECT_NE(e.find("EInOutError: " + missing + "/a.bin: "), std::string::npos) << e;
}

}  // namespace
}  // namespace tw
