// The text a message sends: its body read from a file in blocks gives the
// bytes its lines give, the composed text (held or measured) is what the
// message writes, and a part that changes between the measure and the
// sending is caught before the end of the data.
#include "message/ComposedText.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/StringList.h"
#include "message/BodySource.h"
#include "message/CompleteMessage.h"
#include "message/MessageFixture.h"

namespace tw {
namespace {

class ComposedTextTest : public test::MessageFixture {
 protected:
  void Fill(TmsMessage& m) {
    m.Sender().SetAddress("ann@example.org");
    m.Recipients().Add("bob@example.org", "Bob");
    m.SetSubject("Figures");
  }
  std::shared_ptr<TBodyFile> BodyFile(const std::string& name, const std::string& data) {
    const std::string path = MakeFile(name, data);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd);
    return std::make_shared<TBodyFile>(std::move(fd), path);
  }
  static bool AnyHigh(const std::string& s) {
    for (unsigned char c : s)
      if (c > 127) return true;
    return false;
  }
};

TEST_F(ComposedTextTest, BodyFileGivesTheTextItsLinesGive) {
  // Line breaks across the 64 KiB read blocks, lone CRs, NULs, 8-bit and
  // long lines (quoted-printable), no final break, and no body at all, in
  // each layout the body takes part in.
  std::string acrossBlocks(65535, 'x');
  acrossBlocks += "\r\n.dot line\r" + std::string(70000, 'y') + "\nend";
  const std::vector<std::string> bodies = {
      "one\ntwo\r\n\r\nthree\rfour\n",
      acrossBlocks,
      std::string("nul\0inside\n", 11),
      "K\xc3\xb6ln, " + std::string(300, 'z') + "\n",
      "",
  };
  const std::string part = MakeFile("part.txt", "attached\n");
  struct Layout {
    const char* name;
    bool attachment;
    TMsgEncoding encoding;
  } layouts[] = {{"plain", false, meMIME}, {"multipart", true, meMIME}, {"uu", true, meUU}};
  for (const Layout& layout : layouts) {
    for (size_t i = 0; i < bodies.size(); ++i) {
      SCOPED_TRACE(std::string(layout.name) + " body " + std::to_string(i));
      TmsMessage m;
      Fill(m);
      m.SetEncoding(layout.encoding);
      if (layout.attachment) m.Attachments().AddFile(part);
      m.Body().Lines() = SplitByteLines(bodies[i]);
      const std::string fromLines = Encode(m);
      // The same message (so the same boundaries) with its body in a file.
      m.Body().Clear();
      m.SetBodySource(BodyFile("body" + std::to_string(i), bodies[i]));
      EXPECT_EQ(m.BodyEmpty(), bodies[i].empty());
      EXPECT_EQ(Encode(m), fromLines);
    }
  }
}

TEST_F(ComposedTextTest, HeldOrMeasuredItIsWhatTheMessageWrites) {
  std::string binary(size_t{300} * 1024, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool held;
    bool high;
  } cases[] = {
      {"small", {{"note.txt", "a note\n"}}, true, false},
      {"small 8-bit part", {{"inner.eml", "Subject: x\r\n\r\nK\xc3\xb6ln\r\n"}}, true, true},
      {"large base64 part", {{"data.pdf", binary}, {"note.txt", "a note"}}, false, false},
      {"large 8-bit text",
       {{"big.txt", std::string(size_t{200} * 1024, 'a') + "\xe9\n" + std::string(size_t{100} * 1024, 'b')}},
       false,
       false},
      {"large with an 8-bit part",
       {{"data.pdf", binary}, {"inner.eml", "Subject: x\r\n\r\n\xc3\xb6\r\n"}},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TmsMessage m;
    Fill(m);
    m.Body().Add("See the attachments.");
    for (const auto& [name, data] : c.files) m.Attachments().AddFile(MakeFile(name, data));
    const TComposedText text = TComposedText::Compose(m);
    TMemoryStream out;
    text.WriteTo(m, out);
    EXPECT_EQ(out.Data(), Encode(m));
    EXPECT_EQ(text.Held(), c.held);
    EXPECT_EQ(text.Size(), static_cast<int64_t>(out.Data().size()));
    EXPECT_EQ(text.HighBytes(), c.high);
    EXPECT_EQ(text.HighBytes(), AnyHigh(out.Data()));
    EXPECT_EQ(text.EndsWithLineBreak(), out.Data().ends_with("\r\n"));
  }
}

TEST_F(ComposedTextTest, MeasuredBase64LengthIsTheWrittenOneAtEveryRemainder) {
  // A part too long to hold is measured by its length, not encoded: at every
  // remainder of the 57-byte lines and of the 3-byte groups.
  for (size_t n = 300000; n < 300000 + 3 * 57; ++n) {
    TmsMessage m;
    Fill(m);
    m.Attachments().AddFile(MakeFile("data.pdf", std::string(n, 'x')));
    const TComposedText text = TComposedText::Compose(m);
    ASSERT_FALSE(text.Held());
    TMemoryStream out;
    text.WriteTo(m, out);
    ASSERT_EQ(text.Size(), static_cast<int64_t>(out.Data().size())) << n;
    EXPECT_EQ(text.EndsWithLineBreak(), out.Data().ends_with("\r\n"));
  }
}

TEST_F(ComposedTextTest, PartChangedAfterTheMeasureIsCaughtBeforeTheEnd) {
  const std::string path = MakeFile("data.pdf", std::string(size_t{400} * 1024, 'q'));
  const std::string data2 = std::string(size_t{400} * 1024, 'q') + "more";
  TmsMessage m;
  Fill(m);
  m.Attachments().AddFile(path);
  const TComposedText text = TComposedText::Compose(m);
  ASSERT_FALSE(text.Held());
  test::WriteFile(path, data2);
  TMemoryStream out;
  try {
    text.WriteTo(m, out);
    ADD_FAILURE() << "no error";
  } catch (const EMessageError& e) {
    EXPECT_NE(e.Message().find("The message changed while it was sent"), std::string::npos) << e.Message();
  }
}

TEST_F(ComposedTextTest, SuitsEveryRelayUnlessItLacksWhatTheBytesRelyOn) {
  const std::string eightBit = MakeFile("inner.eml", "Subject: x\r\n\r\nK\xc3\xb6ln\r\n");
  struct Case {
    const char* name;
    bool eightBitPart;
    const char* completeText;  // a complete message instead of a composed one
    TRelayOffers madeFor;
    std::vector<std::pair<TRelayOffers, bool>> suits;
  } cases[] = {
      {"7-bit", false, nullptr, {true, true}, {{{false, false}, true}, {{true, true}, true}}},
      {"8-bit part", true, nullptr, {true, true}, {{{false, true}, false}, {{true, false}, true}}},
      {"8-bit part made for a 7-bit relay",
       true,
       nullptr,
       {false, false},
       {{{false, false}, true}, {{true, true}, true}}},
      {"raw UTF-8 address",
       false,
       "From: <j\xc3\xb6rg@example.org>\r\nSubject: x\r\n\r\nhi\r\n",
       {true, true},
       {{{true, false}, false}, {{true, true}, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TmsCompleteMessage complete;
    TmsMessage composed;
    TmsMessage& m = c.completeText ? complete : composed;
    Fill(m);
    if (c.completeText) complete.Text = c.completeText;
    if (c.eightBitPart) m.Attachments().AddFile(eightBit);
    m.SetRelayOffers(c.madeFor);
    const TComposedText text = TComposedText::Compose(m);
    for (const auto& [offers, want] : c.suits)
      EXPECT_EQ(text.Suits(offers), want) << offers.eightBitMime << offers.smtpUtf8;
  }
}

TEST(MeasureStream, CountsKeepsAndNotesByteOver127WhereverItIsWritten) {
  // At every place of the eight-byte steps and of the tail, in one write or
  // after a 7-bit one; a stream emptied again starts afresh.
  for (size_t at = 0; at < 19; ++at) {
    std::string text(19, 'a');
    text[at] = static_cast<char>(0x80 + at);
    TMeasureStream s(16);
    s.WriteString("7-bit text\r\n");
    EXPECT_FALSE(s.HighBytes());
    EXPECT_TRUE(s.EndsWithLineBreak());
    s.WriteString(text);
    EXPECT_TRUE(s.HighBytes()) << at;
    EXPECT_FALSE(s.EndsWithLineBreak());
    EXPECT_EQ(s.Size(), static_cast<int64_t>(12 + text.size()));
    EXPECT_EQ(s.Kept(), ("7-bit text\r\n" + text).substr(0, 16));
    s.SetPosition(0);
    s.SetSize(0);
    EXPECT_FALSE(s.HighBytes());
    s.WriteString(std::string(at, '\x7f'));
    s.WriteString("\r");
    s.WriteString("\n");
    EXPECT_FALSE(s.HighBytes()) << at;
    EXPECT_TRUE(s.EndsWithLineBreak());
    EXPECT_EQ(s.Size(), static_cast<int64_t>(at + 2));
  }
}

}  // namespace
}  // namespace tw
