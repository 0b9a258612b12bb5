// The MIME encoder's exact output: header block, the single-part, multipart
// and UU layouts, attachment data lines, boundaries and failures.
#include "message/MimeEncoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "MessageFixture.h"
#include "base/Exception.h"

namespace tw {
namespace {

using test::MessageFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The tests encode small messages and compare the result with the expected text, mostly byte for
// byte. Lines puts CR LF after each entry, so an empty entry stands for the blank line between
// headers and content. Boundaries change from message to message, so they are read from the output
// first and then built into the expected text. The shared fixture offers one sender, one recipient
// and a subject; tests that need other headers or a fresh state make their own message.
std::string Lines(std::initializer_list<std::string> lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

// The boundaries named in Content-Type lines, in order.
std::vector<std::string> Boundaries(const std::string& text) {
  // The search goes on from behind each match, so the result follows the order of the text: for
  // nested parts the outer boundary is [0] and the inner one [1].
  std::vector<std::string> out;
  const std::string key = "boundary=\"";
  for (size_t p = text.find(key); p != std::string::npos; p = text.find(key, p)) {
    // Skips the opening quote as well, so that the next quote found is the closing one.
    p += key.size();
    out.push_back(text.substr(p, text.find('"', p) - p));
  }
  return out;
}

class Encoder : public MessageFixture {
 protected:
  void SetUp() override {
    MessageFixture::SetUp();
    m_.Sender().SetName("Me");
    m_.Sender().SetAddress("me@x");
    m_.Recipients().Add("a@x", "");
    m_.SetSubject("Files");
  }
  // Header values start at column 10. The recipient has no name, but the blank between name and
  // address is still written, so its address starts one column later.
  static constexpr const char* kHead = "From:     Me <me@x>\r\nTo:        <a@x>\r\nSubject:  Files\r\n";
  // Kept apart from kHead because UU messages have the same head without this line.
  std::string Mime() { return std::string(kHead) + "Mime-Version: 1.0\r\n"; }
  TmsMessage m_;
};

TEST_F(Encoder, HeaderBlockExactly) {
  TmsMessage m;
  m.Sender().SetName("J. Doe");
  m.Sender().SetAddress("jd@x");
  m.Recipients().Add("a@x", "Ann");
  m.Recipients().Add("b@x", "Doe, John");
  m.Recipients().Add("c@x", "");
  // Quotes inside a name are escaped and the whole name is quoted. Of the names here, those with a
  // dot or a comma need quotes as well, while Ann and Carl stay bare.
  m.Recipients().Add("d@x", "Say \"Hi\". Inc");
  m.CC().Add("cc@x", "Carl");
  m.BCC().Add("secret@x", "Hidden Person");
  m.SetReturnReceipt(true);
  // Asks for the Return-Receipt-To line among the extra headers to be deleted, so that just the
  // one made from the sender remains.
  m.SetRemoveRRHeader(true);
  m.SetPriority(ptLow);
  m.SetSubject("Hello");
  // Covers which extra headers give way to the encoder's own: the first Subject goes but the
  // second stays, and Content-Type goes together with its continuation line. BCC and Mime-Version
  // are dropped too, leaving only X-Mailer and the second subject.
  m.Headers().SetText(
      "Subject: dropped\r\nX-Mailer: Tarnwick\r\nContent-Type: text/html\r\n\tcontinued\r\nsubject: second\r\n"
      "BCC: secret@x\r\nReturn-Receipt-To: <other@x>\r\nMime-Version: 1.0\r\n");
  m.Body().SetText("line one\r\n.\r\n.profile\r\n");
  std::string out = Encode(m);
  // Fixes the order as well: receipt and priority come before the extra headers, the encoder's own
  // Subject after them.
  EXPECT_EQ(out, Lines({"From:     \"J. Doe\" <jd@x>", "To:       Ann <a@x>,", "          \"Doe, John\" <b@x>,",
                        "           <c@x>,", "          \"Say \\\"Hi\\\". Inc\" <d@x>", "CC:       Carl <cc@x>",
                        "Return-Receipt-To: <jd@x>", "X-Priority: 5", "X-Mailer: Tarnwick", "subject: second",
                        "Subject:  Hello", "Mime-Version: 1.0", "Content-Type: text/plain; charset=\"us-ascii\"",
                        "Content-Transfer-Encoding: 7bit", "", "line one", ".", ".profile"}));
  EXPECT_THAT(out, Not(HasSubstr("secret")));
  // Writing changes the message itself: the deleted lines are gone from its headers afterwards,
  // while the body keeps its lines.
  EXPECT_THAT(m.Headers().Lines(), ElementsAre("X-Mailer: Tarnwick", "subject: second"));
  EXPECT_THAT(m.Body().Lines(), ElementsAre("line one", ".", ".profile"));
  // Writing again gives the same text into a stream that held more before.
  TMemoryStream again(std::string(out.size() + 100, 'z'));
  // Equal output also shows that the deletion is not repeated, since a second pass would have
  // taken "subject: second". The 100 surplus bytes must be cut off.
  m.SaveToStream(again);
  EXPECT_EQ(again.Data(), out);
}

TEST_F(Encoder, OwnHeadersDeletedAgainFromReplacedHeaders) {
  m_.Headers().SetText("Subject: first\r\nSubject: second\r\n");
  // This write deletes the first Subject and remembers that it has done so, which is why the
  // second one survives.
  Encode(m_);
  ASSERT_THAT(m_.Headers().Lines(), ElementsAre("Subject: second"));
  // New lines that happen to equal what the first write left are new
  // headers: their first Subject is the encoder's own again.
  for (int round = 0; round < 2; ++round) {
    // The two rounds replace the headers in different ways, by SetHeaders and by Clear followed by
    // Add. Both leave the same text as before, so comparing the lines alone could not tell old
    // headers from new ones.
    if (round == 0) m_.SetHeaders(TStringList{"Subject: second"});
    if (round == 1) {
      m_.Clear();
      m_.Sender().SetAddress("me@x");
      m_.Headers().Add("Subject: second");
    }
    EXPECT_THAT(Encode(m_), Not(HasSubstr("Subject: second"))) << round;
    // The single line was the first Subject of a new set, so the write must have removed it.
    EXPECT_TRUE(m_.Headers().Empty()) << round;
  }
  // Return-Receipt-To asked away after a first write goes at the next one;
  // nothing else is deleted a second time.
  m_.SetHeaders(TStringList{"Return-Receipt-To: <x@y>", "Subject: a", "Subject: b"});
  EXPECT_THAT(Encode(m_), HasSubstr("\r\nReturn-Receipt-To: <x@y>\r\nSubject: b\r\n"));
  // Only the receipt line may go now. "Subject: b" has become the first Subject, yet it stays
  // because the Subject deletion was already done for these headers.
  m_.SetRemoveRRHeader(true);
  std::string out = Encode(m_);
  EXPECT_THAT(out, Not(HasSubstr("Return-Receipt-To")));
  EXPECT_THAT(out, HasSubstr("\r\nSubject: b\r\n"));
  EXPECT_THAT(m_.Headers().Lines(), ElementsAre("Subject: b"));
}

TEST_F(Encoder, LongHeaderLinesFoldedNeverCut) {
  TmsMessage m;
  m.Sender().SetAddress(std::string(255, 's'));
  m.SetReturnReceipt(true);
  m.SetSubject(std::string(300, 'j'));
  m.Recipients().Add(std::string(100, 'a'), std::string(200, 'n'));
  m.Recipients().Add(std::string(100, 'b'), std::string(200, 'm'));
  m.Body().Add("x");
  // The type has 250 characters, so with "Content-Type: " in front the line passes 255. The cut
  // falls within the t run: 19 characters up to the slash plus 236 times t make 255.
  const std::string type = "text/" + std::string(245, 't');
  m.SetDetermineContentType(false);
  m.SetContentType(type);
  // Each entry in lines must appear as a complete line of the output; custom is the character set
  // name to encode with.
  struct Case {
    const char* custom;
    std::vector<std::string> lines;
  } cases[] = {
      {"",
       {"Return-Receipt-To: <" + std::string(255, 's') + ">",
        // A word longer than a line is not cut; a blank after it folds.
        "Subject:  " + std::string(300, 'j'), "To:       " + std::string(200, 'n'), " <" + std::string(100, 'a') + ">,",
        std::string(10, ' ') + std::string(200, 'm'), " <" + std::string(100, 'b') + ">",
        ("Content-Type: " + type + "; charset=\"us-ascii\"").substr(0, 255)}},
      // The character set name is added after the cut.
      {"utf-8", {("Content-Type: " + type + "; charset=").substr(0, 255) + "\"utf-8\""}},
  };
  for (const Case& c : cases) {
    // The same message is encoded again for each case, so the name must be set even when it is
    // empty.
    m.SetCustomCharSet(c.custom);
    std::string out = Encode(m);
    // The CR LF on both sides makes the match cover a whole line; without it, an uncut longer line
    // would pass too.
    for (const std::string& line : c.lines) EXPECT_THAT(out, HasSubstr("\r\n" + line + "\r\n")) << c.custom;
  }
}

TEST_F(Encoder, FixedTypeChoosesWriter) {
  // The third case has the same type as the first and differs only by an attachment: then the
  // attachment is written alone, and the body text "x" does not appear. UERG is "PDF" in base64.
  struct Case {
    const char* type;
    bool attachment;
    std::string expected;  // everything after "Mime-Version: 1.0"
  } cases[] = {
      // A fixed multipart/alternative is written as a text part.
      {"multipart/alternative", false,
       Lines(
           {"Content-Type: multipart/alternative; charset=\"us-ascii\"", "Content-Transfer-Encoding: 7bit", "", "x"})},
      // An empty stored type (a cleared message) still names a type.
      {"", false,
       Lines({"Content-Type: text/plain; charset=\"us-ascii\"", "Content-Transfer-Encoding: 7bit", "", "x"})},
      {"multipart/alternative", true,
       Lines({"Content-Type: application/pdf; name=\"doc.pdf\"", "Content-Transfer-Encoding: Base64",
              "Content-Disposition: attachment; filename=\"doc.pdf\"", "", "UERG"})},
  };
  for (const Case& c : cases) {
    TmsMessage m;
    m.Sender().SetAddress("me@x");
    // Keeps the encoder from choosing a type by itself, so the stored one decides how the message
    // is written.
    m.SetDetermineContentType(false);
    m.SetContentType(c.type);
    m.Body().Add("x");
    if (c.attachment) m.Attachments().AddFile(MakeFile("doc.pdf", "PDF"));
    std::string out = Encode(m);
    // 19 is the length of "Mime-Version: 1.0" with its CR LF, so the comparison starts at the
    // Content-Type line.
    EXPECT_EQ(out.substr(out.find("Mime-Version: 1.0\r\n") + 19), c.expected) << c.type << c.attachment;
  }

  // A fixed multipart/mixed whose attachments are all alternatives: the
  // nested part is closed, and so is the outer one.
  m_.SetDetermineContentType(false);
  m_.SetContentType("multipart/mixed");
  m_.Body().Add("Text");
  m_.Attachments().AddFile(MakeFile("_alt.a.htm", "<p>a</p>"));
  m_.Attachments().AddFile(MakeFile("_alt.b.htm", "<p>b</p>"));
  std::string out = Encode(m_);
  auto b = Boundaries(out);
  // One boundary for the outer multipart/mixed and one for the nested group. The assertion also
  // protects the indexing below.
  ASSERT_EQ(b.size(), 2u);
  // The inner part must be closed before the outer one, and both closing lines must be there.
  EXPECT_THAT(out, ::testing::EndsWith(Lines({"<p>b</p>", "--" + b[1] + "--", "--" + b[0] + "--"})));
}

TEST_F(Encoder, HeaderVariants) {
  // Only the start of the output is compared. A normal priority writes no X-Priority line, so
  // Subject follows directly, and an empty sender name leaves its blank in front of the address.
  struct Case {
    TPriority priority;
    bool receipt;
    std::string senderName;
    std::string expectedStart;
  } cases[] = {
      {ptNormal, false, "", "From:      <me@x>\r\nTo:        <a@x>\r\nSubject:  Files\r\n"},
      {ptHigh, false, "Me", "From:     Me <me@x>\r\nTo:        <a@x>\r\nX-Priority: 1\r\nSubject:  Files\r\n"},
      {ptNormal, true, "Me",
       "From:     Me <me@x>\r\nTo:        <a@x>\r\nReturn-Receipt-To: <me@x>\r\nSubject:  Files\r\n"},
  };
  for (const Case& c : cases) {
    // The cases share one message, so all three settings are assigned each time and nothing
    // carries over from the case before.
    m_.SetPriority(c.priority);
    m_.SetReturnReceipt(c.receipt);
    m_.Sender().SetName(c.senderName);
    EXPECT_EQ(Encode(m_).substr(0, c.expectedStart.size()), c.expectedStart);
  }
  // The Return-Receipt-To line of the extra headers stays unless asked.
  m_.Headers().Add("Return-Receipt-To: <x@y>");
  // The final dot is what brings in the quotes. The quoted name is 257 characters long and still
  // has to come out whole.
  m_.Sender().SetName(std::string(254, 'n') + ".");
  std::string out = Encode(m_);
  EXPECT_THAT(out, HasSubstr("\r\nReturn-Receipt-To: <x@y>\r\n"));
  // A long quoted name is not cut; it folds before the address.
  EXPECT_THAT(out, HasSubstr("From:     \"" + std::string(254, 'n') + ".\"\r\n <me@x>\r\n"));
}

TEST_F(Encoder, TextPartEncodingChoice) {
  // A line of 255 characters is the longest that still goes as 7bit; one more switches to
  // quoted-printable. With csISO8859 the encoding is quoted-printable even for plain ASCII text,
  // and a custom name changes only the charset label.
  struct Case {
    const char* what;
    size_t lineLength;
    TCharSet charSet;
    const char* custom;
    const char* typeLine;
    const char* encodingLine;
  } cases[] = {
      {"255 characters", 255, csUSASCII, "", "Content-Type: text/plain; charset=\"us-ascii\"",
       "Content-Transfer-Encoding: 7bit"},
      {"256 characters", 256, csUSASCII, "", "Content-Type: text/plain; charset=\"us-ascii\"",
       "Content-Transfer-Encoding: quoted-printable"},
      {"iso-8859-1", 10, csISO8859, "", "Content-Type: text/plain; charset=\"iso-8859-1\"",
       "Content-Transfer-Encoding: quoted-printable"},
      {"custom", 10, csISO8859, "utf-8", "Content-Type: text/plain; charset=\"utf-8\"",
       "Content-Transfer-Encoding: quoted-printable"},
  };
  for (const Case& c : cases) {
    TmsMessage m;
    m.Sender().SetAddress("me@x");
    m.SetCharSet(c.charSet);
    m.SetCustomCharSet(c.custom);
    m.Body().Add(std::string(c.lineLength, 'a'));
    std::string out = Encode(m);
    // The match is on a substring, so for quoted-printable it simply stops after the blank line.
    // The 7bit case includes the complete body.
    std::string expectBody = c.lineLength > 255 || c.charSet == csISO8859
                                 ? "\r\n\r\n"  // quoted-printable: checked for its header only
                                 : "\r\n\r\n" + std::string(c.lineLength, 'a') + "\r\n";
    EXPECT_THAT(out,
                HasSubstr(std::string("Mime-Version: 1.0\r\n") + c.typeLine + "\r\n" + c.encodingLine + expectBody))
        << c.what;
  }
  // The quoted-printable body: soft breaks, escapes, CR LF line ends.
  TmsMessage m;
  m.Sender().SetAddress("me@x");
  m.SetCharSet(csISO8859);
  m.Body().SetText("caf\xe9 = ok\r\n" + std::string(80, 'b') + "\r\n");
  std::string out = Encode(m);
  // The 4 skips the blank line that ends the headers. An encoded line has at most 76 characters,
  // so 80 times b becomes 75 and a soft break, then the remaining 5.
  EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), Lines({"caf=E9 =3D ok", std::string(75, 'b') + "=", "bbbbb"}));
}

TEST_F(Encoder, FormattedBody) {
  // For text/html the charset is named only with csISO8859; us-ascii leaves it out, and the custom
  // name is ignored in both rounds.
  for (TCharSet cs : {csUSASCII, csISO8859}) {
    TmsMessage m;
    m.Sender().SetAddress("me@x");
    m.SetDetermineContentType(false);
    // The odd capitals check that the type is recognised regardless of case and written in lower
    // case.
    m.SetContentType("Text/HTML");
    m.SetCharSet(cs);
    m.SetCustomCharSet("ignored");
    m.Body().SetText("<p>a=b</p>\r\n");
    std::string out = Encode(m);
    std::string type = cs == csISO8859 ? "Content-Type: text/html; charset=\"iso-8859-1\"" : "Content-Type: text/html";
    // The short ASCII body goes as quoted-printable here, where the same kind of text/plain body
    // would go as 7bit.
    EXPECT_THAT(out, HasSubstr("Mime-Version: 1.0\r\n" + type +
                               "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n<p>a=3Db</p>\r\n"));
    // The encoding must work on a copy: the message still holds a=b and not a=3Db.
    EXPECT_THAT(m.Body().Lines(), ElementsAre("<p>a=b</p>"));
  }
  // text/rtf takes the same path as text/html. No sender or recipient is set, and encoding works
  // all the same.
  TmsMessage rtf;
  rtf.SetDetermineContentType(false);
  rtf.SetContentType("text/rtf");
  rtf.Body().Add("{\\rtf1}");
  EXPECT_THAT(Encode(rtf), HasSubstr("Content-Type: text/rtf\r\nContent-Transfer-Encoding: quoted-printable\r\n"));
}

TEST_F(Encoder, SingleAttachmentLayouts) {
  // A lone attachment without body text.
  m_.Attachments().AddFile(MakeFile("doc.pdf", "PDF"));
  // There is no multipart wrapper and no boundary: the attachment's own headers complete the
  // message's header block.
  EXPECT_EQ(Encode(m_),
            Mime() + Lines({"Content-Type: application/pdf; name=\"doc.pdf\"", "Content-Transfer-Encoding: Base64",
                            "Content-Disposition: attachment; filename=\"doc.pdf\"", "", "UERG"}));

  // The HTML and RTF body files and a lone text/html attachment keep their
  // bytes; a soft break ends a text without a final line break.
  struct Case {
    const char* name;
    const char* type;
    std::string expected;
  } cases[] = {
      {"_HTMBODY.htm", "text/html",
       Lines({"Content-Type: text/html", "Content-Transfer-Encoding: Quoted-Printable", "", "<b>hi</b>="})},
      {"_rtfbody.rtf", "text/rtf",
       Lines({"Content-Type: text/rtf", "Content-Transfer-Encoding: Quoted-Printable", "", "<b>hi</b>="})},
      {"page.html", "text/html",
       Lines({"Content-Type: text/html; name=\"page.html\"", "Content-Transfer-Encoding: Quoted-Printable",
              "Content-Disposition: attachment; filename=\"page.html\"", "", "<b>hi</b>="})},
  };
  for (const Case& c : cases) {
    TmsMessage m;
    m.Sender().SetAddress("me@x");
    // The returned reference points to the item inside the message, so the type and encoding set
    // on it replace those that AddFile chose.
    TmsAttItem& item = m.Attachments().AddFile(MakeFile(c.name, "<b>hi</b>"));
    item.SetContentType(c.type);
    item.SetTransferEncoding(kTransferQuotedPrintable);
    std::string out = Encode(m);
    EXPECT_EQ(out.substr(out.find("Mime-Version: 1.0\r\n") + 19), c.expected) << c.name;
  }
}

TEST_F(Encoder, AttachmentDataLines) {
  // Base64 lines hold 57 bytes as 76 characters, so a 58th zero byte moves to a second line as
  // AA==. In the 7-bit cases CR LF, a lone CR and a lone LF each end a line. The string with the
  // NUL needs its length of 4, or it would stop at that byte.
  struct Case {
    const char* what;
    std::string data;
    uint8_t encoding;
    std::string lines;
  } cases[] = {
      // A lone part ends with a line end of its own; the text gains none.
      {"base64 57 bytes", std::string(57, '\0'), kTransferBase64, Lines({std::string(76, 'A')})},
      {"base64 58 bytes", std::string(58, '\0'), kTransferBase64, Lines({std::string(76, 'A'), "AA=="})},
      {"base64 empty", "", kTransferBase64, ""},
      {"7 bit", "a\r\nb\rc\nd\r\n\r\ne", kTransfer7Bit, Lines({"a", "b", "c", "d", "", "e"})},
      {"7 bit empty", "", kTransfer7Bit, ""},
      {"7 bit final LF", "x\n", kTransfer7Bit, Lines({"x"})},
      {"7 bit blank lines at the end", "x\n\n\n", kTransfer7Bit, Lines({"x", "", ""})},
      // NUL, bytes over 127 and lines over 998 octets cannot go as 7-bit lines.
      {"7 bit with NUL", std::string("e\0f\n", 4), kTransfer7Bit, Lines({"e=00f"})},
      {"7 bit long line", std::string(999, 'x'), kTransfer7Bit,
       [] {
         // 999 characters make 13 lines of 75, which is 975, and a last line of 24. That one ends
         // in a soft break too, because the data has no line end.
         std::string l;
         for (int i = 0; i < 13; ++i) l += std::string(75, 'x') + "=\r\n";
         return l + std::string(24, 'x') + "=\r\n";
       }()},
      {"quoted-printable", "a\tb \r\n", kTransferQuotedPrintable, Lines({"a\tb=20"})},
  };
  for (const Case& c : cases) {
    TmsMessage m;
    m.Sender().SetAddress("me@x");
    // Built in memory instead of from a file, so that the type, the encoding and the bytes are
    // exactly those of the case.
    auto item = std::make_unique<TmsAttItem>();
    item->SetFileName("f.bin");
    item->SetContentType("application/x-t");
    item->SetTransferEncoding(c.encoding);
    item->Data().WriteString(c.data);
    // The message takes over ownership, so item is empty after this call.
    m.Attachments().AddItem(std::move(item));
    std::string out = Encode(m);
    std::string marker = "filename=\"f.bin\"\r\n\r\n";
    // The two listed 7-bit cases are expected to fall back to quoted-printable. Comparing through
    // string_view compares the characters; two char pointers would only compare addresses.
    const char* word = c.what == std::string_view("7 bit with NUL") || c.what == std::string_view("7 bit long line")
                           ? "Quoted-Printable"
                       : c.encoding == kTransfer7Bit ? "7bit"
                                                     : TransferEncodingWord(c.encoding);
    EXPECT_THAT(out, HasSubstr(std::string("Content-Transfer-Encoding: ") + word + "\r\n")) << c.what;
    // Must stop the test when the marker is absent: npos plus the marker's size wraps round to a
    // small number, and the next line would compare an unrelated piece of text.
    ASSERT_NE(out.find(marker), std::string::npos) << c.what;
    EXPECT_EQ(out.substr(out.find(marker) + marker.size()), c.lines) << c.what;
  }
}

TEST_F(Encoder, MixedMessage) {
  m_.Body().Add("Hello");
  m_.Attachments().AddFile(MakeFile("doc.pdf", "PDF"));
  // The byte 0xE9 is what gives this part the iso-8859-1 charset and quoted-printable; the file
  // also ends in a line break, unlike doc.pdf.
  m_.Attachments().AddFile(MakeFile("notes.txt", "caf\xe9\r\nline2\r\n"));
  std::string out = Encode(m_);
  auto b = Boundaries(out);
  ASSERT_EQ(b.size(), 1u);
  // Checks the form only, eight characters from 0 to 8, since the value differs between runs.
  EXPECT_THAT(b[0], ::testing::MatchesRegex("[0-8]{8}"));
  // The line break before a boundary line belongs to the boundary. That is why text ending in a
  // line break shows an empty line there, while the base64 part goes straight on to the next
  // boundary.
  EXPECT_EQ(out, Mime() + Lines({"Content-Type: multipart/mixed; boundary=\"" + b[0] + "\"",
                                 "",
                                 "This is a multipart message in MIME format",
                                 "",
                                 "--" + b[0],
                                 "Content-Type: text/plain; charset=\"us-ascii\"",
                                 "Content-Transfer-Encoding: 7bit",
                                 "",
                                 "Hello",
                                 "",
                                 "--" + b[0],
                                 "Content-Type: application/pdf; name=\"doc.pdf\"",
                                 "Content-Transfer-Encoding: Base64",
                                 "Content-Disposition: attachment; filename=\"doc.pdf\"",
                                 "",
                                 "UERG",
                                 "--" + b[0],
                                 "Content-Type: text/plain; charset=\"iso-8859-1\"; name=\"notes.txt\"",
                                 "Content-Transfer-Encoding: Quoted-Printable",
                                 "Content-Disposition: attachment; filename=\"notes.txt\"",
                                 "",
                                 "caf=E9",
                                 "line2",
                                 "",
                                 "--" + b[0] + "--"}));
}

TEST_F(Encoder, AlternativeMessage) {
  // Both names carry the _alt. prefix and the body is empty, which makes the whole message
  // multipart/alternative without an outer multipart/mixed.
  m_.Attachments().AddFile(MakeFile("_alt.body.htm", "<p>x</p>"));
  m_.Attachments().AddFile(MakeFile("_alt.body.pdf", "PDF"));
  std::string out = Encode(m_);
  auto b = Boundaries(out);
  ASSERT_EQ(b.size(), 1u);
  // The HTML has no final line break, yet no soft break follows it as in a lone part, because the
  // break before the boundary ends the line. Alternatives have neither a name nor a
  // Content-Disposition line.
  EXPECT_EQ(out, Mime() + Lines({"Content-Type: multipart/alternative; boundary=\"" + b[0] + "\"", "",
                                 "This is a multipart message in MIME format", "", "--" + b[0],
                                 "Content-Type: TEXT/HTML", "Content-Transfer-Encoding: Quoted-Printable", "",
                                 "<p>x</p>", "--" + b[0], "Content-Type: application/pdf",
                                 "Content-Transfer-Encoding: Base64", "", "UERG", "--" + b[0] + "--"}));
}

TEST_F(Encoder, MixedMessageOpeningWithAlternatives) {
  m_.Body().Add("Text");
  m_.Attachments().AddFile(MakeFile("_alt.page.htm", "<p>x</p>"));
  m_.Attachments().AddFile(MakeFile("doc.pdf", "PDF"));
  std::string out = Encode(m_);
  auto b = Boundaries(out);
  ASSERT_EQ(b.size(), 2u);
  // With equal boundaries a parser could not tell the end of the nested part from the end of the
  // whole message.
  EXPECT_NE(b[0], b[1]);
  // The body text moves into the nested group as its first part, and that group is closed before
  // the PDF's boundary line. The nested Content-Type line has two blanks after its colon, which an
  // exact comparison has to repeat.
  EXPECT_EQ(out, Mime() + Lines({"Content-Type: multipart/mixed; boundary=\"" + b[0] + "\"",
                                 "",
                                 "This is a multipart message in MIME format",
                                 "",
                                 "--" + b[0],
                                 "Content-Type:  multipart/alternative; boundary=\"" + b[1] + "\"",
                                 "Content-Transfer-Encoding: 7bit",
                                 "",
                                 "--" + b[1],
                                 "Content-Type: text/plain; charset=\"us-ascii\"",
                                 "Content-Transfer-Encoding: 7bit",
                                 "",
                                 "Text",
                                 "",
                                 "--" + b[1],
                                 "Content-Type: TEXT/HTML",
                                 "Content-Transfer-Encoding: Quoted-Printable",
                                 "",
                                 "<p>x</p>",
                                 "--" + b[1] + "--",
                                 "--" + b[0],
                                 "Content-Type: application/pdf; name=\"doc.pdf\"",
                                 "Content-Transfer-Encoding: Base64",
                                 "Content-Disposition: attachment; filename=\"doc.pdf\"",
                                 "",
                                 "UERG",
                                 "--" + b[0] + "--"}));
}

TEST_F(Encoder, UUMessage) {
  m_.SetEncoding(meUU);
  m_.Body().Add("See the files.");
  m_.Attachments().AddFile(MakeFile("ten.bin", "0123456789"));
  // 45 bytes fill one UU line exactly, so no short line may follow.
  m_.Attachments().AddFile(MakeFile("full.bin", std::string(45, '\0')));
  std::string out = Encode(m_);
  // The first character is 32 plus the byte count: 10 gives * and 45 gives M. The last group of
  // ten.bin holds one byte and is cut to the two characters it needs, ".0". Zero bits are written
  // as a backtick instead of a blank, and a lone backtick is the empty line before "end".
  EXPECT_EQ(out, std::string(kHead) + Lines({"", "See the files.", "", "begin 600 ten.bin", "*,#$R,S0U-C<X.0", "`",
                                             "end", "", "begin 600 full.bin", "M" + std::string(60, '`'), "`", "end"}));
  EXPECT_THAT(out, Not(HasSubstr("Content-Type")));
}

// An article has a Newsgroups line where a message has its recipients. Unlike Subject, a
// Newsgroups line among the extra headers is kept beside the encoder's own, and the sender name
// stays unquoted despite its dot.
TEST_F(Encoder, ArticleHeaders) {
  TmsArticle a;
  a.Sender().SetName("A. Poster");
  a.Sender().SetAddress("p@x");
  a.SetNewsGroups("comp.misc");
  a.SetSubject("News");
  a.Headers().Add("Newsgroups: stays");
  a.Body().Add("text");
  EXPECT_EQ(Encode(a), Lines({"From:     A. Poster <p@x>", "Newsgroups: comp.misc", "Newsgroups: stays",
                              "Subject:  News", "Mime-Version: 1.0", "Content-Type: text/plain; charset=\"us-ascii\"",
                              "Content-Transfer-Encoding: 7bit", "", "text"}));
}

TEST_F(Encoder, BoundariesDifferWithinOneMessage) {
  // No stream is given here, as boundaries can be made without any output.
  TmsMessageEncoder encoder(m_);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string b = encoder.NewBoundary();
    EXPECT_THAT(b, ::testing::MatchesRegex("[0-8]{8}"));
    seen.insert(b);
  }
  // A set drops duplicates, so 50 entries mean that no boundary was repeated.
  EXPECT_EQ(seen.size(), 50u);
}

