// What our encoder writes, the decoder reads back.
#include <gtest/gtest.h>

#include <random>

#include "base/Streams.h"
#include "decoder/MimeDecoder.h"
#include "message/Message.h"

namespace tw {
namespace {

// Fills a string with bytes that repeat on every run, since mt19937 yields one fixed sequence per
// seed. Keeping the low 8 bits of a draw lets zero bytes, CR, LF and values above 127 turn up in
// the data.
std::string Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// The default of -1 leaves the item's transfer encoding as constructed; values from 0 up are set
// explicitly. The message takes ownership of the item.
void Attach(TmsMessage& m, const std::string& name, const std::string& data, int encoding = -1) {
  auto item = std::make_unique<TmsAttItem>();
  item->SetFileName(name);
  if (encoding >= 0) item->SetTransferEncoding(static_cast<uint8_t>(encoding));
  item->Data().Data() = data;
  m.Attachments().AddItem(std::move(item));
}

// Sets the headers that the test later checks against literals, so a change here needs the same
// change there. Two display names contain a dot, which a mail header allows in a name only inside
// quotes. The BCC entry is there to be missing after the round trip.
void Fill(TmsMessage& m) {
  m.Sender().SetName("Ann B. Example");
  m.Sender().SetAddress("ann@example.com");
  m.Recipients().Add("bob@example.com", "Bob");
  m.Recipients().Add("carol@example.com", "Carol Jr.");
  m.CC().Add("dave@example.com", "Dave");
  m.BCC().Add("hidden@example.com", "Hidden");
  m.SetSubject("Quarterly figures");
  m.SetPriority(ptHigh);
}

struct Layout {
  const char* name;
  std::function<void(TmsMessage&)> build;
};

std::string Rewritten(TmsMessage& m) {
  TMemoryStream out;
  m.SaveToStream(out);
  return out.Data();
}

const std::string kText = "first line\r\n\r\nthird line, after an empty one\r\n";

const Layout kLayouts[] = {
    {"plain",
     [](TmsMessage& m) {
       m.Body().Add("Hello,");
       m.Body().Add("");
       // The leading dot must come back as exactly one dot.
       m.Body().Add(".profile stays");
     }},
    {"iso long lines",
     [](TmsMessage& m) {
       m.SetCharSet(csISO8859);
       // One line of 7 + 300 + 5 = 312 characters with a byte above 127, an equals sign and a
       // trailing blank, all of which must survive any escaping and folding.
       m.Body().Add("Caf\xE9 = " + std::string(300, 'x') + " end ");
       m.Body().Add("\tsecond");
     }},
    {"html",
     [](TmsMessage& m) {
       // Switching this off also makes the test compare the content type at its end.
       m.SetDetermineContentType(false);
       m.SetContentType("text/html");
       m.Body().Add("<html><body><p>Hi=there</p></body></html>");
     }},
    {"rtf",
     [](TmsMessage& m) {
       m.SetDetermineContentType(false);
       m.SetContentType("text/rtf");
       m.Body().Add("{\\rtf1 Hello}");
     }},
    {"single attachment", [](TmsMessage& m) { Attach(m, "data.bin", Random(1000, 1)); }},
    {"mixed",
     [](TmsMessage& m) {
       m.Body().Add("See the files.");
       Attach(m, "report.pdf", Random(5000, 2));
       Attach(m, "notes.txt", kText);
       // 171 bytes are three runs of 57, and 57 bytes make exactly 76 base64 characters: full
       // lines with no padding.
       Attach(m, "exact.bin", Random(size_t{57} * 3, 3));
     }},
    {"text attachments ending in empty lines",
     [](TmsMessage& m) {
       m.Body().Add("Logs attached.");
       // The body ends in an empty line right before the next part, where it could be taken for
       // part of the boundary.
       m.Body().Add("");
       // 7 bit with a line longer than 255 characters, then a part after it.
       Attach(m, "run.log", "start\r\n" + std::string(300, 'L') + "\r\n\r\n\r\n", kTransfer7Bit);
       Attach(m, "notes.txt", "last part\r\n\r\n");
     }},
    {"alternative",
     [](TmsMessage& m) {
       m.Body().Add("plain version");
       Attach(m, "_alt.0", "<p>html version</p>\r\n");
     }},
    {"nested alternative",
     [](TmsMessage& m) {
       m.Body().Add("plain version");
       Attach(m, "_alt.0", "<p>html version</p>\r\n");
       Attach(m, "report.pdf", Random(700, 4));
     }},
    {"uu",
     [](TmsMessage& m) {
       m.SetEncoding(meUU);
       m.Body().Add("Two files follow.");
       // 90 bytes fill two uuencoded lines of 45 exactly; the 10 bytes of the next file give one
       // short line whose last group of three is incomplete.
       Attach(m, "a.bin", Random(size_t{45} * 2, 5));
       Attach(m, "b.bin", Random(10, 6));
     }},
};

// Builds each layout on top of the common headers, writes it to text, loads that text into a fresh
// message and compares the two. A failed ASSERT leaves the whole test, so later layouts are then
// not run.
TEST(RoundTrip, EveryLayoutDecodesToWhatWentIn) {
  for (const auto& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    TmsMessage sent;
    Fill(sent);
    layout.build(sent);
    std::string text = Rewritten(sent);

    TmsMessage got;
    TMemoryStream in(text);
    got.LoadFromStream(in);

    EXPECT_EQ(got.Sender().Address(), "ann@example.com");
    EXPECT_EQ(got.Sender().Name(), "Ann B. Example");
    // Must hold before Items(1) is read below.
    ASSERT_EQ(got.Recipients().Count(), 2);
    EXPECT_EQ(got.Recipients().Items(1).Address(), "carol@example.com");
    EXPECT_EQ(got.Recipients().Items(1).Name(), "Carol Jr.");
    ASSERT_EQ(got.CC().Count(), 1);
    EXPECT_EQ(got.BCC().Count(), 0);
    EXPECT_EQ(got.Subject(), "Quarterly figures");
    EXPECT_EQ(got.Priority(), ptHigh);
    EXPECT_EQ(got.Encoding(), sent.Encoding());
    // The sent message is read after it was saved, so this compares with its state after writing,
    // not with literals.
    EXPECT_EQ(got.Body().Lines(), sent.Body().Lines());
    ASSERT_EQ(got.Attachments().Count(), sent.Attachments().Count()) << text.substr(0, 2000);
    for (int i = 0; i < sent.Attachments().Count(); ++i) {
      const TmsAttItem& att = sent.Attachments().Items(i);
      EXPECT_EQ(got.Attachments().Items(i).ShownFileName(), att.ShownFileName());
      // Byte for byte: the writer puts only the boundary's own line break
      // after a part, and the decoder takes only that one away.
      EXPECT_TRUE(got.Attachments().Items(i).Data().Data() == att.Data().Data()) << att.FileName();
    }
    if (!sent.DetermineContentType()) {
      EXPECT_EQ(got.ContentType(), sent.ContentType());
    }
  }
}

}  // namespace
}  // namespace tw
