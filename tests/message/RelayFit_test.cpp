// Complete messages made fit for a relay: what comes out is 7-bit where the
// relay lacks 8BITMIME and SMTPUTF8, has no line over 998 octets, and reads
// (in Python's email package) as the text given; a text that needs nothing
// comes back untouched, and one that cannot be made fit is refused naming
// its line.
#include "message/RelayFit.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/Streams.h"
#include "message/BodySource.h"
#include "message/CompleteMessage.h"
#include "message/HeaderFields.h"
#include "support/Command.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using testing::HasSubstr;

const TRelayOffers kBare{false, false};

std::string Hex(const std::string& bytes) {
  static const char* const digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// What Python reads from the text.
std::string Read(const std::string& text) {
  test::TempDir dir;
  test::WriteFile(dir / "m.eml", text);
  const auto o =
      test::RunCommand({"/usr/bin/python3", std::string(TW_MESSAGE_TEST_DIR) + "/relay_fit_check.py", dir / "m.eml"});
  EXPECT_EQ(o.status, 0) << o.err;
  return o.out;
}

void ExpectSevenBitShortLines(const std::string& text) {
  size_t run = 0;
  for (char c : text) {
    EXPECT_LT(static_cast<unsigned char>(c), 128u) << "an 8-bit byte left";
    if (static_cast<unsigned char>(c) >= 128) return;
    run = c == '\n' ? 0 : run + 1;
    EXPECT_LE(run, 1000u);
    if (run > 1000) return;
  }
}

TEST(RelayFit, MadeSevenBitForARelayWithoutExtensions) {
  const std::string longLine(1400, 'L');
  const std::string euro = "\xe2\x82\xac";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> read;  // lines Python prints (decoded text has LF line ends)
  } cases[] = {
      {"mailutils' raw subject and 8-bit body",
       "From: root (Cron D\xc3\xa6mon)\nTo: Gr\xc3\xbc\xc3\x9f"
       "e <ann@example.org>\nSubject: Gr\xc3\xbc\xc3\x9f"
       "e " +
           euro + "\n\nK\xc3\xb6ln\n\n",
       {"Subject: Gr\xc3\xbc\xc3\x9f"
        "e " +
            euro,
        "To: Gr\xc3\xbc\xc3\x9f"
        "e <ann@example.org>",
        "PART text/plain " + Hex("K\xc3\xb6ln\n\n")}},
      {"a 1400-octet line in a plain message",
       "Subject: long\n\nfirst\n" + longLine + "\nlast\n",
       {"Subject: long", "PART text/plain " + Hex("first\n" + longLine + "\nlast\n")}},
      {"8-bit text part and a long line in an application part",
       "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\npreamble\n--b\n"
       "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n\ncaf\xe9\n--b\n"
       "Content-Type: application/json\n\n" +
           longLine + "\n--b--\n",
       {"PART text/plain " + Hex("caf\xe9"), "PART application/json " + Hex(longLine)}},
      {"an attached message with an 8-bit body",
       "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nsee\n--b\n"
       "Content-Type: message/rfc822\nContent-Transfer-Encoding: 8bit\n\nSubject: inner\n\nK\xc3\xb6ln\n--b--\n",
       {"PART text/plain " + Hex("see"), "PART text/plain " + Hex("K\xc3\xb6ln")}},
      {"8-bit file name",
       "MIME-Version: 1.0\nContent-Type: application/pdf; name=\"Gr\xc3\xbc\xc3\x9f"
       "e.pdf\"\n"
       "Content-Transfer-Encoding: base64\n\nJVBERg==\n",
       {"PART application/pdf " + Hex("%PDF")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TRelayFit fit = FitForRelay(c.text, kBare);
    ASSERT_TRUE(fit.changed);
    EXPECT_FALSE(fit.utf8Headers);
    ExpectSevenBitShortLines(fit.text);
    const std::string read = Read(fit.text);
    EXPECT_THAT(read, testing::Not(HasSubstr("DEFECT"))) << fit.text;
    for (const std::string& line : c.read) EXPECT_THAT(read, HasSubstr(line + "\n")) << fit.text;
  }
  // The file name goes as an RFC 2231 parameter, which Python reads back.
  const TRelayFit named = FitForRelay(cases[4].text, kBare);
  EXPECT_THAT(named.text, HasSubstr("name*=utf-8''Gr%C3%BC%C3%9Fe.pdf"));
}

// A comment's 8-bit text becomes an encoded word inside its parentheses;
// one the field leaves open keeps all its text (nothing taken for a
// closing parenthesis it lacks).
TEST(RelayFit, EightBitCommentsKeepAllTheirText) {
  const std::string name = "Cron D\xc3\xa6mon";
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "left open");
    const std::string text = "From: root (" + name + (closed ? ")" : "") + "\r\nSubject: s\r\n\r\nbody\r\n";
    const TRelayFit fit = FitForRelay(text, kBare);
    EXPECT_THAT(fit.text, HasSubstr("From: root (" + EncodeHeaderText(name, "") + (closed ? ")" : "") + "\r\n"))
        << fit.text;
  }
}

