#include "base/StringList.h"

#include <gtest/gtest.h>

#include "base/Exception.h"
#include "support/TempDir.h"

namespace tw {

TEST(StringList, SplitRules) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitLines("a\r\nb\rc\nd"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(SplitLines("a\r\n"), (V{"a"}));
  EXPECT_EQ(SplitLines("a\r\n\r\n"), (V{"a", ""}));
  EXPECT_EQ(SplitLines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(SplitLines(std::string("a\r\nb\0c", 6)), (V{"a", "b"}));
  EXPECT_EQ(SplitLines(""), V{});
  // Byte lines keep NUL bytes, wherever they fall.
  EXPECT_EQ(SplitByteLines(std::string("a\r\nb\0c\n\0\r\0", 10)),
            (V{"a", std::string("b\0c", 3), std::string(1, '\0'), std::string(1, '\0')}));
  EXPECT_EQ(SplitByteLines("a\r\n\r\nb\r"), (V{"a", "", "b"}));
  EXPECT_EQ(SplitByteLines(""), V{});
}

TEST(StringList, FindLineBreakAtEveryPlaceOfAWord) {
  // Fillers next to the searched values (CR+1, LF-1, 0x01, the values with
  // the high bit set) must not read as line breaks, wherever the break falls
  // in the eight-byte steps.
  const std::string filler = "\x0e\x09\x01\x8d\x8a\x80\xff" "a";
  for (char brk : {'\r', '\n', '\0'}) {
    for (size_t at = 0; at < 20; ++at) {
      std::string text;
      for (size_t i = 0; i < at; ++i) text += filler[i % filler.size()];
      text += brk;
      text += std::string(9, brk == '\0' ? '\r' : '\0');
      const char* found = FindLineBreak(text.data(), text.data() + text.size());
      EXPECT_EQ(found - text.data(), static_cast<ptrdiff_t>(at)) << int(brk) << " at " << at;
      // A range that ends before the break finds none.
      EXPECT_EQ(FindLineBreak(text.data(), text.data() + at), text.data() + at);
    }
  }
}

TEST(StringList, TextAndFiles) {
  TStringList l{"one", "", "three"};
  EXPECT_EQ(l.Text(), "one\r\n\r\nthree\r\n");
  test::TempDir dir;
  l.SaveToFile(dir / "f.txt");
  TStringList r;
  r.LoadFromFile(dir / "f.txt");
  EXPECT_EQ(r, l);
  try {
    (void)l[3];
    FAIL();
  } catch (const EStringListError& e) {
    EXPECT_EQ(e.Message(), "List index out of bounds (3)");
  }
}

}  // namespace tw
