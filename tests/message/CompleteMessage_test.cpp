// Complete messages: the text written for the wire with only its line
// breaks changed, and the header layout the front end and the summary read.
#include "message/CompleteMessage.h"

#include <gtest/gtest.h>

#include "base/Streams.h"

namespace tw {
namespace {

// Every line break becomes CR LF, the last one too, so trailing empty lines
// stay; the end of data adds one only to a text that ends without.
TEST(CompleteMessage, WritesTheTextWithCrLfLineBreaks) {
  struct Case {
    std::string text, written;
  } cases[] = {
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\r\nb\rc", "a\r\nb\r\nc"},
      {"a\n\n", "a\r\n\r\n"},
      {"a\n\n\n", "a\r\n\r\n\r\n"},
      {".\n..\n", ".\r\n..\r\n"},
      {"", ""},
      // More than one write's worth, in lines a relay takes.
      {[] { std::string t; for (int i = 0; i < 100; ++i) t += std::string(990, 'x') + "\n"; return t; }(),
       [] { std::string t; for (int i = 0; i < 100; ++i) t += std::string(990, 'x') + "\r\n"; return t; }()},
  };
  for (const auto& c : cases) {
    TmsCompleteMessage m;
    m.Text = c.text;
    TMemoryStream out;
    out.WriteString("old content that must go");
    m.SaveToStream(out);
    EXPECT_EQ(out.Data(), c.written) << c.text.substr(0, 20);
  }
}

TEST(CompleteMessage, HeaderLayout) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
    size_t headerEnd, bodyStart;
    bool separated;
  } cases[] = {
      {"A: 1\nB: 2\n x\n\nbody", {"A", "B"}, 13, 14, true},
      {"A: 1\r\n\r\nbody", {"A"}, 6, 8, true},
      {"A: 1\nnot a field\n", {"A"}, 5, 5, false},
      {" leading blank\n", {}, 0, 0, false},
      {"Bad Name: x\n", {}, 0, 0, false},
      {"A: 1", {"A"}, 4, 4, false},
      {"\nbody", {}, 0, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const HeaderLayout h = ParseHeaderLayout(c.text);
    std::vector<std::string> names;
    for (const auto& f : h.fields) names.push_back(f.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(h.headerEnd, c.headerEnd);
    EXPECT_EQ(h.bodyStart, c.bodyStart);
    EXPECT_EQ(h.separated, c.separated);
  }
  const TStringList lines = HeaderBlock("A: 1\nB: 2\n x\n\nC: body");
  ASSERT_EQ(lines.Count(), 3);
  EXPECT_EQ(lines[2], " x");
}

}  // namespace
}  // namespace tw
