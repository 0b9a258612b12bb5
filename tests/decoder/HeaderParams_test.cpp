#include "decoder/HeaderParams.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(THeaderParams, ValuesAndNames) {
  struct Case {
    const char* value;
    const char* name;
    std::string bytes, utf8;
  } cases[] = {
      {"multipart/mixed; boundary=\"a;b\\\"c\"; x=1", "boundary", "a;b\"c", "a;b\"c"},
      {"multipart/mixed; BOUNDARY=simple (a comment)", "boundary", "simple", "simple"},
      // "name" is not found inside "filename".
      {"attachment; filename=\"f.txt\"", "name", "", ""},
      {"text/plain; name=\"open", "name", "open", "open"},
      // RFC 2231: charset, language, percent escapes; it wins over the plain form.
      {"attachment; filename=\"plain.txt\"; filename*=iso-8859-1'fr'caf%E9.txt", "filename", "caf\xE9.txt",
       "caf\xC3\xA9.txt"},
      {"x/y; boundary*=us-ascii'en'b%3D1", "boundary", "b=1", "b=1"},
      // Continuations in any order, encoded and plain pieces mixed.
      {"a; name*1=\" two\"; name*0*=utf-8''%E2%82%AC; name*2*=%20three", "name", "\xE2\x82\xAC two three",
       "\xE2\x82\xAC two three"},
      // A missing piece ends the value.
      {"a; name*0=one; name*2=three", "name", "one", "one"},
      {"a; name*1=lost; name=plain", "name", "plain", "plain"},
      // RFC 2047 words in a quoted name; raw Latin-1 and raw UTF-8 bytes.
      {"a; filename=\"=?utf-8?b?w5xiZXI=?= =?iso-8859-1?q?_=FC.txt?=\"", "filename",
       "=?utf-8?b?w5xiZXI=?= =?iso-8859-1?q?_=FC.txt?=",
       "\xC3\x9C"
       "ber \xC3\xBC.txt"},
      {"a; filename=\"r\xE9sum\xE9.pdf\"", "filename", "r\xE9sum\xE9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
      {"a; filename=\"r\xC3\xA9sum\xC3\xA9.pdf\"", "filename", "r\xC3\xA9sum\xC3\xA9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
  };
  for (const auto& c : cases) {
    THeaderParams p(c.value);
    EXPECT_EQ(p.Get(c.name), c.bytes) << c.value;
    EXPECT_EQ(p.GetUtf8(c.name), c.utf8) << c.value;
  }
  EXPECT_EQ(THeaderParams(" Multipart/Related ; type=x").Word(), "multipart/related");
  EXPECT_EQ(THeaderParams("").Word(), "");
}

}  // namespace
}  // namespace tw
