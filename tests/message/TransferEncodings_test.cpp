/*
 * Checks base64, quoted-printable and header encoded words against fixed examples and against
 * seeded random bytes that must survive a round trip. The helpers QPEncode and QPDecode hide that
 * TQuotedPrintable takes a stream and a line list in one constructor, the stream being the source
 * when encoding and the target when decoding. Lines pass between the two without their CR LF, so
 * the tests add or expect it where a whole text is compared. The random data comes from fixed
 * seeds, so a failing case repeats on the next run.
 */
#include "message/TransferEncodings.h"

#include <gtest/gtest.h>

#include <random>

#include "base/Streams.h"
#include "base/StringList.h"

namespace tw {
namespace {

std::vector<std::string> QPEncode(const std::string& text) {
  TMemoryStream in(text);
  TStringList lines;
  TQuotedPrintable(in, lines).EncodeToLines();
  return lines.Lines();
}

std::string QPDecode(const std::vector<std::string>& lines) {
  TStringList list;
  for (const auto& l : lines) list.Add(l);
  TMemoryStream out;
  TQuotedPrintable(out, list).DecodeToStream();
  return out.Data();
}

// Takes the low byte of each draw, so NUL, CR and LF can turn up as well; the same n and seed give
// the same bytes.
std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

TEST(Base64, KnownVectorsBothWays) {
  // The last plain text is given with its length because a NUL would end the literal. Its bits 00
  // FF FE split into 0, 15, 63, 62, which are A, P, / and +, so both non-alphanumeric digits are
  // covered.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xFF\xFE", 3), "AP/+"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(EncodeBase64(plain), coded) << coded;
    EXPECT_EQ(DecodeBase64(coded), plain) << coded;
  }
}

TEST(Base64, InvalidCharactersRaise) {
  // Blanks and line breaks are refused too, so a caller has to split a text into lines before
  // decoding. The last one uses - and _, which belong to the URL alphabet.
  for (std::string bad : {"Zm9v Zg==", "Zm9v\r\n", "Zm*v", "Zm9v-_=="}) {
    try {
      DecodeBase64(bad);
      ADD_FAILURE() << bad;
    } catch (const EInOutError& e) {
      EXPECT_STREQ(e.what(), "Invalid Character");
      EXPECT_STREQ(e.ClassName(), "EInOutError");
    }
  }
}

// Missing padding is tolerated and whole bytes are kept: "Zm8" carries 18 bits, giving two bytes,
// while the 6 bits of "Z" make none.
TEST(Base64, IncompleteGroupsAndPaddingOnly) {
  EXPECT_EQ(DecodeBase64("Zm8"), "fo");
  EXPECT_EQ(DecodeBase64("Zm9vYg"), "foob");
  EXPECT_EQ(DecodeBase64("Z"), "");
  EXPECT_EQ(DecodeBase64("===="), "");
  EXPECT_EQ(DecodeBase64("=="), "");
}

TEST(Base64, LinesOf76WithFinalShortOrEmptyLine) {
  std::string out;
  // The return value is the number of input bytes used. 57 bytes make 57 / 3 * 4 = 76 characters,
  // and as nothing is left over, the final call adds an empty line: 76 + 2 + 2.
  EXPECT_EQ(EncodeBase64Lines(Bytes(57, 1), out, true), 57u);
  ASSERT_EQ(out.size(), 76u + 2 + 2);
  EXPECT_EQ(out.substr(76), "\r\n\r\n");

  out.clear();
  EncodeBase64Lines("", out, true);
  EXPECT_EQ(out, "\r\n");

  out.clear();
  // Without the final flag whole lines alone are written: 57 of the 100 bytes go out as 76
  // characters and CR LF, and the other 43 stay for the caller to hand in again.
  EXPECT_EQ(EncodeBase64Lines(Bytes(100, 2), out, false), 57u);
  EXPECT_EQ(out.size(), 78u);
}

TEST(Base64, RandomBytesRoundTripThroughLines) {
  for (size_t n : {0u, 1u, 2u, 56u, 57u, 58u, 114u, 1000u, 65536u}) {
    std::string data = Bytes(n, static_cast<uint32_t>(n) + 7);
    std::string text;
    // Fed in two pieces, as a streaming writer does.
    size_t used = EncodeBase64Lines(std::string_view(data).substr(0, n / 2), text, false);
    // Starts at `used`, not at n / 2, to pick up the bytes the first call left. For n = 1000 that
    // call gets 500 bytes, uses 8 * 57 = 456, and this one goes on from 456.
    EncodeBase64Lines(std::string_view(data).substr(used), text, true);
    std::string back;
    for (const auto& line : SplitLines(text)) {
      EXPECT_LE(line.size(), 76u);
      // Encoding the decoded line again must give the same line, which shows that each line stands
      // alone with whole groups and correct padding.
      EXPECT_EQ(line, EncodeBase64(DecodeBase64(line)));
      back += DecodeBase64(line);
    }
    EXPECT_EQ(back, data) << n;
  }
}

// Column 76 is kept for the soft break's "=", so 76 letters already need two lines. After 74
// letters an "=3D" would end at column 77 and moves whole to the next line. Blanks and tabs are
// escaped just at a line's end.
TEST(QuotedPrintableEncode, LineBreakingAndEscapes) {
  const std::string a75(75, 'a'), a76(76, 'a');
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"", {}},
      {a75, {a75}},
      {a76, {a75 + "=", "a"}},
      {std::string(160, 'b'), {std::string(75, 'b') + "=", std::string(75, 'b') + "=", "bbbbbbbbbb"}},
      // An escape is never split by a soft break.
      {std::string(74, 'c') + "=", {std::string(74, 'c') + "=", "=3D"}},
      {"a\tb=c\xE9"
       "d\x7F",
       {"a\tb=3Dc=E9d=7F"}},
      // CR LF, lone LF and lone CR are each one line break; a final one adds no line.
      {"ends in LF\n", {"ends in LF"}},
      {"ends in CR LF\r\n", {"ends in CR LF"}},
      {"one\n\ntwo", {"one", "", "two"}},
      {"one\r\n\r\ntwo\n\n", {"one", "", "two", ""}},
      {"one\n\rtwo\r\rthree", {"one", "", "two", "", "three"}},
      {"inner blank stays", {"inner blank stays"}},
      {"trailing blank \nand tab\t", {"trailing blank=20", "and tab=09"}},
      {std::string("nul\0kept", 8), {"nul=00kept"}},
  };
  for (const auto& c : cases) EXPECT_EQ(QPEncode(c.in), c.out) << c.in;
}

