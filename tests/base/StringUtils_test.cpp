/*
 * Pins the results of the string, path and number helpers and the texts that errno values turn
 * into. The integer and errno cases run from tables in a loop, the path, trimming and padding
 * rules as single comparisons. The tests share no state, so their order does not matter.
 */
#include "base/StringUtils.h"

#include <gtest/gtest.h>

#include "base/Exception.h"

namespace tw {

TEST(StringUtils, StrToInt) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {{"0", true, 0},
               {"42", true, 42},
               {"-7", true, -7},
               {"0x1E", true, 30},
               {"$1e", true, 30},
               {" 5", true, 5},
               {"5 ", false, 0},
               {"", false, 0},
               {"abc", false, 0},
               {"2147483648", false, 0},
               {"-2147483648", true, INT32_MIN},
               {"0xFFFFFFFF", true, -1}};
  // Decimal text must fit a signed 32-bit value, so "2147483648" fails, while hex may fill all 32
  // bits and wraps: "0xFFFFFFFF" gives -1.
  for (const auto& c : cases) {
    int32_t v = 0;
    EXPECT_EQ(TryStrToInt(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  try {
    StrToInt("x1");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'x1' is not a valid integer value");
    EXPECT_STREQ(e.ClassName(), "EConvertError");
  }
}

TEST(StringUtils, PathRules) {
  EXPECT_EQ(ChangeFileExt("/q/msg12AF.TMP", "ini"), "/q/msg12AF.ini");
  // A dot before the last separator belongs to a folder, so "q.d" is left alone and ".tmp" is
  // added at the end.
  EXPECT_EQ(ChangeFileExt("/q.d/msg", "tmp"), "/q.d/msg.tmp");
  EXPECT_EQ(ChangeFileExt("C:\\q.d\\msg", "tmp"), "C:\\q.d\\msg.tmp");
  EXPECT_EQ(ChangeFileExt("", "tmp"), "");
  EXPECT_EQ(ExtractFileName("/q/msg1.ini"), "msg1.ini");
  EXPECT_EQ(ExtractFileName("C:\\Mail\\a:b.txt"), "a:b.txt");
  EXPECT_EQ(ExtractFileExt("/a.b/c"), "");
  EXPECT_EQ(ExtractFileExt("/a/c.TXT"), ".TXT");
}

TEST(StringUtils, TrimCaseAndBounds) {
  EXPECT_EQ(Trim("\t a b \r\n"), "a b");
  // The byte E9 is not an ASCII letter and stays as it is.
  EXPECT_EQ(UpperCase("abc\xe9"), "ABC\xe9");
  EXPECT_TRUE(SameText("Content-Type", "CONTENT-type"));
  EXPECT_EQ(CutShort(std::string(300, 'x')).size(), 255u);
  EXPECT_EQ(PadRight("ab", 4), "ab  ");
  EXPECT_EQ(PadRight("abcdef", 4), "abcdef");
}

TEST(InOutError, Texts) {
  struct Case {
    int err;
    const char* text;
  } cases[] = {{ENOENT, "File not found"},
               {ENAMETOOLONG, "Invalid filename"},
               {EMFILE, "Too many open files"},
               {EACCES, "File access denied"},
               {EROFS, "File access denied"},
               {ENOSPC, "Disk full"},
               {EIO, "I/O error 5"}};
  // EIO has the value 5 and gets the generic text with its number.
  for (const auto& c : cases) {
    try {
      RaiseInOutError(c.err);
    } catch (const EInOutError& e) {
      EXPECT_EQ(e.Message(), c.text);
    }
  }
}

}  // namespace tw
