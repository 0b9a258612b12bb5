// Addresses without a domain in a handed-over message's header fields get
// the local domain; nothing else of the field changes.
#include "mailer/HeaderDomains.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(HeaderDomains, BareAddressesTakeTheDomain) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"From: root (Cron Daemon)\n", "From: root@host.example (Cron Daemon)\n"},
      {"To: root\n", "To: root@host.example\n"},
      {"To: Cron Daemon <root>\n", "To: Cron Daemon <root@host.example>\n"},
      {"Cc: ann@example.org, bob,\n carol <carol>, \"Doe, J\" <jd@example.org>\n",
       "Cc: ann@example.org, bob@host.example,\n carol <carol@host.example>, \"Doe, J\" <jd@example.org>\n"},
      {"To: undisclosed-recipients:;\n", "To: undisclosed-recipients:;\n"},
      {"To: team: ann, bob@example.org;\n", "To: team: ann@host.example, bob@example.org;\n"},
      {"Reply-To: <ops@example.org> (ops)\n", "Reply-To: <ops@example.org> (ops)\n"},
      {"From: \"root, really\" <root>\r\n", "From: \"root, really\" <root@host.example>\r\n"},
      {"To:\n", "To:\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(QualifyHeaderAddresses(c.in, "host.example"), c.out) << c.in;
  EXPECT_TRUE(IsQualifiedAddressField("reply-to"));
  EXPECT_TRUE(IsQualifiedAddressField("SENDER"));
  EXPECT_FALSE(IsQualifiedAddressField("Bcc"));
  EXPECT_FALSE(IsQualifiedAddressField("Subject"));
}

}  // namespace
}  // namespace tw
