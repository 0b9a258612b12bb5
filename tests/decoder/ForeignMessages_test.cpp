// Messages written by another program (Python's email package).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>

#include "base/Streams.h"
#include "decoder/DecodeCommand.h"
#include "decoder/MimeDecoder.h"
#include "message/Message.h"
#include "support/TempDir.h"

namespace tw {
namespace {

// The scripts lie beside this file.
const std::string kHere = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/'));
const std::string kScript = kHere + "/make_messages.py";
const std::string kCases = kHere + "/foreign_cases.py";

// Runs a shell command; its standard output and error, and its exit status.
int RunShell(const std::string& cmd, std::string& output) {
  output.clear();
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
  return pclose(p);
}

class ForeignMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("/usr/bin/python3 -c 'import email' 2>/dev/null") != 0) GTEST_SKIP() << "no /usr/bin/python3";
    std::mt19937 rng(7);
    data_.resize(10000);
    for (auto& c : data_) c = static_cast<char>(rng() & 0xFF);
    test::WriteFile(dir_ / "data.bin", data_);
    test::WriteFile(dir_ / "notes.txt", notes_);
    std::string cmd = "/usr/bin/python3 '" + kScript + "' '" + dir_.Path() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  void Load(TmsMessage& m, const std::string& name) {
    TMemoryStream s;
    s.LoadFromFile(dir_ / name);
    m.LoadFromStream(s);
  }

  void ExpectAddresses(const TmsMessage& m) {
    EXPECT_EQ(m.Sender().Name(), "Ann Example");
    EXPECT_EQ(m.Sender().Address(), "ann@example.com");
    ASSERT_EQ(m.Recipients().Count(), 2);
    EXPECT_EQ(m.Recipients().Items(0).Address(), "bob@example.com");
    EXPECT_EQ(m.Recipients().Items(1).Address(), "carol@example.com");
  }

  test::TempDir dir_;
  std::string data_;
  const std::string notes_ = "Caf\xE9 cr\xE8me: " + std::string(100, '=') + "\nline two\t \n";
};

TEST_F(ForeignMessages, MixedWithBase64AndQuotedPrintableParts) {
  TmsMessage m;
  Load(m, "mixed.eml");
  ExpectAddresses(m);
  EXPECT_EQ(m.Subject(), "Caf\xE9 au lait");
  EXPECT_EQ(m.Body().Lines(), (std::vector<std::string>{"Hello from Python", "Second line"}));
  ASSERT_EQ(m.Attachments().Count(), 2);
  TmsAttItem& bin = m.Attachments().Items(0);
  EXPECT_EQ(bin.FileName(), "data.bin");
  EXPECT_EQ(bin.TransferEncoding(), kTransferBase64);
  EXPECT_TRUE(bin.Data().Data() == data_);
  TmsAttItem& txt = m.Attachments().Items(1);
  EXPECT_EQ(txt.FileName(), "notes.txt");
  EXPECT_EQ(txt.TransferEncoding(), kTransferQuotedPrintable);
  // Stored text comes back with CR LF line ends.
  EXPECT_EQ(txt.Data().Data(), "Caf\xE9 cr\xE8me: " + std::string(100, '=') + "\r\nline two\t \r\n");
}

TEST_F(ForeignMessages, AlternativeSingleAttachmentAndEncodedSubject) {
  TmsMessage alt, single, utf8;
  Load(alt, "alternative.eml");
  ExpectAddresses(alt);
  EXPECT_EQ(alt.Body().Lines(), (std::vector<std::string>{"Plain text"}));
  ASSERT_EQ(alt.Attachments().Count(), 1);
  EXPECT_EQ(alt.Attachments().Items(0).FileName(), "_alt.0");
  EXPECT_EQ(alt.Attachments().Items(0).ContentType(), "text/html");
  EXPECT_EQ(alt.Attachments().Items(0).Data().Data(), "<p>HTML</p>\n");  // the line end as stored

  Load(single, "single.eml");
  ExpectAddresses(single);
  EXPECT_EQ(single.Subject(), "Only a file");
  EXPECT_TRUE(single.Body().Empty());
  ASSERT_EQ(single.Attachments().Count(), 1);
  EXPECT_EQ(single.Attachments().Items(0).FileName(), "report.pdf");
  EXPECT_EQ(single.Attachments().Items(0).ContentType(), "application/pdf");
  EXPECT_TRUE(single.Attachments().Items(0).Data().Data() == data_);

  Load(utf8, "utf8subject.eml");
  EXPECT_EQ(utf8.Subject(),
            "Gr\xC3\xBC\xC3\x9F"
            "e");
  EXPECT_EQ(utf8.Body().Lines(), (std::vector<std::string>{"body"}));
}

// Every layout of the table is written by Python's email package; our
// decode command's JSON report and extracted files are then compared with
// Python's reading of the same message: the same files under the same names
// with the same bytes, the same body text, alternative body, subject, date,
// message id and recipients.
TEST(ForeignCases, DecodeCommandExtractsWhatPythonReads) {
  if (std::system("/usr/bin/python3 -c 'import email.policy' 2>/dev/null") != 0) GTEST_SKIP() << "no /usr/bin/python3";
  test::TempDir dir;
  std::string out;
  ASSERT_EQ(RunShell("/usr/bin/python3 '" + kCases + "' write '" + dir.Path() + "'", out), 0) << out;
  struct Case {
    const char* name;
    const char* subject;  // when not Python's reading
  } cases[] = {
      {"related_in_alternative", nullptr},                     // alternative[plain, related[html, 2 images]]
      {"related_first_in_mixed", nullptr},                     // mixed[related[html, 2 images], pdf]
      {"signed", nullptr},                                     // signed[mixed[text, pdf], signature]
      {"nested_mixed", nullptr},                               // mixed[text, mixed[7-bit text, bin], bin], CR LF
      {"digest", nullptr},                                     // two parts without a type: message/rfc822
      {"rfc2231", nullptr},                                    // filename*0*= continuations, filename*=, boundary*=
      {"rfc2047_name", nullptr},                               // filename="=?utf-8?b?...?="
      {"trailing_blank_boundaries", nullptr},                  // "--b \t " and "--b--  \t"
      {"bare_text_type", nullptr},                             // Content-Type: text
      {"broken_word_and_folded_to", "=?utf-8?B?SGVs bG8=?="},  // and a Latin-1 body
      {"utf8_subject_and_text_files", nullptr},                // QP and 7-bit text files ending in empty lines
  };
  std::istringstream listed(out);
  std::string line;
  int count = 0;
  while (std::getline(listed, line)) ++count;
  EXPECT_EQ(count, static_cast<int>(std::size(cases))) << "a case of the script is missing from the table";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string eml = dir / (std::string(c.name) + ".eml");
    const std::string files = dir / (std::string(c.name) + ".files");
    const std::string report = dir / (std::string(c.name) + ".json");
    ASSERT_EQ(mkdir(files.c_str(), 0755), 0);
    std::istringstream in;
    std::ostringstream json, err;
    ASSERT_EQ(RunDecodeCommand({"--json", "--extract", files, eml}, in, json, err), 0) << err.str();
    test::WriteFile(report, json.str());
    std::string cmd = "/usr/bin/python3 '" + kCases + "' check '" + eml + "' '" + report + "' '" + files + "'";
    if (c.subject) cmd += std::string(" '") + c.subject + "'";
    EXPECT_EQ(RunShell(cmd, out), 0) << out << json.str();
  }
}

}  // namespace
}  // namespace tw