TEST(QuotedPrintableEncode, AnyLineLengthAndAnyBytesStayWithin76) {
  // One line far beyond the old paragraph buffer, and every byte value.
  std::string text(100000, 'p');
  for (int i = 0; i < 256; ++i) text += static_cast<char>(i);
  text += std::string(300, ' ') + "x";
  const std::vector<std::string> lines = QPEncode(text);
  for (const auto& l : lines) EXPECT_LE(l.size(), 76u) << l;
  // 100,000 letters at 75 a line need 1,334 lines, so a lower count would mean that text was
  // dropped.
  EXPECT_GT(lines.size(), 1300u);
  // Decoding gives the bytes back; the lone LF (10) and lone CR (13) among
  // them are line breaks and come back as CR LF.
  text.erase(0, 90000);
  std::string expected;
  // LF and CR can be replaced one by one since bytes 11 and 12 stand between them; side by side as
  // CR LF they would count as a single break.
  for (char c : text) expected += c == '\n' || c == '\r' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(QPDecode(QPEncode(text)), expected + "\r\n");  // the decoder ends the last line
}

TEST(QuotedPrintableEncode, StreamAndSinkFormsMatchTheList) {
  std::string text;
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    std::string line(rng() % 200, 'x');
    // The literal has exactly 8 characters, so the index never reaches its closing NUL. The blank
    // is in it twice, which makes lines ending in a blank more frequent.
    for (auto& c : line) c = "ab =\t\xE9 z"[rng() % 8];
    text += line + "\r\n";
  }
  std::vector<std::string> lines = QPEncode(text);
  std::string joined;
  for (const auto& l : lines) joined += l + "\r\n";

  TMemoryStream in(text), out;
  TStringList unused;
  TQuotedPrintable(in, unused).EncodeToStream(out);
  EXPECT_EQ(out.Data(), joined);

  std::vector<std::string> sunk;
  // `in` has been encoded once already and is not rewound here, so this holds only if the encoder
  // gets the whole text again by itself.
  TQuotedPrintable(in, unused).EncodeToLines([&](std::string_view l) { sunk.emplace_back(l); });
  EXPECT_EQ(sunk, lines);
  for (const auto& l : lines) EXPECT_LE(l.size(), 76u);
}

