/*
 * Checks the text that Format builds from its patterns, and that arguments not fitting the pattern
 * raise EConvertError.
 */
#include "base/Format.h"

#include <gtest/gtest.h>

#include "base/Exception.h"

namespace tw {

TEST(Format, Patterns) {
  EXPECT_EQ(Format("%s raised: %s", "EConvertError", "bad"), "EConvertError raised: bad");
  EXPECT_EQ(Format("%s ($%x)", "Access is denied.", 5), "Access is denied. ($5)");
  EXPECT_EQ(Format("($%x)", 1073), "($431)");
  EXPECT_EQ(Format("0x%.8x", 0xC0000103u), "0xC0000103");
  EXPECT_EQ(Format("List index out of bounds (%d)", -1), "List index out of bounds (-1)");
  // Width 5 pads on the left, the minus sign pads on the right, and precision .2 cuts the string.
  EXPECT_EQ(Format("[%5d|%-4s|%.2s]", 42, "ab", "xyz"), "[   42|ab  |xy]");
  EXPECT_EQ(Format("100%%"), "100%");
}

TEST(Format, MismatchRaisesConvertError) {
  EXPECT_THROW(Format("%d", "text"), EConvertError);
  EXPECT_THROW(Format("%s %s", "one"), EConvertError);
}

}  // namespace tw
