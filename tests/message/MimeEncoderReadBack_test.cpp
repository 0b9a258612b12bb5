// The encoder's layouts read back by independent parsers: Python's email
// package for the MIME structure, headers and decoded payloads, sharutils'
// uudecode for UU blocks (mime_check.py beside this file).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <random>

#include "MessageFixture.h"
#include "base/Streams.h"
#include "message/MimeEncoder.h"

// Each test fills a message and hands Check the result it expects, written as JSON. Check saves
// the message to a file, runs a Python script on it as a child process and passes only if the
// script exits with 0 and prints exactly OK. Attachment sources are written to disk first, and the
// same path serves both the attachment and the expectation, so decoded parts can be held against
// the original bytes.
extern char** environ;

namespace tw {
namespace {

using test::MessageFixture;
using test::ReadFile;

// A JSON string: bytes of 128 and above stand for the Latin-1 characters.
std::string Js(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x80) {
      // The escape takes six characters and a NUL, so eight bytes are enough. That holds because c
      // is unsigned: as a negative plain char, 0xE9 would print as ffffffe9.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string RandomBytes(size_t n, unsigned seed) {
  // The C++ standard fixes this generator's sequence for a given seed, so a failing test sees the
  // same bytes again on the next run.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

class MimeParserCheck : public MessageFixture {
 protected:
  void SetUp() override {
    // Comes first because the directories below are created under the base fixture's dir_.
    MessageFixture::SetUp();
    ::mkdir((dir_ / "src").c_str(), 0755);
    ::mkdir((dir_ / "out").c_str(), 0755);
    m_.Sender().SetName("J. Doe");
    m_.Sender().SetAddress("jd@example.com");
    m_.Recipients().Add("ann@example.com", "Ann");
    // The comma inside the name would split the address list in two if the encoder did not quote
    // it. The next entry covers an address without a name.
    m_.Recipients().Add("john@example.com", "Doe, John");
    m_.Recipients().Add("bare@example.com", "");
    m_.CC().Add("carl@example.com", "Carl");
    // Added only to be missed: Check demands that neither a Bcc header nor this address turns up
    // in the output.
    m_.BCC().Add("secret@example.com", "Hidden");
    m_.SetSubject("Parser check");
    m_.Headers().Add("X-Mailer: Tarnwick");
  }

  // Sources live in src, while the checker gets out as its work directory, so files it writes
  // there cannot overwrite the originals they are compared with.
  std::string Source(const std::string& name, const std::string& data) { return MakeFile("src/" + name, data); }

  // Writes the message to a file as the SMTP client does and runs the
  // checker with `expect` (JSON object members without the braces).
  void Check(const std::string& expect) {
    std::string messagePath = dir_ / "message.eml";
    {
      // The inner scope destroys the stream before the child process opens the file, so no output
      // is still held back in it.
      TFileStream out(messagePath, FileMode::Create);
      m_.SaveToStream(out);
    }
    // Ends in a comma, so expect must hold at least one member and must not end in a comma itself.
    std::string common = "\"absent\": [\"Bcc\"], \"absent_text\": [\"secret@example.com\"], ";
    test::WriteFile(dir_ / "expect.json", "{" + common + expect + "}");
    std::string script = std::string(TW_MESSAGE_TEST_DIR) + "/mime_check.py";
    std::string report = dir_ / "report.txt";
    std::string expectPath = dir_ / "expect.json";
    std::string workDir = dir_ / "out";
    std::vector<std::string> args{"/usr/bin/python3", script, expectPath, messagePath, workDir};
    // These pointers refer to the strings in args, so args must stay unchanged and alive until the
    // spawn call returns.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    // The argument array has no length of its own; the null pointer marks its end.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Order matters here: descriptor 1 is opened on the report first, then copied to 2. The other
    // way round, error output would go to the test's own stdout, and a Python traceback would be
    // missing from the report.
    posix_spawn_file_actions_addopen(&actions, 1, report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // Released before the assertion, since a failing ASSERT_EQ returns from the function at once.
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << "cannot start " << argv[0];
    int status = 0;
    // The report is complete only once the child has ended, so it is read after this wait.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::string output = ReadFile(report);
    // The exit status means something only after a normal exit, so a checker killed by a signal
    // fails here too. The message is cut to 4000 bytes to keep the failure text readable.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output << "\n--- message ---\n"
                                                               << ReadFile(messagePath).substr(0, 4000);
    EXPECT_EQ(output, "OK\n");
  }

  // A run of JSON members that ends in a comma, so callers must append a further member such as
  // the tree.
  static constexpr const char* kAddresses =
      "\"from\": [[\"J. Doe\", \"jd@example.com\"]], "
      "\"to\": [[\"Ann\", \"ann@example.com\"], [\"Doe, John\", \"john@example.com\"], [\"\", \"bare@example.com\"]], "
      "\"cc\": [[\"Carl\", \"carl@example.com\"]], "
      "\"headers\": {\"Subject\": \"Parser check\", \"X-Mailer\": \"Tarnwick\", \"Mime-Version\": \"1.0\"}, ";

  TmsMessage m_;
};

// A text attachment with long lines, tabs, "=" and Latin-1 letters, CR LF
// line ends and no blanks at line ends.
std::string LatinText() {
  std::string t;
  for (int i = 0; i < 300; ++i) {
    t += "Line " + std::to_string(i) + "\tcaf\xe9 = cr\xe8me";
    t += std::string(static_cast<size_t>(i % 7) * 30, i % 2 ? 'x' : 'y');
    if (i % 5 == 0) t += " with words that make the line long enough to be broken at one of its blanks";
    t += "\r\n";
  }
  return t;
}

TEST_F(MimeParserCheck, PlainText) {
  // Lines starting with a dot must come back as they are; the saved message carries no SMTP dot
  // doubling.
  m_.Body().SetText("Hello,\r\n\r\n.\r\n.profile stays\r\nBye\r\n");
  Check(std::string(kAddresses) +
        "\"tree\": {\"type\": \"text/plain\", \"charset\": \"us-ascii\", "
        "\"text\": \"Hello,\\n\\n.\\n.profile stays\\nBye\"}");
}

TEST_F(MimeParserCheck, Latin1BodyWithLongLines) {
  // The literal is split after \xdf because a hex escape swallows each hex digit that follows, and
  // the next letter is e. The 300 z force soft breaks, and the last line has no line end.
  std::string body =
      "Gr\xfc\xdf"
      "e aus K\xf6ln\r\n" +
      std::string(300, 'z') + "\r\n" + "a = b\tc " + std::string(120, 'w') + " end\r\n\r\nlast";
  m_.SetCharSet(csISO8859);
  m_.Body().SetText(body);
  Check(std::string(kAddresses) +
        "\"tree\": {\"type\": \"text/plain\", \"charset\": \"iso-8859-1\", \"text\": " + Js(body) + "}");
}

TEST_F(MimeParserCheck, MixedMessage) {
  // 100000 bytes make 1754 full base64 lines of 57 bytes and a rest of 22, so the last line is
  // short and padded.
  std::string binary = RandomBytes(100000, 1);
  std::string pdf = Source("doc.pdf", binary);
  std::string txt = Source("notes.txt", LatinText());
  m_.Body().Add("See the two files.");
  m_.Attachments().AddFile(pdf);
  m_.Attachments().AddFile(txt);
  Check(std::string(kAddresses) +
        "\"tree\": {\"type\": \"multipart/mixed\", \"parts\": ["
        "{\"type\": \"text/plain\", \"charset\": \"us-ascii\", \"text\": \"See the two files.\"}, "
        "{\"type\": \"application/pdf\", \"filename\": \"doc.pdf\", \"disposition\": \"attachment\", \"file\": " +
        Js(pdf) +
        "}, "
        "{\"type\": \"text/plain\", \"filename\": \"notes.txt\", \"disposition\": \"attachment\", \"text_file\": " +
        Js(txt) + "}]}");
}

TEST_F(MimeParserCheck, SingleAttachmentAndHtmlBodyFile) {
  // 171 bytes fill exactly three base64 lines, without padding or a short last line.
  std::string pdf = Source("only.pdf", RandomBytes(size_t{57} * 3, 2));
  m_.Attachments().AddFile(pdf);
  Check(std::string(kAddresses) +
        "\"tree\": {\"type\": \"application/pdf\", \"filename\": \"only.pdf\", \"file\": " + Js(pdf) + "}");

  // Only the attachments are dropped; the addresses and headers stay for the second check. The
  // name _htmbody.htm makes the file the message body, hence no filename is expected.
  m_.Attachments().Clear();
  std::string html = Source("_htmbody.htm", "<html><body>\r\n<p>Caf\xe9 = 1</p>\r\n</body></html>\r\n");
  m_.Attachments().AddFile(html);
  Check(std::string(kAddresses) + "\"tree\": {\"type\": \"text/html\", \"filename\": null, \"text_file\": " + Js(html) +
        "}");
}

TEST_F(MimeParserCheck, HtmlBody) {
  std::string body =
      "<html><body><p>Gr\xfc\xdf"
      "e " +
      std::string(200, 'h') + "</p></body></html>";
  m_.SetDetermineContentType(false);
  m_.SetContentType("text/html");
  m_.SetCharSet(csISO8859);
  m_.Body().SetText(body);
  Check(std::string(kAddresses) +
        "\"tree\": {\"type\": \"text/html\", \"charset\": \"iso-8859-1\", \"text\": " + Js(body) + "}");
}

TEST_F(MimeParserCheck, Alternatives) {
  // The _alt. prefix marks a file as an alternative version, which is sent without filename or
  // disposition.
  std::string txt = Source("_alt.body.txt", "Plain version\r\n");
  std::string htm = Source("_alt.body.htm", "<p>HTML version</p>\r\n");
  m_.Attachments().AddFile(txt);
  m_.Attachments().AddFile(htm);
  Check(std::string(kAddresses) +
        "\"tree\": {\"type\": \"multipart/alternative\", \"parts\": ["
        "{\"type\": \"text/plain\", \"filename\": null, \"disposition\": null, \"text_file\": " +
        Js(txt) + "}, {\"type\": \"text/html\", \"filename\": null, \"disposition\": null, \"text_file\": " + Js(htm) +
        "}]}");
}

TEST_F(MimeParserCheck, MixedOpeningWithAlternatives) {
  std::string htm = Source("_alt.page.htm", "<p>Rich</p>\r\n");
  std::string bin = Source("data.bin", RandomBytes(5000, 3));
  // The body text joins the _alt. file as the first alternative, and the plain attachment follows
  // outside that group.
  m_.Body().Add("Plain text");
  m_.Attachments().AddFile(htm);
  m_.Attachments().AddFile(bin);
  Check(std::string(kAddresses) +
        "\"tree\": {\"type\": \"multipart/mixed\", \"parts\": ["
        "{\"type\": \"multipart/alternative\", \"parts\": ["
        "{\"type\": \"text/plain\", \"text\": \"Plain text\"}, "
        "{\"type\": \"text/html\", \"filename\": null, \"text_file\": " +
        Js(htm) +
        "}]}, "
        "{\"type\": \"application/octet-stream\", \"filename\": \"data.bin\", \"disposition\": \"attachment\", "
        "\"file\": " +
        Js(bin) + "}]}");
}

TEST_F(MimeParserCheck, FixedMixedTypeWithOnlyAlternatives) {
  std::string a = Source("_alt.one.htm", "<p>One</p>\r\n");
  std::string b = Source("_alt.two.htm", "<p>Two</p>\r\n");
  // With the type fixed, the outer multipart/mixed stays although the alternatives are its one and
  // only part.
  m_.SetDetermineContentType(false);
  m_.SetContentType("multipart/mixed");
  m_.Body().Add("Plain text");
  m_.Attachments().AddFile(a);
  m_.Attachments().AddFile(b);
  Check(std::string(kAddresses) +
        "\"tree\": {\"type\": \"multipart/mixed\", \"parts\": ["
        "{\"type\": \"multipart/alternative\", \"parts\": ["
        "{\"type\": \"text/plain\", \"text\": \"Plain text\"}, "
        "{\"type\": \"text/html\", \"text_file\": " +
        Js(a) + "}, {\"type\": \"text/html\", \"text_file\": " + Js(b) + "}]}]}");
}

TEST_F(MimeParserCheck, UUBlocks) {
  // A UU line carries up to 45 bytes: 1000 leaves a last line of 10, 90 fills two lines exactly,
  // and the empty file has no data line at all.
  std::string a = Source("random.bin", RandomBytes(1000, 4));
  std::string b = Source("exact.bin", RandomBytes(90, 5));
  std::string c = Source("empty.bin", "");
  m_.SetEncoding(meUU);
  m_.Body().Add("Files follow.");
  for (const auto& path : {a, b, c}) m_.Attachments().AddFile(path);
  // kAddresses cannot be used here, since it expects a Mime-Version header and a UU message must
  // have none.
  Check(
      std::string("\"headers\": {\"Subject\": \"Parser check\"}, \"absent\": [\"Mime-Version\", \"Content-Type\"], ") +
      "\"uu\": [[\"random.bin\", " + Js(a) + "], [\"exact.bin\", " + Js(b) + "], [\"empty.bin\", " + Js(c) + "]]");
}

}  // namespace
}  // namespace tw