TEST(RelayFit, UntouchedWhereTheRelayTakesItOrNothingIsNeeded) {
  // A declared 8-bit body goes as it is to a relay with 8BITMIME; the raw
  // subject is encoded for every relay.
  const std::string eightBit =
      "Subject: caf\xc3\xa9\nMIME-Version: 1.0\nContent-Transfer-Encoding: 8bit\n\ncaf\xc3\xa9\n\n\n";
  for (const TRelayOffers offers : {TRelayOffers{true, true}, TRelayOffers{true, false}}) {
    const TRelayFit fit = FitForRelay(eightBit, offers);
    ASSERT_TRUE(fit.changed);
    EXPECT_FALSE(fit.utf8Headers);
    EXPECT_EQ(fit.text,
              "Subject: =?utf-8?B?Y2Fmw6k=?=\r\nMIME-Version: 1.0\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
              "caf\xc3\xa9\r\n\r\n\r\n");
  }
  const std::string body = "MIME-Version: 1.0\nContent-Transfer-Encoding: 8bit\n\ncaf\xc3\xa9\n";
  EXPECT_FALSE(FitForRelay(body, TRelayOffers{true, false}).changed);
  // Undeclared 8-bit bytes are re-encoded even for a relay with 8BITMIME.
  EXPECT_TRUE(FitForRelay("Subject: x\n\ncaf\xc3\xa9\n", TRelayOffers{true, true}).changed);
  // An address beyond ASCII stays raw for a relay with SMTPUTF8 (and is
  // announced so).
  const TRelayFit eai = FitForRelay("To: j\xc3\xb6rg@example.org\n\nbody\n", TRelayOffers{true, true});
  EXPECT_FALSE(eai.changed);
  EXPECT_TRUE(eai.utf8Headers);
  // 7-bit text in short lines is never touched, whatever the relay.
  EXPECT_FALSE(FitForRelay("Subject: hi\n\nbody\n\n\n", kBare).changed);
}

TEST(RelayFit, RefusedNamingTheLine) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"Subject: ok\nX-Token: " + std::string(1200, 't') + "\n\nbody\n",
       "Line 2 of the message is a header line longer than 998 octets that cannot be folded"},
      {"To: J\xc3\xb6rg <j\xc3\xb6rg@example.org>\n\nbody\n",
       "Line 1 of the message holds an address beyond ASCII, which the relay (no SMTPUTF8) cannot take"},
      {"Content-Type: multipart/mixed; boundary=b\n\n" + std::string(1000, 'p') + "\n--b\n\nx\n--b--\n",
       "Line 3 of the message is longer than 998 octets outside every part"},
      {"Content-Transfer-Encoding: x-uuencode\n\n" + std::string(1000, 'u') + "\n",
       "Line 3 of the message is longer than 998 octets and its part (x-uuencode) cannot be re-encoded"},
  };
  for (const Case& c : cases) {
    try {
      FitForRelay(c.text, kBare);
      ADD_FAILURE() << "made fit: " << c.error;
    } catch (const EMessageUnfit& e) {
      EXPECT_EQ(e.Message(), c.error);
    }
  }
}

// What a complete message is written as for a relay: its bytes, whether it
// keeps raw 8-bit header text, or why it is refused.
struct Written {
  std::string bytes;
  bool utf8 = false;
  std::string refused;
  bool operator==(const Written&) const = default;
};
void PrintTo(const Written& w, std::ostream* os) {
  *os << testing::PrintToString(w.bytes) << (w.utf8 ? " (raw 8-bit header text)" : "") << " " << w.refused;
}

Written Save(TmsCompleteMessage& m, const TRelayOffers& offers) {
  m.SetRelayOffers(offers);
  TMemoryStream out;
  try {
    m.SaveToStream(out);
  } catch (const EMessageUnfit& e) {
    return {"", false, e.Message()};
  }
  return {out.Data(), m.Utf8Headers(), ""};
}

