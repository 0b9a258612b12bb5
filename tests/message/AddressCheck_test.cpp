// The one address and header-value check: what a path may be, and what
// must never reach MAIL FROM, RCPT TO or a header.
#include "message/AddressCheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

using testing::HasSubstr;

// AddressFault answers with an empty string for a usable address and with the reason otherwise, so
// comparing with "" also prints the reason when a row fails.
TEST(AddressCheck, TakesEveryFormOfPath) {
  // The local part has 7 + 120 + 17 = 144 octets and the whole address 156, well under 254, so
  // only a limit on the local part could refuse it.
  const std::string longVerp = "bounce+" + std::string(120, 'v') + "=list.example.org@example.org";
  const char* const good[] = {
      "ann@example.org",
      "a.b.c@example.org",
      "o'neil+tag/x=y?{z}~@mail-1.example.org",
      "\"ann smith\"@example.org",  // a space inside quotes
      "\"a\\\"b@c\"@example.org",   // a quoted pair and an '@' inside quotes
      "root@localhost",
      "ann@[192.0.2.1]",
      "ann@[IPv6:2001:db8::1]",
      "ann@[x-tag:some.text]",
  };
  for (const char* a : good) EXPECT_EQ(AddressFault(a), "") << a;
  EXPECT_EQ(AddressFault(longVerp), "");  // a local part beyond 64 octets is taken
  // 64 + 1 + 63 + 1 + 63 + 1 + 61 = 254 octets, the longest address taken. The labels stay within
  // 63, so nothing but the total is at its limit. The refused row in the next test has one more
  // octet in its last label.
  const std::string at254 =
      std::string(64, 'l') + "@" + std::string(63, 'd') + "." + std::string(63, 'd') + "." + std::string(61, 'd');
  ASSERT_EQ(at254.size(), 254u);
  EXPECT_EQ(AddressFault(at254), "");
}

// Several rows have more than one fault, and the expected reason fixes which is reported: angle
// brackets win over the space in the first row, and a bare "<>" is named as the null sender, not
// as a bracket.
TEST(AddressCheck, RefusesAnythingElseSayingWhy) {
  // The address is a std::string because one row contains a NUL, where a C string would end.
  struct Case {
    std::string address;
    const char* why;
  } cases[] = {
      {"a@example.org> SIZE=1 AUTH=<ceo@bank.test>", "'<' or '>'"},
      {"b@example.org> NOTIFY=SUCCESS", "'<' or '>'"},
      {"<b@example.org>", "'<' or '>'"},
      {"\"a>b\"@example.org", "'<' or '>'"},  // not even quoted
      {"a b@example.org", "space outside quotes"},
      {"ab@example.org NOTIFY=NEVER", "space outside quotes"},
      {"a@exa\tmple.org", "control character"},
      {std::string("a@exa") + '\0' + "mple.org", "control character"},
      {"a@b\x7f", "control character"},
      {"j\xc3\xbcrgen@example.org", "beyond ASCII"},
      {"ann@b\xc3\xbc"
       "cher.example",
       "beyond ASCII"},
      {"", "empty"},
      {"ann", "no '@'"},
      {"ann@", "no domain"},
      {"@example.org", "local part is empty"},
      {".ann@example.org", "misplaced dot"},
      {"an..n@example.org", "misplaced dot"},
      {"an(n)@example.org", "'(' outside quotes"},
      {"\"ann@example.org", "not closed"},
      {"ann@-example.org", "not a host name"},
      {"ann@example.org.", "not a host name"},
      {"ann@exa_mple.org", "not a host name"},
      {"ann@" + std::string(64, 'd') + ".org", "not a host name"},
      {"ann@[192.0.2.256]", "no IPv4"},
      {"ann@[IPv6:2001:db8::zz]", "no IPv6"},
      {"ann@[192.0.2.1", "not closed"},
      {std::string(64, 'l') + "@" + std::string(63, 'd') + "." + std::string(63, 'd') + "." + std::string(62, 'd'),
       "255 octets long, more than 254"},
      {"<>", "null sender"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_THAT(AddressFault(c.address), HasSubstr(c.why));
    try {
      // CheckAddress must give the same reason as AddressFault, with the field's name in front.
      // The failure line after it is reached only if nothing was thrown.
      CheckAddress("ToAddresses 1 address", c.address);
      ADD_FAILURE() << "taken";
    } catch (const EBadAddress& e) {
      // The message quotes the refused address, so control characters in it must not come through
      // as they are; the last check looks for CR, LF, tab and NUL.
      EXPECT_THAT(e.Message(), testing::StartsWith("ToAddresses 1 address is not a usable address: '"));
      EXPECT_THAT(e.Message(), HasSubstr(c.why));
      // One line, whatever the address held.
      EXPECT_EQ(e.Message().find_first_of(std::string("\r\n\t\0", 4)), std::string::npos);
    }
  }
}

TEST(AddressCheck, NullPathOnlyWhereAllowed) {
  // Without the extra argument the null path is refused, so a caller has to ask for it.
  EXPECT_EQ(AddressFault("<>", NullPath::kAllowed), "");
  EXPECT_NO_THROW(CheckAddress("FromAddress", "<>", NullPath::kAllowed));
  EXPECT_THROW(CheckAddress("FromAddress", "<>"), EBadAddress);
  // Only the null path itself: brackets around anything else stay refused.
  EXPECT_THROW(CheckAddress("FromAddress", "<a@b.example>", NullPath::kAllowed), EBadAddress);
  // The whole text must be "<>"; starting with it isn't enough, or parameters could follow the
  // path into the command.
  EXPECT_THROW(CheckAddress("FromAddress", "<> SIZE=1", NullPath::kAllowed), EBadAddress);
}

TEST(AddressCheck, HeaderValuesHoldNoControlCharacter) {
  // Tab is the one control character let through, and bytes above 127 are no fault here, unlike in
  // an address.
  EXPECT_NO_THROW(CheckHeaderValue("Subject", "plain text, \tfolded with a tab, and 8-bit: \xc3\xa9"));
  // A line break would end the field and turn the rest into a header of its own, here a Bcc. CR
  // and LF have their own exception type, and a lone CR counts too.
  EXPECT_THROW(CheckHeaderValue("Subject", "a\r\nBcc: x@y"), ELineBreakInField);
  EXPECT_THROW(CheckHeaderValue("Subject", "a\rb"), ELineBreakInField);
  // The first value needs its length of 3 to keep the NUL. The second literal is split because "b"
  // is a hex digit and would join the escape before it.
  struct Case {
    std::string value;
    const char* says;
  } cases[] = {
      {std::string("a\0b", 3), "Subject holds a control character (0x00)"},
      {"a\x01"
       "b",
       "Subject holds a control character (0x01)"},
      {"a\x1b[31m", "Subject holds a control character (0x1B)"},
      {"a\x7f", "Subject holds a control character (0x7F)"},
  };
  for (const Case& c : cases) {
    try {
      CheckHeaderValue("Subject", c.value);
      ADD_FAILURE() << "taken: " << c.says;
    } catch (const EControlInField& e) {
      // The whole text is compared: the field's name and the byte as two upper-case hex digits,
      // such as 0x1B, without repeating the value.
      EXPECT_EQ(e.Message(), c.says);
    }
  }
}

}  // namespace
}  // namespace tw