// Malformed escapes stay as written, and a soft break on the last line leaves the text without CR
// LF. A line whose decoded text ends in byte 1A also gets no line break, so "next" follows it
// directly. Padding is removed before escapes are decoded: "soft= " still ends in a soft break,
// while the blank from "x=20" stays.
TEST(QuotedPrintableDecode, EscapesSoftBreaksAndLineEnds) {
  struct Case {
    std::vector<std::string> in;
    std::string out;
  } cases[] = {
      {{"a=3D"}, "a=\r\n"},
      {{"soft=", "joined"}, "softjoined\r\n"},
      {{"=ZZ and =4"}, "=ZZ and =4\r\n"},
      {{"=e9=E9"}, "\xE9\xE9\r\n"},
      {{"last soft="}, "last soft"},
      {{"dos eof=1A", "next"}, "dos eof\x1Anext\r\n"},
      {{"", "x"}, "\r\nx\r\n"},
      // Lines of any length; blanks at a line's end are transport padding.
      {{std::string(300, 'a') + "=41"}, std::string(300, 'a') + "A\r\n"},
      {{"trail \t", "soft= ", "x=20"}, "trail\r\nsoftx \r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(QPDecode(c.in), c.out) << c.in.front();
}

TEST(QuotedPrintableDecode, LinesLongerThanAParagraph) {
  // One decoded line of 100,000 bytes from soft-broken lines, then more.
  std::vector<std::string> lines;
  std::string want;
  for (int i = 0; i < 2000; ++i) {
    // Each line decodes to 49 letters and one "=", 50 bytes, so 2,000 of them make the 100,000.
    lines.push_back(std::string(49, static_cast<char>('a' + i % 26)) + "=3D=");
    want += std::string(49, static_cast<char>('a' + i % 26)) + "=";
  }
  lines.push_back("end");
  lines.push_back("next");
  // Compared inside EXPECT_TRUE, so a failure does not print both long strings.
  EXPECT_TRUE(QPDecode(lines) == want + "end\r\nnext\r\n");
}

TEST(QuotedPrintable, RandomTextRoundTrip) {
  // Lines of any bytes but CR and LF, ended by CR LF: the encoding keeps them.
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    std::string text;
    int count = static_cast<int>(1 + rng() % 40);
    for (int i = 0; i < count; ++i) {
      std::string line(rng() % 400, '\0');
      for (auto& c : line) {
        do c = static_cast<char>(rng() & 0xFF);
        while (c == '\r' || c == '\n');
      }
      // A final 1A would make the decoder leave out the line break after it, and the round trip
      // would differ.
      if (!line.empty() && line.back() == '\x1A') line.back() = 'x';
      text += line + "\r\n";
    }
    EXPECT_EQ(QPDecode(QPEncode(text)), text) << seed;
  }
}

// Text after the first decoded line break is dropped, and the result carries no CR LF of its own.
TEST(DecodeQuotedText, FirstLineOnly) {
  EXPECT_EQ(DecodeQuotedText("Caf=E9"), "Caf\xE9");
  EXPECT_EQ(DecodeQuotedText("one=0D=0Atwo"), "one");
  EXPECT_EQ(DecodeQuotedText(""), "");
}

// The charset name is not applied: E9 comes back as the raw byte. Blanks between two decoded words
// vanish, but stay beside a word that fails to decode. An unknown encoding letter gives the text
// as it stands, and a "=?" that results from decoding is not read as a new word.
TEST(DecodeHeaderWords, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain_text stays", "plain_text stays"},
      {"=?iso-8859-1?Q?Caf=E9_au_lait?=", "Caf\xE9 au lait"},
      {"=?iso-8859-1?Q?=5F?=", "_"},
      {"=?utf-8?B?SGVsbG8=?=", "Hello"},
      {"=?utf-8?b?SGVsbG8=?=", "Hello"},
      {"Re: =?x?Q?a?=   ", "Re: a"},
      {"=?x?Q?a?= \t =?x?B?Yg==?=", "ab"},
      {"=?x?Q?a?= world", "a world"},
      {"file_name =?x?B?bXlfZmlsZQ==?=", "file_name my_file"},
      {"Hello =?x?Q?never closed", "Hello =?x?Q?never closed"},
      // A word that does not decode stands; the words around it still decode.
      {"=?x?B?Zm9*?= =?x?Q?a?=", "=?x?B?Zm9*?= a"},
      {"=?utf-8?B?SGVs bG8=?= =?utf-8?B?SGVsbG8=?=", "=?utf-8?B?SGVs bG8=?= Hello"},
      {"=?x?Q?=3D?=", "="},
      {"=?x?q?=41?=", "A"},
      {"=?x?X?raw?=", "raw"},
      {"=?x?B?YT0/Yg==?=", "a=?b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(DecodeHeaderWords(in), out) << in;

  // The value is a short string: only its first 255 characters count.
  EXPECT_EQ(DecodeHeaderWords("=?x?Q?a?=" + std::string(300, 'b')), "a" + std::string(246, 'b'));
}

}  // namespace
}  // namespace tw
