#include "decoder/Charsets.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(Charsets, TextToUtf8) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string bytes, charset, want;
  } cases[] = {
      {"Gr\xFC\xDF"
       "e",
       "ISO-8859-1",
       "Gr\xC3\xBC\xC3\x9F"
       "e"},
      {"\x80 \x93q\x94", "windows-1252", "\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D"},  // through iconv
      {"\xA4", "iso-8859-15", "\xE2\x82\xAC"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       "utf-8",
       "Gr\xC3\xBC\xC3\x9F"
       "e"},
      // Not UTF-8 where UTF-8 is read: one U+FFFD per byte that fits no sequence.
      {"a\xFF"
       "b\xC3",
       "utf-8", "a" + R + "b" + R},
      {"\xC0\xAF\xED\xA0\x80", "", R + R + R + R + R},  // an overlong form, a surrogate
      {"caf\xC3\xA9", "us-ascii", "caf\xC3\xA9"},
      {"caf\xC3\xA9", "x-no-such-charset", "caf\xC3\xA9"},
      {"\xA4\xA2", "no-such-charset", R + R},
  };
  for (const auto& c : cases) EXPECT_EQ(ToUtf8(c.bytes, c.charset), c.want) << c.charset;
}

TEST(Charsets, HeaderWordsInTheirCharsets) {
  const std::string R = "\xEF\xBF\xBD";
  EXPECT_EQ(HeaderToUtf8("=?iso-8859-1?q?Caf=E9?= and =?utf-8?b?R3LDvMOfZQ==?= "),
            "Caf\xC3\xA9 and Gr\xC3\xBC\xC3\x9F"
            "e");
  EXPECT_EQ(HeaderToUtf8("=?utf-8*de?q?=C3=BC?="), "\xC3\xBC");  // RFC 2231 language suffix
  EXPECT_EQ(HeaderToUtf8("raw \xFC"), "raw " + R);
  EXPECT_EQ(HeaderToUtf8("=?utf-8?B?SGVs bG8=?="), "=?utf-8?B?SGVs bG8=?=");
  // Address headers keep their syntax: the comma inside the encoded name
  // does not become a separator.
  EXPECT_EQ(AddressHeaderToUtf8("To: =?iso-8859-1?q?Doe=2C_J=F6rg?= <j@x>, b@y"),
            "To: =?utf-8?b?RG9lLCBKw7ZyZw==?= <j@x>, b@y");
  EXPECT_EQ(NameToUtf8("r\xE9sum\xE9"), "r\xC3\xA9sum\xC3\xA9");
  EXPECT_EQ(ValidUtf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

}  // namespace
}  // namespace tw
