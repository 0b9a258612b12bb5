// Messages written by another program (Python's email package).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "base/Streams.h"
#include "decoder/MimeDecoder.h"
#include "message/Message.h"
#include "support/TempDir.h"

namespace tw {
namespace {

// The script lies beside this file.
const std::string kScript = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) + "/make_messages.py";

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
  EXPECT_EQ(utf8.Subject(), "Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(utf8.Body().Lines(), (std::vector<std::string>{"body"}));
}

}  // namespace
}  // namespace tw