// The streamed fitting handed the text in blocks of `block` bytes.
Written Streamed(const std::string& text, const TRelayOffers& offers, size_t block) {
  const TTextBlocks blocks = [&](const std::function<void(std::string_view)>& take) {
    for (size_t at = 0; at < text.size(); at += block) take(std::string_view(text).substr(at, block));
  };
  try {
    const auto fit = TStreamedFit::Plan(blocks, offers);
    if (!fit) return {"", false, "past the streamed fitting's limits"};
    TMemoryStream out;
    fit->Write(blocks, out);
    return {out.Data(), fit->Utf8Headers(), ""};
  } catch (const EMessageUnfit& e) {
    return {"", false, e.Message()};
  }
}

std::string MultipartAround(const std::string& boundary, const std::string& parts) {
  return "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n" + parts;
}

// The text fitted in two readings (in blocks of any size, and from its file
// as the mailer keeps it) is written byte for byte as the whole-text
// fitting writes it, or refused with the same line, for every relay.
TEST(RelayFit, StreamedFromTheFileAsTheWholeTextIsFitted) {
  const std::string hi = "Gr\xc3\xbc\xc3\x9f";  // valid UTF-8
  const std::string latin = "caf\xe9";          // not
  const std::string l998(998, 'x'), l999(999, 'y');
  // Puts `line` across the 64 KiB block edge of the file: text before it
  // fills the first block but 3 bytes.
  auto acrossBlock = [](const std::string& head, const std::string& line, const std::string& rest) {
    std::string filler;
    while (head.size() + filler.size() + 80 < 65536 - 3) filler += std::string(77, 'f') + "\r\n";
    filler += std::string(65536 - 3 - head.size() - filler.size() - 2, 'g') + "\r\n";
    return head + filler + line + rest;
  };
  const std::string cases[] = {
      // Line breaks of every kind, and a lone CR at the end.
      "Subject: x\r\nX: y\n\rbody " + hi + "\rline\n\r\nlast\r",
      "Subject: x\n\n" + hi + "\n",
      // No final line break; an empty body; a header alone.
      "Subject: x\r\n\r\n" + latin,
      "Subject: " + hi + "\r\n",
      "Subject: " + hi,
      "Subject: " + hi + "\r\n\r\n",
      // A body without an empty line before it, whose part needs new fields.
      "Subject: x\r\nnot a field " + hi + "\r\n",
      // 8-bit header text: display names, comments, file names, long lines.
      "From: \"J\xc3\xb6rg M\" <j@example.org> (Gr\xc3\xbc\xc3\x9f)\r\nTo: a@b, " + hi +
          " <c@d>\r\nContent-Type: text/plain; name=\"" + hi + ".txt\"\r\n\r\nok\r\n",
      "Subject: " + std::string(600, 'a') + " " + std::string(600, 'b') + "\r\nX-Long: " + l999 + "\r\n\r\nbody\r\n",
      "To: j\xc3\xb6rg@example.org\r\nSubject: eai " + hi + "\r\n\r\nbody\r\n",
      // Lines of exactly 998 and 999 octets, in parts of every encoding.
      "Subject: x\r\n\r\n" + l998 + "\r\n" + l998 + "\r\n",
      "Subject: x\r\n\r\n" + l998 + "\r\n" + l999 + "\r\n",
      "Subject: x\r\nContent-Type: image/png\r\n\r\n" + l999 + "\r\n",
      "Subject: x\r\nContent-Transfer-Encoding: base64\r\n\r\n" + std::string(1200, 'Q') + " \r\nQUJD\r\n",
      "Subject: x\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + std::string(300, 'a') + "=0D=0A" +
          std::string(700, 'b') + "=\r\nsoft  \r\n=E9t=C3=A9 \r\n\r\n",
      "Subject: x\r\nContent-Transfer-Encoding: x-unknown\r\n\r\nok\r\n" + l999 + "\r\n",
      // Declared 8-bit, binary, and undeclared.
      "Subject: x\r\nContent-Transfer-Encoding: 8bit\r\nContent-Type: text/plain\r\n\r\n" + latin + "\r\n",
      "Subject: x\r\nContent-Transfer-Encoding: binary\r\nContent-Type: application/x\r\n\r\n",
      "Subject: x\r\nContent-Transfer-Encoding: binary\r\nContent-Type: application/x\r\n\r\n\x80\x81\r\n\r\n",
      // Nested multiparts, preamble and epilogue, base64 of exactly 57 bytes.
      MultipartAround("out",
                      "preamble\r\n--out\r\nContent-Type: multipart/alternative; boundary=in\r\n\r\n--in\r\n"
                      "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
                          hi + "\r\n--in\r\nContent-Type: text/html\r\n\r\n<p>" + latin +
                          "</p>\r\n--in--\r\ninner epilogue\r\n--out\r\nContent-Type: application/x\r\n\r\n" +
                          std::string(55, '\xee') + "\r\n--out--\r\nepilogue\r\n"),
      // A part that the outer boundary ends before its inner one closes.
      MultipartAround("out", "--out\r\nContent-Type: multipart/mixed; boundary=in\r\n\r\n--in\r\n\r\n" + hi +
                                 "\r\n--out\r\n\r\n" + latin + "\r\n--out--"),
      // Unfit outside every part.
      MultipartAround("b", "preamble " + hi + "\r\n--b\r\n\r\nx\r\n--b--\r\n"),
      MultipartAround("b", "--b\r\n\r\n" + hi + "\r\n--b--\r\n" + l999 + "\r\n"),
      // An attached message, 8bit, with 8-bit headers and body; and one the
      // delimiter ends at once.
      MultipartAround("b", "--b\r\nContent-Type: message/rfc822\r\nContent-Transfer-Encoding: 8bit\r\n\r\nSubject: " +
                               hi + "\r\n\r\n" + hi + "\r\n--b\r\nContent-Type: message/rfc822\r\n--b--\r\n"),
      // Boundaries and 8-bit lines across the file's block edge.
      acrossBlock(MultipartAround("edge", "--edge\r\nContent-Type: text/plain\r\n\r\n"), "--edge\r\n",
                  "Content-Type: application/x\r\n\r\n\xff\xfe\r\n--edge--\r\n"),
      acrossBlock("Subject: x\r\n\r\n", hi + hi + "\r\n", l999 + "\r\nend"),
      acrossBlock("Subject: x\r\n\r\n", "a\r", "\nb\r\n" + hi),
  };
  const TRelayOffers offerSets[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  test::TempDir dir;
  const std::string path = dir / "text.eml";
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 120));
    test::WriteFile(path, text);
    for (const TRelayOffers& offers : offerSets) {
      SCOPED_TRACE(std::to_string(offers.eightBitMime) + std::to_string(offers.smtpUtf8));
      TmsCompleteMessage held;
      held.Text = text;
      const Written whole = Save(held, offers);
      TmsCompleteMessage filed;
      filed.File = std::make_shared<TBodyFile>(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path);
      filed.FileNeedsFit = true;
      EXPECT_EQ(Save(filed, offers), whole);
      for (size_t block : {1, 7, 4096}) EXPECT_EQ(Streamed(text, offers, block), whole) << "blocks of " << block;
    }
  }
}

