// Header text beyond ASCII, display names, file name parameters and folding.
#include "message/HeaderFields.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "message/TransferEncodings.h"

namespace tw {
namespace {

TEST(HeaderFields, EncodedWordsHoldWholeCharacters) {
  // 40 two-byte characters: no word may end inside one.
  std::string text;
  for (int i = 0; i < 40; ++i) text += "\xc3\xa9";
  const std::string words = EncodedWords(text, "utf-8");
  std::string decoded;
  size_t pos = 0;
  while (pos < words.size()) {
    size_t end = words.find(' ', pos);
    if (end == std::string::npos) end = words.size();
    const std::string word = words.substr(pos, end - pos);
    ASSERT_EQ(word.rfind("=?utf-8?B?", 0), 0u) << word;
    EXPECT_LE(word.size(), 75u);
    const std::string bytes = DecodeBase64(word.substr(10, word.size() - 12));
    EXPECT_EQ(bytes.size() % 2, 0u) << "a character split between words";
    decoded += bytes;
    pos = end + 1;
  }
  EXPECT_EQ(decoded, text);
}

// A word followed by another holds whole groups of three bytes, so only the
// last word may end in base64 padding (readers such as GMime drop the text
// after a padded word); characters still stay whole.
TEST(HeaderFields, EncodedWordsBeforeOthersAreUnpadded) {
  const std::string texts[] = {
      [] {
        std::string t;
        for (int i = 0; i < 30; ++i)
          t += "Gr\xc3\xbc\xc3\x9f"
               "e ";
        return t;
      }(),
      [] {
        std::string t;
        for (int i = 0; i < 25; ++i) t += "\xe2\x82\xac\xc3\xa9";
        return t;
      }(),  // 3 + 2 bytes
      [] {
        std::string t;
        for (int i = 0; i < 20; ++i) t += "\xf0\x9f\x98\x80";
        return t;
      }(),  // 4 bytes
      std::string(100, '\xe9'),
  };
  for (const std::string& text : texts) {
    const bool utf8 = static_cast<unsigned char>(text[0]) != 0xe9;
    const std::string words = EncodedWords(text, utf8 ? "utf-8" : "iso-8859-1");
    const std::string prefix = utf8 ? "=?utf-8?B?" : "=?iso-8859-1?B?";
    std::string decoded;
    for (size_t pos = 0; pos < words.size();) {
      const size_t end = std::min(words.find(' ', pos), words.size());
      const std::string word = words.substr(pos, end - pos);
      ASSERT_EQ(word.rfind(prefix, 0), 0u) << word;
      const std::string base64 = word.substr(prefix.size(), word.size() - prefix.size() - 2);
      if (end < words.size()) {
        EXPECT_EQ(base64.find('='), std::string::npos) << "padded word before another: " << word;
      }
      const std::string bytes = DecodeBase64(base64);
      if (utf8) {
        EXPECT_NE(static_cast<unsigned char>(bytes.front()) & 0xC0, 0x80u) << "a character cut: " << word;
      }
      decoded += bytes;
      pos = end + 1;
    }
    EXPECT_EQ(decoded, text);
  }
}

TEST(HeaderFields, TextBeyondAsciiAndNames) {
  struct Case {
    std::string in, out;
  } texts[] = {
      {"plain words stay", "plain words stay"},
      // Runs of words beyond ASCII become encoded words; ASCII words between stay.
      {"Gr\xc3\xbc\xc3\x9f"
       "e aus K\xc3\xb6ln",
       "=?utf-8?B?R3LDvMOfZQ==?= aus =?utf-8?B?S8O2bG4=?="},
      {"caf\xc3\xa9 cr\xc3\xa8me", "=?utf-8?B?Y2Fmw6kgY3LDqG1l?="},
      // Bytes that are not UTF-8 take the fallback charset.
      {" caf\xe9", " =?iso-8859-1?B?Y2Fm6Q==?="},
  };
  for (const auto& c : texts) EXPECT_EQ(EncodeHeaderText(c.in, ""), c.out) << c.in;
  // A word too long for any line goes as encoded words, which fold.
  const std::string folded = FoldHeaderLine("X-Token: " + EncodeHeaderText(std::string(1500, 't'), ""));
  for (size_t start = 0, end; start < folded.size(); start = end + 2) {
    end = std::min(folded.find("\r\n", start), folded.size());
    EXPECT_LE(end - start, kFoldWidth);
  }
  EXPECT_EQ(EncodeHeaderText("caf\xe9", "windows-1252"), "=?windows-1252?B?Y2Fm6Q==?=");

  Case names[] = {
      {"Ann", "Ann"},
      {"J. Doe", "\"J. Doe\""},
      {"Doe, John", "\"Doe, John\""},
      {"O\"Brien", "\"O\\\"Brien\""},
      {"Back\\slash", "\"Back\\\\slash\""},
      {"Zo\xc3\xab", "=?utf-8?B?Wm/Dqw==?="},
  };
  for (const auto& c : names) EXPECT_EQ(DisplayNamePhrase(c.in, ""), c.out) << c.in;
}

TEST(HeaderFields, FileNameParameters) {
  EXPECT_EQ(NameParameter("a.txt"), "; name=\"a.txt\"");
  EXPECT_EQ(FileNameParameter("a.txt"), "; filename=\"a.txt\"");
  EXPECT_EQ(NameParameter("say \"hi\".txt"), "; name=\"say \\\"hi\\\".txt\"");
  // Beyond ASCII: the same RFC 2231 form in the type and the disposition,
  // never a differing stand-in.
  EXPECT_EQ(NameParameter("Gr\xc3\xbc\xc3\x9f"
                          "e 1.txt"),
            "; name*=utf-8''Gr%C3%BC%C3%9Fe%201.txt");
  EXPECT_EQ(FileNameParameter("Gr\xc3\xbc\xc3\x9f"
                              "e 1.txt"),
            "; filename*=utf-8''Gr%C3%BC%C3%9Fe%201.txt");
  EXPECT_EQ(NameParameter("caf\xe9.txt"), "; name*=iso-8859-1''caf%E9.txt");
  EXPECT_EQ(FileNameParameter("caf\xe9.txt"), "; filename*=iso-8859-1''caf%E9.txt");
}

TEST(HeaderFields, FoldingAtBlanks) {
  std::string words;
  for (int i = 0; i < 60; ++i) words += " word" + std::to_string(i);
  const std::string folded = FoldHeaderLine("X-Long:" + words);
  size_t start = 0;
  std::string unfolded;
  for (size_t end; (end = folded.find("\r\n", start)) != std::string::npos || start < folded.size();) {
    if (end == std::string::npos) end = folded.size();
    const std::string line = folded.substr(start, end - start);
    EXPECT_LE(line.size(), 78u) << line;
    EXPECT_NE(line.find_first_not_of(' '), std::string::npos) << "a line of blanks only";
    unfolded += line;
    start = end + 2;
  }
  EXPECT_EQ(unfolded, "X-Long:" + words);  // unfolding removes only the CR LF
  EXPECT_GT(folded.find("\r\n"), 10u);

  struct Case {
    std::string in, out;
  } cases[] = {
      {"Short: line", "Short: line"},
      // No blank after the first word of the value: nothing to fold at.
      {"X-Token: " + std::string(100, 't'), "X-Token: " + std::string(100, 't')},
      {"To:       " + std::string(80, 'n') + " <a@x>", "To:       " + std::string(80, 'n') + "\r\n <a@x>"},
      // Trailing blanks never start a continuation.
      {"X-A: " + std::string(80, 'a') + "   ", "X-A: " + std::string(80, 'a') + "   "},
  };
  for (const auto& c : cases) EXPECT_EQ(FoldHeaderLine(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tw
