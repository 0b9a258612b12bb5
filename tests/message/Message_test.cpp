// Message objects: content type derivation, validation, header reading,
// clearing and copying.
#include "message/Message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MessageFixture.h"

namespace tw {
namespace {

using test::MessageFixture;
using ::testing::ElementsAre;

// Adds a way to build attachments from a name and a type alone, on top of the registry and MIME
// table set up by MessageFixture.
class MessageModel : public MessageFixture {
 protected:
  // An attachment with a given shown name and type, without a file behind it.
  static void Attach(TmsCustomMessage& m, const std::string& name, const std::string& type = "application/x-any") {
    auto item = std::make_unique<TmsAttItem>();
    item->SetFileName(name);
    // The type has to be set after the name, because SetFileName derives a type of its own and
    // would overwrite this one.
    item->SetContentType(type);
    m.Attachments().AddItem(std::move(item));
  }
};

TEST_F(MessageModel, ContentTypeDerivation) {
  struct Case {
    const char* what;
    bool body;
    std::vector<std::string> names;
    const char* expected;
  } cases[] = {
      {"body only", true, {}, "text/plain"},
      {"nothing", false, {}, "text/plain"},
      {"body and one attachment", true, {"a.pdf"}, "multipart/mixed"},
      {"one attachment", false, {"a.pdf"}, "application/x-any"},
      {"two attachments", false, {"a.pdf", "b.pdf"}, "multipart/mixed"},
      {"alternatives", false, {"_ALT.a.htm", "_alt.b.rtf"}, "multipart/alternative"},
      {"alternatives with body", true, {"_alt.a.htm", "_Alt.b.rtf"}, "multipart/alternative"},
      {"first alternative only", true, {"_alt.a.htm", "b.pdf"}, "multipart/mixed"},
      {"rtf body file", false, {"C:\\x\\_RTFBODY.RTF"}, "text/rtf"},
      {"html body file", false, {"/x/_htmbody.htm"}, "text/html"},
      {"html body file and body", true, {"_htmbody.htm"}, "multipart/mixed"},
  };
  // Each row needs a new message, since reading the content type also stores the derived value,
  // which could leak into the next row.
  for (const Case& c : cases) {
    TmsMessage m;
    if (c.body) m.Body().Add("line");
    for (const auto& n : c.names) Attach(m, n);
    // Names are compared without case and without their folder. A lone attachment lends its own
    // type unless it is one of the body files, and a single name without the "_alt." prefix turns
    // alternatives into multipart/mixed. With body text present, "_htmbody.htm" is an ordinary
    // attachment.
    EXPECT_EQ(m.ContentType(), c.expected) << c.what;
  }
}

TEST_F(MessageModel, ContentTypeStoredValue) {
  TmsMessage m;
  m.SetEncoding(meUU);
  Attach(m, "a.pdf");
  // With UU encoding nothing is derived: the attachment would otherwise give application/x-any,
  // but the stored value, still empty, comes back.
  EXPECT_EQ(m.ContentType(), "");

  // A value written with derivation on survives only for body text without
  // attachments.
  TmsMessage d;
  d.SetContentType("Text/X-Custom");
  d.Body().Add("x");
  // Values are stored in lower case. Body text without attachments is the one state here in which
  // a type set by hand outlives derivation.
  EXPECT_EQ(d.ContentType(), "text/x-custom");
  Attach(d, "a.pdf");
  EXPECT_EQ(d.ContentType(), "multipart/mixed");
  // Body text without attachments returns the stored value, and the read just before has replaced
  // the custom type with multipart/mixed. Removing the attachment therefore does not bring
  // "text/x-custom" back.
  d.Attachments().Clear();
  EXPECT_EQ(d.ContentType(), "multipart/mixed");  // the derived value was stored

  TmsMessage fixed;
  // With derivation off, the attachment has no say and the given type stays, though still put in
  // lower case and cut to 255 characters.
  fixed.SetDetermineContentType(false);
  fixed.SetContentType("TEXT/HTML");
  Attach(fixed, "a.pdf");
  EXPECT_EQ(fixed.ContentType(), "text/html");
  fixed.SetContentType(std::string(300, 'A'));
  EXPECT_EQ(fixed.ContentType(), std::string(255, 'a'));
}

TEST_F(MessageModel, SetAttachmentsTakesItemsOver) {
  TmsMessage m;
  m.SetDetermineContentType(false);
  Attach(m, "old.pdf");
  TmsAttList given;
  given.AddItem(std::make_unique<TmsAttItem>());
  given.AddItem(std::make_unique<TmsAttItem>());
  // The address is noted before the hand-over, so that the check below can tell a moved item from
  // a copy.
  TmsAttItem* first = &given.Items(0);
  m.SetAttachments(given);
  EXPECT_EQ(given.Count(), 0);
  ASSERT_EQ(m.Attachments().Count(), 2);
  EXPECT_EQ(&m.Attachments().Items(0), first);
  // Derivation was switched off above, yet the type follows the new attachments: SetAttachments
  // has to bring that about itself, and callers lose a type they had fixed.
  EXPECT_EQ(m.ContentType(), "multipart/mixed");
  // The given list was emptied by the first call, so this one removes both items, and the type
  // falls back to text/plain.
  m.SetAttachments(given);
  EXPECT_EQ(m.ContentType(), "text/plain");
}

TEST_F(MessageModel, ValidateTexts) {
  auto expectError = [](const TmsCustomMessage& m, const char* text) {
    try {
      m.Validate();
      ADD_FAILURE() << "no error, expected " << text;
    } catch (const EMessageError& e) {
      EXPECT_STREQ(e.what(), text);
      EXPECT_STREQ(e.ClassName(), "EMessageError");
    }
  };
  TmsMessage m;
  m.Recipients().Add("to@x", "");
  // A recipient is already present, so the sender is the only thing that can fail here.
  expectError(m, "The address of sender is required");
  m.Sender().SetAddress("me@x");
  EXPECT_NO_THROW(m.Validate());
  m.Recipients().Clear();
  // Entries without an address do not count, even with a name, so the lists must be searched for a
  // usable address and not merely for their length.
  m.Recipients().Add("", "Nobody");
  m.CC().Add("", "");
  expectError(m, "At least one Recipient, CC or BCC must be entered");
  // One hidden recipient is enough, while the To and Cc lists still hold only entries without an
  // address.
  m.BCC().Add("hidden@x", "");
  EXPECT_NO_THROW(m.Validate());

  TmsArticle a;
  a.Sender().SetAddress("me@x");
  // An article needs no recipients. The newsgroup is checked before the subject: both are missing
  // here, and the error names the newsgroup.
  expectError(a, "Newsgroup header is required");
  a.SetNewsGroups("comp.misc");
  expectError(a, "Subject header is required");
  a.SetSubject("s");
  EXPECT_NO_THROW(a.Validate());
}

TEST_F(MessageModel, ReadHeaders) {
  TStringList h{"From: \"Ann Lee\" <ann@x>",
                "To: \"Doe, John\" <john@x>, bob@x",
                "Topic: not@recipient",
                "Cc: carl@x (Carl)",
                "To: dan@x",
                "Subject: Greetings",
                "X-Priority: 1 (Highest)",
                "Return-Receipt-To: <ann@x>"};
  TmsMessage m;
  // ReadHeaders adds to the recipients already there. With this one, two from the first To line
  // and one from the second, four are expected below; "Topic" begins with the same letters but
  // must add none.
  m.Recipients().Add("kept@x", "");
  // Starting from high shows that an X-Priority line with an unknown value sets the priority back
  // to normal and does not merely leave it.
  m.SetPriority(ptHigh);
  m.ReadHeaders(h);
  EXPECT_EQ(m.Sender().Name(), "Ann Lee");
  EXPECT_EQ(m.Sender().Address(), "ann@x");
  ASSERT_EQ(m.Recipients().Count(), 4);
  EXPECT_EQ(m.Recipients().Items(0).Address(), "kept@x");
  EXPECT_EQ(m.Recipients().Items(1).Name(), "Doe, John");
  EXPECT_EQ(m.Recipients().Items(1).Address(), "john@x");
  EXPECT_EQ(m.Recipients().Items(2).Address(), "bob@x");
  EXPECT_EQ(m.Recipients().Items(3).Address(), "dan@x");
  ASSERT_EQ(m.CC().Count(), 1);
  EXPECT_EQ(m.CC().Items(0).Name(), "Carl");
  EXPECT_EQ(m.BCC().Count(), 0);
  EXPECT_EQ(m.Subject(), "Greetings");
  EXPECT_EQ(m.Priority(), ptNormal);  // only the exact values count
  EXPECT_TRUE(m.ReturnReceipt());
  EXPECT_EQ(m.Headers(), h);

  struct Case {
    const char* line;
    TPriority priority;
  } priorities[] = {{"X-Priority: 1", ptHigh}, {"X-Priority: 5", ptLow}, {"X-Priority: 3", ptNormal}};
  for (const Case& c : priorities) {
    TmsMessage p;
    p.SetSubject("before");
    p.ReadHeaders(TStringList{c.line});
    EXPECT_EQ(p.Priority(), c.priority) << c.line;
    // No Subject line was read, so the earlier subject stays; only a header that is present
    // replaces it.
    EXPECT_EQ(p.Subject(), "before");
  }
  TmsMessage bad;
  // An address that cannot be parsed is not skipped: the error reaches the caller of ReadHeaders.
  EXPECT_THROW(bad.ReadHeaders(TStringList{"From: Broken <x"}), Exception);
}

TEST_F(MessageModel, ArticleReadHeaders) {
  TmsArticle a;
  a.ReadHeaders(TStringList{"From: Poster <p@x>", "Newsgroups: comp.a,comp.b", "Path: a!b", "Message-ID: <1@x>",
                            "Subject: News"});
  EXPECT_EQ(a.Sender().Address(), "p@x");
  EXPECT_EQ(a.NewsGroups(), "comp.a,comp.b");
  EXPECT_EQ(a.Path(), "a!b");
  EXPECT_EQ(a.MessageId(), "<1@x>");
  EXPECT_EQ(a.Subject(), "News");
}

// Content goes, settings stay, with two exceptions: encoding and character set return to MIME and
// US-ASCII. Each is first given another value so that the reset, or its absence, can be seen.
TEST_F(MessageModel, ClearKeepsSettings) {
  TmsMessage m;
  m.Sender().SetAddress("me@x");
  m.Recipients().Add("a@x", "");
  m.CC().Add("b@x", "");
  m.BCC().Add("c@x", "");
  m.Body().Add("x");
  m.Headers().Add("X-A: 1");
  m.SetSubject("s");
  m.SetEncoding(meUU);
  m.SetCharSet(csISO8859);
  m.SetCustomCharSet("utf-8");
  m.SetPriority(ptLow);
  m.SetReturnReceipt(true);
  m.SetRemoveRRHeader(true);
  m.SetDetermineContentType(false);
  Attach(m, "a.pdf");
  m.Clear();
  EXPECT_TRUE(m.Body().Empty());
  EXPECT_TRUE(m.Headers().Empty());
  // Counts cannot be negative, so a sum of 0 means that each of the four lists is empty.
  EXPECT_EQ(m.Attachments().Count() + m.Recipients().Count() + m.CC().Count() + m.BCC().Count(), 0);
  EXPECT_EQ(m.Sender().Address(), "");
  EXPECT_EQ(m.Subject(), "");
  EXPECT_EQ(m.Encoding(), meMIME);
  EXPECT_EQ(m.CharSet(), csUSASCII);
  // Empty because derivation is still off and the stored type was cleared; with derivation on, an
  // empty message would report text/plain.
  EXPECT_EQ(m.ContentType(), "");
  EXPECT_EQ(m.CustomCharSet(), "utf-8");
  EXPECT_EQ(m.Priority(), ptLow);
  EXPECT_TRUE(m.ReturnReceipt());
  EXPECT_TRUE(m.RemoveRRHeader());
  EXPECT_FALSE(m.DetermineContentType());
}

TEST_F(MessageModel, AssignCopiesDeep) {
  TmsMessage src;
  src.Sender().SetName("Me");
  src.Sender().SetAddress("me@x");
  src.Recipients().Add("a@x", "A");
  src.CC().Add("b@x", "");
  src.BCC().Add("c@x", "");
  src.SetSubject("s");
  src.SetCharSet(csISO8859);
  src.SetCustomCharSet("utf-8");
  src.SetPriority(ptHigh);
  src.SetReturnReceipt(true);
  src.Headers().Add("X-A: 1");
  src.Body().Add("body");
  src.SetTag(7);
  Attach(src, "a.pdf");
  // Bytes held in the item itself must be copied too, not only its name and type.
  src.Attachments().Items(0).Data().WriteString("bytes");

  TmsMessage dst;
  // This entry must vanish: Assign replaces the recipients, whereas ReadHeaders adds to them.
  dst.Recipients().Add("old@x", "");
  dst.SetDetermineContentType(false);
  dst.Assign(src);
  EXPECT_EQ(dst.Sender().Name(), "Me");
  ASSERT_EQ(dst.Recipients().Count(), 1);
  EXPECT_NE(&dst.Recipients().Items(0), &src.Recipients().Items(0));
  EXPECT_EQ(dst.CC().Items(0).Address(), "b@x");
  EXPECT_EQ(dst.BCC().Items(0).Address(), "c@x");
  EXPECT_EQ(dst.Subject(), "s");
  EXPECT_EQ(dst.CharSet(), csISO8859);
  EXPECT_EQ(dst.CustomCharSet(), "");  // not copied
  EXPECT_EQ(dst.Priority(), ptHigh);
  EXPECT_TRUE(dst.ReturnReceipt());
  EXPECT_EQ(dst.Tag(), 7);
  EXPECT_THAT(dst.Body().Lines(), ElementsAre("body"));
  ASSERT_EQ(dst.Attachments().Count(), 1);
  EXPECT_EQ(dst.Attachments().Items(0).Data().Data(), "bytes");
  EXPECT_NE(&dst.Attachments().Items(0), &src.Attachments().Items(0));
  // Body text and one attachment make the source multipart/mixed. Nothing has asked the source for
  // its type before this, so the result does not depend on an earlier call to ContentType.
  EXPECT_EQ(dst.ContentType(), "multipart/mixed");  // the source's derived type

  TmsArticle art;
  art.SetNewsGroups("comp.x");
  art.Headers().Add("Path: p");
  TmsMessage fromArticle;
  // Assign also works between the two kinds of message: the header lines come across to a plain
  // message, and the newsgroups are carried over when the target is an article too, as below.
  fromArticle.Assign(art);
  EXPECT_THAT(fromArticle.Headers().Lines(), ElementsAre("Path: p"));
  TmsArticle art2;
  art2.Assign(art);
  EXPECT_EQ(art2.NewsGroups(), "comp.x");
}

}  // namespace
}  // namespace tw