TEST_F(Encoder, FailuresAfterPartialOutput) {
  // Without a stream to write to, Encode must throw instead of doing nothing.
  TmsMessageEncoder unbound(m_);
  EXPECT_THROW(unbound.Encode(), Exception);
  // A caller's type that needs attachments, without any.
  for (const char* type : {"multipart/mixed", "image/png"}) {
    // Both types make the encoder fetch the first attachment. The list is empty, so the access at
    // index 0 fails with the list's own error.
    TmsMessage m;
    m.SetContentType(type);
    m.Body().Add("x");
    TMemoryStream out;
    try {
      m.SaveToStream(out);
      // Reached only if nothing was thrown, which would otherwise go unnoticed.
      ADD_FAILURE() << type;
    } catch (const EListError& e) {
      EXPECT_STREQ(e.what(), "List index out of bounds (0)");
    }
    // The headers are already in the stream when the error comes, so after an exception a caller
    // must treat the stream as incomplete.
    EXPECT_THAT(out.Data(), HasSubstr("Mime-Version: 1.0\r\n"));
  }
  // An attachment file gone since it was added: the error names it.
  TmsMessage gone;
  gone.Sender().SetAddress("me@x");
  const std::string path = MakeFile("gone.pdf", "PDF");
  gone.Attachments().AddFile(path);
  // Deleted after AddFile has succeeded, so the error has to come from SaveToStream, which needs
  // the file again.
  std::remove(path.c_str());
  TMemoryStream out;
  try {
    gone.SaveToStream(out);
    ADD_FAILURE();
  } catch (const EAttachmentError& e) {
    // The text must hold both the path and the system's reason, so that the user can tell which
    // attachment failed.
    EXPECT_EQ(e.Message(), "Cannot open file " + path + ": No such file or directory");
  }
}

}  // namespace
}  // namespace tw
