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
