// Complete messages made fit for a relay: what comes out is 7-bit where the
// relay lacks 8BITMIME and SMTPUTF8, has no line over 998 octets, and reads
// (in Python's email package) as the text given; a text that needs nothing
// comes back untouched, and one that cannot be made fit is refused naming
// its line.
#include "message/RelayFit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/Command.h"
#include "support/TempDir.h"

namespace tw {
namespace {

using testing::HasSubstr;

const TRelayOffers kBare{false, false};

std::string Hex(const std::string& bytes) {
  static const char* const digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// What Python reads from the text.
std::string Read(const std::string& text) {
  test::TempDir dir;
  test::WriteFile(dir / "m.eml", text);
  const auto o =
      test::RunCommand({"/usr/bin/python3", std::string(TW_MESSAGE_TEST_DIR) + "/relay_fit_check.py", dir / "m.eml"});
  EXPECT_EQ(o.status, 0) << o.err;
  return o.out;
}

void ExpectSevenBitShortLines(const std::string& text) {
  size_t run = 0;
  for (char c : text) {
    EXPECT_LT(static_cast<unsigned char>(c), 128u) << "an 8-bit byte left";
    if (static_cast<unsigned char>(c) >= 128) return;
    run = c == '\n' ? 0 : run + 1;
    EXPECT_LE(run, 1000u);
    if (run > 1000) return;
  }
}

TEST(RelayFit, MadeSevenBitForARelayWithoutExtensions) {
  const std::string longLine(1400, 'L');
  const std::string euro = "\xe2\x82\xac";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> read;  // lines Python prints (decoded text has LF line ends)
  } cases[] = {
      {"mailutils' raw subject and 8-bit body",
       "From: root (Cron D\xc3\xa6mon)\nTo: Gr\xc3\xbc\xc3\x9f"
       "e <ann@example.org>\nSubject: Gr\xc3\xbc\xc3\x9f"
       "e " +
           euro + "\n\nK\xc3\xb6ln\n\n",
       {"Subject: Gr\xc3\xbc\xc3\x9f"
        "e " +
            euro,
        "To: Gr\xc3\xbc\xc3\x9f"
        "e <ann@example.org>",
        "PART text/plain " + Hex("K\xc3\xb6ln\n\n")}},
      {"a 1400-octet line in a plain message",
       "Subject: long\n\nfirst\n" + longLine + "\nlast\n",
       {"Subject: long", "PART text/plain " + Hex("first\n" + longLine + "\nlast\n")}},
      {"8-bit text part and a long line in an application part",
       "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\npreamble\n--b\n"
       "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n\ncaf\xe9\n--b\n"
       "Content-Type: application/json\n\n" +
           longLine + "\n--b--\n",
       {"PART text/plain " + Hex("caf\xe9"), "PART application/json " + Hex(longLine)}},
      {"an attached message with an 8-bit body",
       "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nsee\n--b\n"
       "Content-Type: message/rfc822\nContent-Transfer-Encoding: 8bit\n\nSubject: inner\n\nK\xc3\xb6ln\n--b--\n",
       {"PART text/plain " + Hex("see"), "PART text/plain " + Hex("K\xc3\xb6ln")}},
      {"8-bit file name",
       "MIME-Version: 1.0\nContent-Type: application/pdf; name=\"Gr\xc3\xbc\xc3\x9f"
       "e.pdf\"\n"
       "Content-Transfer-Encoding: base64\n\nJVBERg==\n",
       {"PART application/pdf " + Hex("%PDF")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TRelayFit fit = FitForRelay(c.text, kBare);
    ASSERT_TRUE(fit.changed);
    EXPECT_FALSE(fit.utf8Headers);
    ExpectSevenBitShortLines(fit.text);
    const std::string read = Read(fit.text);
    EXPECT_THAT(read, testing::Not(HasSubstr("DEFECT"))) << fit.text;
    for (const std::string& line : c.read) EXPECT_THAT(read, HasSubstr(line + "\n")) << fit.text;
  }
  // The file name goes as an RFC 2231 parameter, which Python reads back.
  const TRelayFit named = FitForRelay(cases[4].text, kBare);
  EXPECT_THAT(named.text, HasSubstr("name*=utf-8''Gr%C3%BC%C3%9Fe.pdf"));
}

TEST(RelayFit, UntouchedWhereTheRelayTakesItOrNothingIsNeeded) {
  // A declared 8-bit body goes as it is to a relay with 8BITMIME; the raw
  // subject is encoded for every relay.
  const std::string eightBit =
      "Subject: caf\xc3\xa9\nMIME-Version: 1.0\nContent-Transfer-Encoding: 8bit\n\ncaf\xc3\xa9\n\n\n";
  for (const TRelayOffers offers : {TRelayOffers{true, true}, TRelayOffers{true, false}}) {
    const TRelayFit fit = FitForRelay(eightBit, offers);
    ASSERT_TRUE(fit.changed);
    EXPECT_FALSE(fit.utf8Headers);
    EXPECT_EQ(fit.text,
              "Subject: =?utf-8?B?Y2Fmw6k=?=\r\nMIME-Version: 1.0\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
              "caf\xc3\xa9\r\n\r\n\r\n");
  }
  const std::string body = "MIME-Version: 1.0\nContent-Transfer-Encoding: 8bit\n\ncaf\xc3\xa9\n";
  EXPECT_FALSE(FitForRelay(body, TRelayOffers{true, false}).changed);
  // Undeclared 8-bit bytes are re-encoded even for a relay with 8BITMIME.
  EXPECT_TRUE(FitForRelay("Subject: x\n\ncaf\xc3\xa9\n", TRelayOffers{true, true}).changed);
  // An address beyond ASCII stays raw for a relay with SMTPUTF8 (and is
  // announced so).
  const TRelayFit eai = FitForRelay("To: j\xc3\xb6rg@example.org\n\nbody\n", TRelayOffers{true, true});
  EXPECT_FALSE(eai.changed);
  EXPECT_TRUE(eai.utf8Headers);
  // 7-bit text in short lines is never touched, whatever the relay.
  EXPECT_FALSE(FitForRelay("Subject: hi\n\nbody\n\n\n", kBare).changed);
}

TEST(RelayFit, RefusedNamingTheLine) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"Subject: ok\nX-Token: " + std::string(1200, 't') + "\n\nbody\n",
       "Line 2 of the message is a header line longer than 998 octets that cannot be folded"},
      {"To: J\xc3\xb6rg <j\xc3\xb6rg@example.org>\n\nbody\n",
       "Line 1 of the message holds an address beyond ASCII, which the relay (no SMTPUTF8) cannot take"},
      {"Content-Type: multipart/mixed; boundary=b\n\n" + std::string(1000, 'p') + "\n--b\n\nx\n--b--\n",
       "Line 3 of the message is longer than 998 octets outside every part"},
      {"Content-Transfer-Encoding: x-uuencode\n\n" + std::string(1000, 'u') + "\n",
       "Line 3 of the message is longer than 998 octets and its part (x-uuencode) cannot be re-encoded"},
  };
  for (const Case& c : cases) {
    try {
      FitForRelay(c.text, kBare);
      ADD_FAILURE() << "made fit: " << c.error;
    } catch (const EMessageUnfit& e) {
      EXPECT_EQ(e.Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tw