// Past the streamed fitting's limits (a header block too large to hold, too
// many parts to note) the plan is refused, and the message read from its
// file is fitted whole: the same bytes all the same.
TEST(RelayFit, PastTheStreamedLimitsTheFileIsFittedWhole) {
  std::string hugeHeader = "Subject: big\r\nX-Many: start\r\n";
  while (hugeHeader.size() <= TStreamedFit::kMaxHeaderBytes) hugeHeader += " " + std::string(70, 'h') + "\r\n";
  hugeHeader += "\r\nGr\xc3\xbc\xc3\x9f\r\n";
  std::string manyParts = MultipartAround("b", "");
  for (size_t i = 0; i <= TStreamedFit::kMaxParts; ++i) manyParts += "--b\r\n\r\n\xe9\r\n";
  manyParts += "--b--\r\n";
  test::TempDir dir;
  for (const std::string* text : {&hugeHeader, &manyParts}) {
    EXPECT_EQ(Streamed(*text, kBare, 65536).refused, "past the streamed fitting's limits");
    const std::string path = dir / "text.eml";
    test::WriteFile(path, *text);
    TmsCompleteMessage held, filed;
    held.Text = *text;
    filed.File = std::make_shared<TBodyFile>(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path);
    filed.FileNeedsFit = true;
    const Written whole = Save(held, kBare);
    EXPECT_TRUE(whole.refused.empty()) << whole.refused;
    EXPECT_EQ(Save(filed, kBare), whole);
  }
}

// A quoted-printable line too long for the relay is decoded whole before it
// is encoded anew: nothing past its first 255 characters, nor past an
// escaped line break, is lost.
TEST(RelayFit, LongQuotedPrintableLineKeepsAllItsText) {
  const std::string text =
      "Subject: x\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
      std::string(600, 'a') + "=0D=0A" + std::string(600, 'b') + "=E9\r\nend\r\n";
  const TRelayFit fit = FitForRelay(text, kBare);
  ASSERT_TRUE(fit.changed);
  // The escaped CR LF is a line break of the text, as Python reads it.
  EXPECT_THAT(Read(fit.text), HasSubstr(Hex(std::string(600, 'a') + "\n" + std::string(600, 'b') + "\xe9\nend\n")));
}

}  // namespace
}  // namespace tw
