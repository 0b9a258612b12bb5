#include "mailer/Words.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

struct WordCase {
  const char* text;
  const char* delims;
  size_t count;
  size_t n;
  size_t position;
  const char* word;
};

TEST(WordRoutines, CountPositionAndExtract) {
  const WordCase cases[] = {
      {",a,,b,", ",", 2, 2, 5, "b"},  // repeated and edge delimiters make no words
      {",a,,b,", ",", 2, 3, 0, ""},   // no third word
      {",a,,b,", ",", 2, 0, 0, ""},   // word 0 never exists
      {"", ",;", 0, 1, 0, ""},
      {";;;", ",;", 0, 1, 0, ""},
      {"hostA;hostB", ",;", 2, 2, 7, "hostB"},
      {"hostA, hostB", ",;", 2, 2, 7, " hostB"},  // blanks belong to the word
      {"one", ",", 1, 1, 1, "one"},
      {"a|b c", "|", 2, 2, 3, "b c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "' word " + std::to_string(c.n));
    EXPECT_EQ(WordCount(c.text, c.delims), c.count);
    EXPECT_EQ(WordPosition(c.n, c.text, c.delims), c.position);
    EXPECT_EQ(ExtractWord(c.n, c.text, c.delims), c.word);
  }
}

TEST(WordRoutines, ServeTextsBeyondSixteenBitLengths) {
  // Positions are not limited to 16 bits: a long text still ends its scan.
  std::string text(70000, 'x');
  text += ",tail";
  EXPECT_EQ(WordCount(text, ","), 2u);
  EXPECT_EQ(WordPosition(2, text, ","), 70002u);
  EXPECT_EQ(ExtractWord(2, text, ","), "tail");
}

}  // namespace
}  // namespace tw
