/*
 * Feeds messages written out as text to the decoder and checks the body lines, attachments and
 * errors that come out. Small builders such as Text() and Nested() make the input, Load() decodes
 * it into a message object, and Outcome() turns a failure into a string that can be compared.
 * ExpectStreamedAsLoaded() decodes one text by both routes, into the object and through the
 * streaming output, and demands equal results. The line reader underneath is tested first, with
 * cases placed by its chunk size. Random input comes from fixed seeds, so a failure repeats on the
 * next run.
 */
#include "decoder/MimeDecoder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <random>
#include <set>

#include "base/Streams.h"
#include "base/StringUtils.h"
#include "decoder/ExtractOutput.h"
#include "decoder/LineStream.h"
#include "message/TransferEncodings.h"
#include "message/UUEncoding.h"
#include "support/TempDir.h"

namespace tw {
namespace {

// Joins lines with CR LF, as a stored message holds them.
std::string Text(std::initializer_list<std::string> lines) {
  // A line break follows each line, the last one included, so an empty string as the last item
  // adds an empty line to the text.
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

// The same seed gives the same bytes on each run. They cover the whole range from 0 to 255, so NUL
// bytes and line-end bytes turn up in the data as well.
std::string Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Splits the encoded text so that a test can put the lines into a message one at a time with its
// own line ends.
std::vector<std::string> Base64Lines(const std::string& data) {
  std::string text;
  EncodeBase64Lines(data, text, true);
  return SplitLines(text);
}

void Load(TmsMessage& m, const std::string& text) {
  TMemoryStream s(text);
  m.LoadFromStream(s);
}

std::vector<std::string> Body(const TmsMessage& m) { return m.Body().Lines(); }

// Success gives an empty string and a failure "Class: message", so two decodes can be compared by
// one string comparison. Exceptions that do not derive from Exception are not caught here and fail
// the test by themselves.
std::string Outcome(const std::function<void()>& decode) {
  try {
    decode();
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  return "";
}

// Decodes `text` into the message object and through the streaming output
// the decode command uses, and expects the same result: the same failure, or
// the same body lines, charset and parts (name, type, encoding, size). With
// `tmp`, the text is read from a file there and the attachments are
// extracted into a new folder in it, byte for byte what the object holds.
void ExpectStreamedAsLoaded(const std::string& text, test::TempDir* tmp = nullptr) {
  TmsMessage loaded;
  const std::string loadOutcome = Outcome([&] { Load(loaded, text); });
  // The counter is static so that calls sharing one temporary folder get "x1", "x2" and so on; a
  // name used twice would make the mkdir below fail. Without `tmp` the folder name stays empty and
  // nothing is extracted.
  static int folders = 0;
  const std::string dir = tmp ? *tmp / ("x" + IntToStr(++folders)) : "";
  if (tmp) {
    test::WriteFile(*tmp / "in.eml", text);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  }
  // On the streaming route this message is compared only for its headers, charset and encoding.
  // The body lines and parts are read from `out`.
  TmsMessage headers;
  TExtractOutput out(dir);
  const std::string streamOutcome = Outcome([&] {
    // The source is declared before the decoder, which works on it by reference, so it is
    // destroyed after the decoder.
    std::unique_ptr<TStream> source;
    if (tmp)
      source = std::make_unique<TFileStream>(*tmp / "in.eml", FileMode::OpenRead);
    else
      source = std::make_unique<TMemoryStream>(text);
    TmsMessageDecoder decoder(*source);
    decoder.SetTargetMessage(&headers);
    decoder.SetOutput(&out);
    decoder.Decode();
  });
  // Two equal failures count as agreement, and then there is no result left to compare. An
  // assertion that fails here leaves only this function, so a caller that loops has to look for
  // failures itself.
  ASSERT_EQ(streamOutcome, loadOutcome);
  if (!loadOutcome.empty()) return;
  std::vector<std::string> lines;
  out.Lines().ForEach([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(lines, Body(loaded));
  EXPECT_EQ(out.Lines().Count(), lines.size());
  EXPECT_EQ(headers.CustomCharSet(), loaded.CustomCharSet());
  EXPECT_EQ(headers.Encoding(), loaded.Encoding());
  EXPECT_EQ(headers.Headers().Lines(), loaded.Headers().Lines());
  // The counts have to agree before the loop, which uses one index for both lists.
  ASSERT_EQ(out.Parts().size(), static_cast<size_t>(loaded.Attachments().Count()));
  for (size_t i = 0; i < out.Parts().size(); ++i) {
    const TDecodedPart& part = out.Parts()[i];
    const TmsAttItem& item = loaded.Attachments().Items(static_cast<int>(i));
    SCOPED_TRACE(item.FileName());
    EXPECT_EQ(part.fileName, item.FileName());
    EXPECT_EQ(part.contentType, item.ContentType());
    EXPECT_EQ(part.transferEncoding, item.TransferEncoding());
    EXPECT_EQ(part.size, item.Data().Data().size());
    if (!tmp) continue;
    // Versions of an alternative body are listed among the parts but get no file, so the path is
    // empty exactly for those.
    EXPECT_EQ(part.path.empty(), part.alternative);
    if (!part.path.empty()) {
      EXPECT_EQ(test::ReadFile(part.path), item.Data().Data());
    }
  }
  // Problems with writing the files are kept in the output object and not thrown, so they have to
  // be asked for here.
  EXPECT_EQ(out.Error(), "");
}

// The three lines the decoder adds to the body when it gives up on a message's structure, compared
// word for word. The middle one is the reason and differs by failure, for instance "MIME parts are
// nested too deeply"; tests that care only for the reason read the line at Count() - 2.
const std::vector<std::string> kNote = {"The following error has been occured while processing the message:",
                                        "Cannot find boundary", "The original message will be stored as an attachment"};

TEST(LineStream, LinesAcrossChunksAndTheEnd) {
  TLineStream s;
  std::string text;
  std::vector<std::string> want;
  for (int i = 0; text.size() < size_t{3} * TLineStream::ChunkSize; ++i) {
    want.push_back(std::string(i % 97, static_cast<char>('a' + i % 26)));
    text += want.back() + (i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\n" : "\r");
  }
  text += "last";
  want.push_back("last");
  s.Data() = text;
  s.Rewind();
  std::vector<std::string> got;
  std::string line;
  // The end is known only after a read that finds no more lines, so a line is read first, then
  // AtEnd is asked, and only then is the line used. The read that meets the end leaves the marker
  // in `line`.
  for (s.NextLine(line); !s.AtEnd(); s.NextLine(line)) got.push_back(line);
  // The unfinished line at each chunk's cut is read again with the next
  // chunk, so no line is lost or split, whatever its line end.
  EXPECT_EQ(line, TLineStream::EndMarker);
  EXPECT_EQ(got, want);

  s.Rewind();
  s.NextLine(line);
  EXPECT_EQ(line, want.front());
  EXPECT_FALSE(s.AtEnd());
}

TEST(LineStream, LineEndsAtTheChunkCutAndNulBytes) {
  // The texts are sized from the chunk length. "x\n" and chunk - 3 letters take chunk - 1 bytes,
  // so the CR is the last byte of the first chunk and what follows it opens the second. In the
  // last case 5 + (chunk - 7) + 2 bytes fill the first chunk exactly, so "d" starts the second and
  // survives, while everything behind the NUL in the first is dropped. If the reader's way of
  // cutting changes, these sums have to change with it.
  const size_t chunk = TLineStream::ChunkSize;
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      // CR LF astride the cut: one line end, no empty line.
      {"CR LF astride", "x\n" + std::string(chunk - 3, 'a') + "\r\nb\r\n", {"x", std::string(chunk - 3, 'a'), "b"}},
      // A lone CR as the chunk's last byte, found again with the next chunk.
      {"lone CR last", "x\n" + std::string(chunk - 3, 'a') + "\rb\n", {"x", std::string(chunk - 3, 'a'), "b"}},
      // A NUL byte ends the chunk's text; the next chunk starts after its cut.
      {"NUL", std::string("one\r\ntw\0o\r\n", 11) + std::string(chunk, 'z') + "\r\n", {"one", "tw"}},
      {"NUL then lines", std::string("a\0b\r\n", 5) + std::string(chunk - 7, 'c') + "\r\nd\r\n", {"a", "d"}},
  };
  for (const auto& c : cases) {
    TLineStream s;
    s.Data() = c.text;
    s.Rewind();
    std::vector<std::string> got;
    std::string line;
    for (s.NextLine(line); !s.AtEnd(); s.NextLine(line)) got.push_back(line);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(LineStream, OverlongLineWithoutLineFeedEndsTheText) {
  TLineStream s;
  // After "first" there are ChunkSize + 10 letters in a row, so a whole chunk holds no line feed
  // to cut at. The reader then reports the end, and "after" is not reached.
  s.Data() = "first\r\n" + std::string(TLineStream::ChunkSize + 10, 'x') + "\r\nafter\r\n";
  s.Rewind();
  std::string line;
  s.NextLine(line);
  EXPECT_EQ(line, "first");
  s.NextLine(line);
  EXPECT_TRUE(s.AtEnd());
}

TEST(HeaderParams, Cases) {
  struct Case {
    std::string name, value, want;
  } cases[] = {
      {"boundary", "multipart/mixed; boundary=\"abc def\"", "abc def"},
      {"Boundary", "multipart/mixed; BOUNDARY=simple", "simple"},
      {"boundary", "multipart/mixed; boundary=abc;charset=x", "abc"},
      {"name", "application/pdf; name=\"r.pdf\";", "r.pdf"},
      {"name", "text/plain; name=unquoted.txt; x=y", "unquoted.txt"},
      {"name", "attachment; filename=\"f.txt\"", "f.txt"},
      {"name", "text/plain", ""},
      {"name", "text/plain; name=\"open", "open"},
  };
  // The parameter name is matched without regard to case. A search for "name" also finds the end
  // of "filename" here, unlike THeaderParams, where the same header gives an empty value. A quote
  // that is not closed takes the rest of the header.
  for (const auto& c : cases) EXPECT_EQ(GetHeaderParam(c.name, c.value), c.want) << c.value;
  EXPECT_EQ(GetMimeType("text/html; charset=x"), "text/html");
  EXPECT_EQ(GetMimeType("image/png"), "image/png");
}

// The version field says more than "1.0", so the multipart type is not followed and the body is
// read as plain text with UU blocks. The empty line before a "begin" line is not kept in the body,
// and the quotes around "two.bin" are not part of the name.
TEST(Decode, PlainTextWithUUBlocksWhenVersionIsNotExactly) {
  std::string data = Random(100, 1), uu;
  EncodeUULines(data, uu, true);
  std::string text =
      Text({"From: Ann <ann@example.com>", "To: bob@example.com", "Subject: files", "MIME-Version: 1.0 (produced by x)",
            "Content-Type: multipart/mixed; boundary=\"b\"", "", "Here it is.", "", "begin 644 data.bin"}) +
      uu + Text({"`", "end", "", "begin 600 \"two.bin\"", EncodeUULine("X"), "`", "end"});
  TmsMessage m;
  Load(m, text);
  EXPECT_EQ(m.Encoding(), meUU);
  EXPECT_EQ(Body(m), (std::vector<std::string>{"Here it is."}));
  ASSERT_EQ(m.Attachments().Count(), 2);
  EXPECT_EQ(m.Attachments().Items(0).FileName(), "data.bin");
  EXPECT_EQ(m.Attachments().Items(0).Data().Data(), data);
  EXPECT_EQ(m.Attachments().Items(1).FileName(), "two.bin");
  EXPECT_EQ(m.Attachments().Items(1).Data().Data(), "X");
  EXPECT_EQ(m.Sender().Address(), "ann@example.com");
  EXPECT_EQ(m.Subject(), "files");
}

// What a broken structure leads to depends on where it breaks. A missing close after an attachment
// is tolerated, while a missing boundary around the text, or no boundary at all, brings the notes
// and the whole message as "original.eml".
TEST(Decode, MultipartStructureErrors) {
  const std::string head =
      Text({"From: a@example.com", "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"XYZ\"", ""});
  std::string pdf = Random(300, 2);
  std::vector<std::string> pdfLines = Base64Lines(pdf);

  // No closing boundary after an attachment: the part runs to the end.
  std::string open =
      head + Text({"--XYZ", "Content-Type: text/plain", "", "body", "", "--XYZ",
                   "Content-Type: application/pdf; name=\"a.pdf\"", "Content-Transfer-Encoding: base64", ""});
  // The attachment's lines end with the text itself, without "--XYZ--", and still have to decode
  // to all 300 bytes.
  for (const auto& l : pdfLines) open += l + "\r\n";
  TmsMessage m1;
  Load(m1, open);
  EXPECT_EQ(Body(m1), (std::vector<std::string>{"body"}));
  ASSERT_EQ(m1.Attachments().Count(), 1);
  EXPECT_EQ(m1.Attachments().Items(0).Data().Data(), pdf);

  // The text part is the only part and is never closed.
  std::string onlyText = head + Text({"--XYZ", "Content-Type: text/plain", "", "body"});
  TmsMessage m2;
  Load(m2, onlyText);
  // Text read before the failure stays in front, so the body is "body" followed by the three note
  // lines.
  std::vector<std::string> want2 = {"body"};
  want2.insert(want2.end(), kNote.begin(), kNote.end());
  EXPECT_EQ(Body(m2), want2);
  ASSERT_EQ(m2.Attachments().Count(), 1);
  EXPECT_EQ(m2.Attachments().Items(0).FileName(), "original.eml");

  // No opening boundary at all: the notes and the whole text.
  std::string noOpen = head + Text({"just text", "--other"});
  TmsMessage m3;
  Load(m3, noOpen);
  EXPECT_EQ(Body(m3), kNote);
  ASSERT_EQ(m3.Attachments().Count(), 1);
  TmsAttItem& orig = m3.Attachments().Items(0);
  EXPECT_EQ(orig.FileName(), "original.eml");
  EXPECT_EQ(orig.ContentType(), "message/rfc822");
  EXPECT_EQ(orig.TransferEncoding(), kTransfer7Bit);
  // The stored original is the complete input with its headers, not only the part that could not
  // be read.
  EXPECT_EQ(orig.Data().Data(), noOpen);

  // Bad base64 inside an attachment part becomes a parser note, not a failure.
  std::string bad = head + Text({"--XYZ", "Content-Type: text/plain", "", "body", "", "--XYZ",
                                 "Content-Type: application/pdf; name=\"a.pdf\"", "Content-Transfer-Encoding: base64",
                                 "", "not*base64", "--XYZ--"});
  TmsMessage m4;
  Load(m4, bad);
  // The notes come last, so the reason sits at Count() - 2. The count is checked first because a
  // shorter body would make that index negative.
  ASSERT_GE(m4.Body().Count(), 2);
  EXPECT_EQ(m4.Body()[m4.Body().Count() - 2], "Error decoding the attachment");
}

TEST(Decode, UnnamedPartsAndNameParameter) {
  // Both messages have the same two parts and differ only in the multipart type, so the type alone
  // decides between "att.0" and "_alt.0". The number is the attachment's place in the list.
  auto twoParts = [](const std::string& type) {
    return Text({"From: a@example.com", "MIME-Version: 1.0", "Content-Type: " + type + "; boundary=\"B\"", "", "--B",
                 "Content-Type: text/plain", "", "text", "", "--B", "Content-Type: text/html", "", "<p>x</p>",
                 "--B--"});
  };
  TmsMessage mixed, alt;
  Load(mixed, twoParts("multipart/mixed"));
  Load(alt, twoParts("multipart/alternative"));
  ASSERT_EQ(mixed.Attachments().Count(), 1);
  ASSERT_EQ(alt.Attachments().Count(), 1);
  EXPECT_EQ(mixed.Attachments().Items(0).FileName(), "att.0");
  EXPECT_EQ(alt.Attachments().Items(0).FileName(), "_alt.0");
  EXPECT_EQ(alt.Attachments().Items(0).ContentType(), "text/html");
  // Only the line break before the boundary line is the boundary's.
  EXPECT_EQ(alt.Attachments().Items(0).Data().Data(), "<p>x</p>");

  // The name "cc:Mail" is not taken as a file name and leaves the text in the body, where a final
  // "." line is dropped. With "notes.txt" the same text becomes an attachment and keeps that line.
  auto named = [](const std::string& name) {
    return Text({"From: a@example.com", "MIME-Version: 1.0", "Content-Type: text/plain; name=\"" + name + "\"", "",
                 "line one", "."});
  };
  TmsMessage ccmail, file;
  Load(ccmail, named("cc:Mail"));
  Load(file, named("notes.txt"));
  EXPECT_EQ(Body(ccmail), (std::vector<std::string>{"line one"}));  // the final "." goes too
  EXPECT_EQ(ccmail.Attachments().Count(), 0);
  ASSERT_EQ(file.Attachments().Count(), 1);
  EXPECT_EQ(file.Attachments().Items(0).FileName(), "notes.txt");
  EXPECT_EQ(file.Attachments().Items(0).Data().Data(), "line one\r\n.\r\n");
}

TEST(Decode, NestedAlternativeEnds) {
  // The shared start of the three cases: an alternative inside a mixed message, cut off just
  // before the inner closing line. The empty string at the end puts an extra line break after the
  // HTML.
  const std::vector<std::string> nested = {"From: a@example.com",
                                           "MIME-Version: 1.0",
                                           "Content-Type: multipart/mixed; boundary=\"OUT\"",
                                           "",
                                           "--OUT",
                                           "Content-Type: multipart/alternative; boundary=\"IN\"",
                                           "",
                                           "--IN",
                                           "Content-Type: text/plain",
                                           "",
                                           "plain",
                                           "",
                                           "--IN",
                                           "Content-Type: text/html",
                                           "",
                                           "<p>html</p>",
                                           ""};
  // Appends the lines that make a case differ, each with CR LF like those of the shared start.
  auto join = [&](std::initializer_list<std::string> tail) {
    std::string s;
    for (const auto& l : nested) s += l + "\r\n";
    for (const auto& l : tail) s += l + "\r\n";
    return s;
  };
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> names, body;
  } cases[] = {
      // Only the alternative inside the mixed message: no phantom part after it.
      {"outer closing next", join({"--IN--", "", "--OUT--"}), {"_alt.0"}, {"plain"}},
      {"outer part next",
       join({"--IN--", "", "--OUT", "Content-Type: application/pdf; name=\"r.pdf\"",
             "Content-Transfer-Encoding: base64", "", "YWJj", "--OUT--"}),
       {"_alt.0", "r.pdf"},
       {"plain"}},
      {"outer boundary missing",
       join({"--IN--", "", "trailing text"}),
       {"_alt.0", "original.eml"},
       {"plain", "The following error has been occured while processing the message:", "Cannot find closing boundary",
        "The original message will be stored as an attachment"}},
  };
  // In the case with a PDF, "YWJj" is base64 for "abc". When the outer boundary is missing, the
  // parts found so far stay and "original.eml" is added after them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TmsMessage m;
    Load(m, c.text);
    EXPECT_EQ(Body(m), c.body);
    std::vector<std::string> names;
    names.reserve(m.Attachments().Count());
    for (int i = 0; i < m.Attachments().Count(); ++i) names.push_back(m.Attachments().Items(i).FileName());
    EXPECT_EQ(names, c.names);
    // The HTML is followed by two line breaks. The second belongs to the "--IN--" line and the
    // first stays with the part.
    EXPECT_EQ(m.Attachments().Items(0).Data().Data(), "<p>html</p>\r\n");
  }
}

// Multiparts nested `levels` deep, each level's boundary "L<n>", with a
// text part at the bottom and a file beside it at every level.
std::string Nested(int levels) {
  // The first loop writes a Content-Type and an opening line per level, and the header of the next
  // level becomes the header of the part just opened. The second loop runs downwards, because the
  // innermost multipart has to be closed first, and puts an "x" file before each closing line.
  // Nested(2) thus opens L0 and L1, holds the text, and closes L1 and then L0, which gives two
  // files.
  std::string s = "From: a@example.com\r\nMIME-Version: 1.0\r\n";
  for (int i = 0; i < levels; ++i)
    s += "Content-Type: multipart/mixed; boundary=L" + IntToStr(i) + "\r\n\r\n--L" + IntToStr(i) + "\r\n";
  s += "Content-Type: text/plain\r\n\r\ndeep text\r\n";
  for (int i = levels - 1; i >= 0; --i)
    s += "--L" + IntToStr(i) + "\r\nContent-Type: application/octet-stream\r\n\r\nx\r\n--L" + IntToStr(i) + "--\r\n";
  return s;
}

// Both decoders walk the same tree; a message of its own is an ".eml" file.
TEST(Decode, ArticlesAndMessagesReadNestedParts) {
  // The plain text lies three multiparts deep and still has to become the body. The attachments
  // are numbered in reading order across all levels, which gives "_alt.0", "att.1" and
  // "att.2.eml". The image text "iVBO" is base64 for the bytes 89 50 4E.
  const std::string text = Text({"From: a@example.com",
                                 "Newsgroups: x.y",
                                 "Message-ID: <1@x>",
                                 "MIME-Version: 1.0",
                                 "Content-Type: multipart/mixed; boundary=M",
                                 "",
                                 "--M",
                                 "Content-Type: multipart/related; boundary=R",
                                 "",
                                 "--R",
                                 "Content-Type: multipart/alternative; boundary=A",
                                 "",
                                 "--A",
                                 "Content-Type: text/plain",
                                 "",
                                 "plain",
                                 "--A",
                                 "Content-Type: text/html",
                                 "",
                                 "<p>html</p>",
                                 "--A--",
                                 "--R",
                                 "Content-Type: image/png",
                                 "Content-Transfer-Encoding: base64",
                                 "",
                                 "iVBO",
                                 "--R--",
                                 "--M",
                                 "Content-Type: message/rfc822",
                                 "",
                                 "Subject: inner",
                                 "",
                                 "inner body",
                                 "--M--"});
  TmsArticle article;
  TMemoryStream s(text);
  article.LoadFromStream(s);
  EXPECT_EQ(article.MessageId(), "<1@x>");
  EXPECT_EQ(article.Body().Lines(), (std::vector<std::string>{"plain"}));
  ASSERT_EQ(article.Attachments().Count(), 3);
  const std::pair<std::string, std::string> want[] = {
      {"_alt.0", "<p>html</p>"}, {"att.1", "\x89PN"}, {"att.2.eml", "Subject: inner\r\n\r\ninner body"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(article.Attachments().Items(i).FileName(), want[i].first);
    EXPECT_EQ(article.Attachments().Items(i).Data().Data(), want[i].second);
  }
  EXPECT_EQ(article.Attachments().Items(2).ContentType(), "message/rfc822");

  // The message type can also be that of the whole message. What follows the outer headers is then
  // the single attachment, named with ".eml" in the same way.
  TmsMessage single;
  Load(single, Text({"From: a@example.com", "MIME-Version: 1.0", "Content-Type: message/rfc822", "", "Subject: x"}));
  ASSERT_EQ(single.Attachments().Count(), 1);
  EXPECT_EQ(single.Attachments().Items(0).FileName(), "att.0.eml");
}

TEST(Decode, NestingDepthIsBounded) {
  TmsMessage ok, deep;
  // The limit itself is still accepted. Each level adds one file, so the number of attachments
  // equals the number of levels, and the first one comes from the innermost level, which closes
  // first.
  Load(ok, Nested(TmsCustomDecoder::kMaxDepth));
  EXPECT_EQ(Body(ok), (std::vector<std::string>{"deep text"}));
  EXPECT_EQ(ok.Attachments().Count(), TmsCustomDecoder::kMaxDepth);
  EXPECT_EQ(ok.Attachments().Items(0).FileName(), "att.0");
  EXPECT_EQ(ok.Attachments().Items(0).Data().Data(), "x");

  // One level more gives up the whole message: the text at the bottom is not reached, and the
  // original is the only attachment.
  Load(deep, Nested(TmsCustomDecoder::kMaxDepth + 1));
  EXPECT_EQ(Body(deep), (std::vector<std::string>{"The following error has been occured while processing the message:",
                                                  "MIME parts are nested too deeply",
                                                  "The original message will be stored as an attachment"}));
  ASSERT_EQ(deep.Attachments().Count(), 1);
  EXPECT_EQ(deep.Attachments().Items(0).FileName(), "original.eml");
}

// Only the line break right before a boundary line belongs to it: every
// other empty line is the part's, in either line-end form, and unencoded
// parts keep their own line ends.
TEST(Decode, PartEndsKeepEveryLineButTheBoundarysBreak) {
  struct Case {
    const char* what;
    std::string encoding, eol, content, want;
  } cases[] = {
      {"7 bit, no final break", "7bit", "\r\n", "a\r\nb", "a\r\nb"},
      {"7 bit, final break", "7bit", "\r\n", "a\r\n", "a\r\n"},
      {"7 bit, empty lines", "7bit", "\r\n", "a\r\n\r\n\r\n", "a\r\n\r\n\r\n"},
      {"7 bit, LF", "7bit", "\n", "a\n\nb\n\n", "a\n\nb\n\n"},
      {"8 bit, bare CR", "8bit", "\r", "a\r\r", "a\r\r"},
      {"empty", "7bit", "\r\n", "", ""},
      {"QP, empty lines", "quoted-printable", "\n", "a=3D\n\n\n", "a=\r\n\r\n\r\n"},
      {"QP, soft end", "quoted-printable", "\r\n", "abc=", "abc"},
  };
  // Each content is placed in the message twice, first in a named part with the row's encoding and
  // then in a part without one. The whole message uses the row's line end, so the row with a bare
  // CR also tests headers and boundary lines that end that way.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& n = c.eol;
    std::string text = "From: a@example.com" + n + "MIME-Version: 1.0" + n +
                       "Content-Type: multipart/mixed; boundary=B" + n + n + "--B" + n + "Content-Type: text/plain" +
                       n + n + "body" + n + "--B" + n + "Content-Type: text/plain; name=f.txt" + n +
                       "Content-Transfer-Encoding: " + c.encoding + n + n + c.content + n + "--B" + n +
                       "Content-Type: application/octet-stream" + n + n + c.content + n + "--B--" + n;
    TmsMessage m;
    Load(m, text);
    EXPECT_EQ(Body(m), (std::vector<std::string>{"body"}));
    ASSERT_EQ(m.Attachments().Count(), 2);
    // Unencoded parts keep their line ends, while quoted-printable text comes back with CR LF:
    // "a=3D" and two empty lines, written with LF, give "a=" and three CR LF. A soft break right
    // before the boundary leaves nothing behind, so "abc=" gives "abc".
    EXPECT_EQ(m.Attachments().Items(0).Data().Data(), c.want);
    // The second part has no encoding header, so for quoted-printable rows it holds the raw text
    // and would not equal the wanted one.
    if (c.encoding != "quoted-printable") {
      EXPECT_EQ(m.Attachments().Items(1).Data().Data(), c.want);
    }
  }
}

// Messages of a single part, whose text goes to the body after its transfer encoding is undone.
// The "=" at a line's end joins it with the next, so three lines become two. The base64 text
// stands for "one" and "two", both with CR LF, and the last line break does not add an empty third
// line.
TEST(Decode, TextBodies) {
  TmsMessage qp, b64, html;
  Load(qp, Text({"From: a@example.com", "MIME-Version: 1.0", "Content-Type: text/plain; charset=iso-8859-1",
                 "Content-Transfer-Encoding: quoted-printable", "", "Caf=E9 soft=", "joined", "=3D"}));
  EXPECT_EQ(Body(qp), (std::vector<std::string>{"Caf\xE9 softjoined", "="}));
  EXPECT_EQ(qp.CharSet(), csISO8859);

  Load(b64, Text({"From: a@example.com", "MIME-Version: 1.0", "Content-Type: text/plain",
                  "Content-Transfer-Encoding: base64", "", "b25lDQp0d28NCg=="}));
  EXPECT_EQ(Body(b64), (std::vector<std::string>{"one", "two"}));

  Load(html, Text({"From: a@example.com", "MIME-Version: 1.0", "Content-Type: text/html; charset=us-ascii", "",
                   "<p>hi</p>"}));
  EXPECT_EQ(html.ContentType(), "text/html");

  // A line longer than a chunk with no line feed in it ends the text there.
  TmsMessage longLine;
  // The line has no line feed within a whole chunk, so the reader reports the end of the text
  // there and neither the line nor "after" reaches the body.
  Load(longLine, Text({"From: a@example.com", "", "before", std::string(TLineStream::ChunkSize + 100, 'x'), "after"}));
  EXPECT_EQ(Body(longLine), (std::vector<std::string>{"before"}));

  // Base64 errors of the text body itself leave the load.
  TmsMessage bad;
  EXPECT_THROW(Load(bad, Text({"From: a@example.com", "MIME-Version: 1.0", "Content-Type: text/plain",
                               "Content-Transfer-Encoding: base64", "", "b25l*"})),
               EInOutError);
}

// The message starts out as MIME text and turns into a UU message when the "begin" line is met.
// Decoding starts over at that point, so the recipients must not be added to those already read:
// the count has to be 2, not 4.
TEST(Decode, UUBlockInsideMimeTextRestartsWithoutDoublingAddresses) {
  TmsMessage m;
  Load(m, Text({"From: a@example.com", "To: b@example.com, c@example.com", "MIME-Version: 1.0",
                "Content-Type: text/plain", "", "see below", "", "begin 644 x.bin", EncodeUULine("X"), "`", "end"}));
  EXPECT_EQ(m.Recipients().Count(), 2);
  EXPECT_EQ(m.Encoding(), meUU);
  EXPECT_EQ(Body(m), (std::vector<std::string>{"see below"}));
  ASSERT_EQ(m.Attachments().Count(), 1);
  EXPECT_EQ(m.Attachments().Items(0).Data().Data(), "X");
}

TEST(Decode, HeaderBlockErrors) {
  // A line equal to the end marker inside the message's own headers.
  TmsMessage m;
  // The reader signals its end with this marker, so a line with the same text looks like the end
  // of the input before the headers are complete. In the message's own headers that is an error
  // thrown to the caller; in a part's headers the outer message is already known, so the load
  // succeeds with a note.
  EXPECT_THROW(Load(m, Text({"From: a@example.com", TLineStream::EndMarker, "", "x"})), EMessageParserError);
  // The same inside a part's headers is a note.
  TmsMessage p;
  Load(p, Text({"From: a@example.com", "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=B", "", "--B",
                TLineStream::EndMarker, "", "x", "--B--"}));
  ASSERT_GE(p.Body().Count(), 2);
  EXPECT_EQ(p.Body()[p.Body().Count() - 2], "Unable to retrieve headers");
  // A single part without Content-Type cannot happen through DecodeMime, but
  // an unparsable sender fails the load.
  TmsMessage s;
  EXPECT_ANY_THROW(Load(s, Text({"From: <<<", "", "x"})));
}

// Truncated and mutated messages: every load either fills the message or
// raises a typed error.
TEST(Decode, MalformedInputNeverCrashes) {
  // The seed messages carry real base64 and UU data, so edits also hit the content decoders and
  // not only the headers and boundary lines.
  std::string pdf = Random(2000, 5), b64;
  EncodeBase64Lines(pdf, b64, true);
  std::string uu;
  EncodeUULines(pdf.substr(0, 500), uu, true);
  const std::string seeds[] = {
      Text({"From: Ann <ann@example.com>",
            "To: b@example.com",
            "Subject: =?iso-8859-1?Q?Caf=E9?=",
            "MIME-Version: 1.0",
            "Content-Type: multipart/mixed; boundary=\"XYZ\"",
            "",
            "pre",
            "--XYZ",
            "Content-Type: multipart/alternative; boundary=\"IN\"",
            "",
            "--IN",
            "Content-Type: text/plain; charset=iso-8859-1",
            "Content-Transfer-Encoding: quoted-printable",
            "",
            "caf=E9 =",
            "soft",
            "",
            "--IN",
            "Content-Type: text/html",
            "Content-Transfer-Encoding: quoted-printable",
            "",
            "<p>x=3D</p>",
            "--IN--",
            "--XYZ",
            "Content-Type: application/pdf; name=\"a.pdf\"",
            "Content-Transfer-Encoding: base64",
            ""}) +
          b64 +
          Text({"--XYZ", "Content-Type: application/octet-stream", "Content-Transfer-Encoding: x-uuencode",
                "Content-Disposition: attachment; filename=\"u.bin\"", "", "begin 644 u.bin"}) +
          uu + Text({"`", "end", "--XYZ--"}),
      Text({"From: a@example.com", "Subject: uu", "", "text", "begin 644 f.bin"}) + uu + Text({"`", "end"}),
      Text({"From: a@example.com", "MIME-Version: 1.0", "Content-Type: application/pdf; name=\"a.pdf\"",
            "Content-Transfer-Encoding: base64", ""}) +
          b64,
      // Nested parts: related inside alternative inside mixed, a digest, a
      // signed part, RFC 2231 and 2047 parameters, folded headers.
      Text({"From: a@example.com",
            "To: b@example.com,",
            " \"x: y\" <c@example.com>",
            "MIME-Version: 1.0",
            "Content-Type: multipart/mixed;",
            " boundary*=us-ascii''M1",
            "",
            "--M1 ",
            "Content-Type: multipart/alternative; boundary=A1",
            "",
            "--A1",
            "Content-Type: text/plain; charset=utf-8",
            "",
            "text",
            "",
            "--A1",
            "Content-Type: multipart/related; boundary=R1",
            "",
            "--R1",
            "Content-Type: text/html",
            "Content-Transfer-Encoding: quoted-printable",
            "",
            "<p>=C3=BC</p>=",
            "--R1",
            "Content-Type: image/png",
            "Content-Disposition: inline; filename*0*=utf-8''%C3%A4;",
            " filename*1=.png",
            "Content-Transfer-Encoding: base64",
            "",
            "iVBORw0KGgo=",
            "--R1--",
            "--A1--",
            "--M1",
            "Content-Type: multipart/digest; boundary=D1",
            "",
            "--D1",
            "",
            "From: x@example.com",
            "",
            "one",
            "--D1",
            "",
            "Subject: two",
            "",
            "two",
            "--D1--",
            "--M1",
            "Content-Type: multipart/signed; boundary=S1",
            "",
            "--S1",
            "Content-Type: text",
            "Content-Disposition: attachment; filename=\"=?utf-8?q?s=C3=BC.txt?=\"",
            "",
            "signed",
            "--S1",
            "Content-Type: application/pgp-signature",
            "",
            "sig",
            "--S1--",
            "--M1--"}),
  };
  // The fixed seed makes the sequence of edits the same on each run, so a failing round can be
  // reached again. Adding or removing a random draw changes all the rounds after it.
  std::mt19937 rng(20240601);
  // Characters that matter to the parsers: line ends, quotes, separators, a NUL and a byte outside
  // ASCII. The literal is split after \x00 because a hex escape takes in all hex digits that
  // follow, and "ABCbe" are hex digits too.
  const char pool[] =
      "=?-\r\n \t\"`;:.\xFF\x00"
      "ABCbegin";
  // Pieces that open or close multiparts in the wrong places. The one with boundary*0 and
  // boundary*1 joins "XY" and "Z" to "XYZ", the boundary of the first seed, so an inner multipart
  // shares the outer one's boundary.
  const std::string nesting[] = {
      "Content-Type: multipart/alternative; boundary=N\r\n\r\n--N\r\n",
      "Content-Type: multipart/digest; boundary=N\r\n\r\n--N\r\n\r\n",
      "--N--\r\n",
      "--XYZ\r\nContent-Type: multipart/related; boundary*0=XY; boundary*1=Z\r\n\r\n",
      "Content-Type: message/rfc822\r\n\r\n",
  };
  // The only failures that may leave a load; any other error, and any other
  // exception, fails the test, and a memory fault stops it under the
  // sanitizer build.
  const std::set<std::pair<std::string, std::string>> allowed = {
      {"EMessageParserError", "Unable to retrieve headers"},
      {"Exception", "Unable to parse email address"},
      {"EInOutError", "Invalid Character"},
      {"Exception", "Paragraph is too large"},
  };
  // Counts the loads that succeed. Without the check at the end the test would also pass if all of
  // them threw one of the allowed errors.
  int loads = 0;
  for (const auto& seed : seeds) {
    for (int round = 0; round < 1200; ++round) {
      std::string text = seed;
      // Every fourth round cuts the text short instead of editing it. The length runs from 0 up to
      // and including the full size, so an empty message and an uncut one both belong to the
      // possible inputs.
      if (round % 4 == 0) {
        text.resize(rng() % (text.size() + 1));
      } else {
        int edits = static_cast<int>(1 + rng() % 8);
        // One to eight edits are made. An erase can empty the text, and the loop has to stop then,
        // since the modulo by its size below would divide by zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
          size_t at = rng() % text.size();
          switch (rng() % 6) {
            // The size less one leaves out the terminator the compiler adds, while the NUL written
            // in the pool can still be drawn.
            case 0: text[at] = pool[rng() % (sizeof pool - 1)]; break;
            case 1: text.erase(at, 1 + rng() % 40); break;
            case 2: text.insert(at, std::string(1 + rng() % 3, pool[rng() % (sizeof pool - 1)])); break;
            case 3: {
              // A copy of a stretch of the text elsewhere: parts and boundary
              // lines repeated, crossed and nested in each other.
              size_t from = rng() % text.size();
              // substr makes a copy first, so inserting into the same string is well defined. It
              // also stops at the end of the text when fewer than the drawn number of characters
              // are left.
              text.insert(at, text.substr(from, 1 + rng() % 400));
              break;
            }
            case 4: {
              // A new multipart opened at a line start, closed or not.
              size_t line = text.rfind('\n', at);
              // The piece goes right behind the last line feed at or before the drawn place, or to
              // the very start when there is none, because headers and boundary lines count only
              // at the start of a line.
              text.insert(line == std::string::npos ? 0 : line + 1,
                          nesting[rng() % (sizeof nesting / sizeof nesting[0])]);
              break;
            }
            default: {
              // Deep nesting: the same opener many times over.
              std::string opener = "Content-Type: multipart/mixed; boundary=Q\r\n\r\n--Q\r\n";
              std::string many;
              // Between 0 and 99 openers, all with the same boundary Q, so a later "--Q" line
              // could belong to many levels at once.
              for (int k = 0, n = static_cast<int>(rng() % 100); k < n; ++k) many += opener;
              text.insert(text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1, many);
              break;
            }
          }
        }
      }
      TmsMessage m;
      try {
        Load(m, text);
        ++loads;
      } catch (const Exception& e) {
        // Class and message are looked up as a pair, so a known class with a new text fails as
        // well.
        EXPECT_TRUE(allowed.count({e.ClassName(), e.Message()})) << e.ClassName() << ": " << e.Message();
      }
      // Decoding as the parts are read gives the same result.
      if (round % 3 == 0) ExpectStreamedAsLoaded(text);
      // Stops at the first failure. The assertions in the helper return only from the helper, and
      // without this line the remaining rounds would go on after a mismatch.
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(loads, 0);
}

// The streaming output beside the message object on what tends to differ
// between them: line ends held back before boundaries, soft breaks, empty
// lines taken back before UU blocks, a NUL byte, a body beyond the spool's
// memory, parts across many chunks and read blocks, and the fallback to
// "original.eml".
TEST(Decode, StreamedPartsMatchTheMessageObject) {
  // Sizes chosen to pass the buffers: 300000 random bytes make about 400000 characters of base64,
  // while the UU data is short enough to be used several times.
  const std::string big = Random(300000, 9), small = Random(700, 3);
  std::string b64, uu, bodyB64;
  EncodeBase64Lines(big, b64, true);
  EncodeUULines(small, uu, true);
  std::string shortLines, mixedEnds;
  // Every seventh line is empty, starting with the first. The 400000 lines come to about 1.5 MB.
  for (int i = 0; i < 400000; ++i) shortLines += (i % 7 ? "ab\r\n" : "\r\n");
  // The lines are running numbers with CR, LF and CR LF in turn, so a lost, doubled or altered
  // line end shows at a known place.
  for (int i = 0; i < 20000; ++i) mixedEnds += IntToStr(i) + (i % 3 == 0 ? "\r" : i % 3 == 1 ? "\n" : "\r\n");
  EncodeBase64Lines(std::string("line one\r\n\r\nline three\n"), bodyB64, true);
  const std::string head = "From: a@example.com\r\nMIME-Version: 1.0\r\n";
  // Each entry is one complete message. The string with "x\0y" is given its length of 16, since a
  // plain literal would end at the NUL and lose the rest. The last two entries end in failures of
  // the structure or of a part, where both routes have to agree on what is kept from before.
  const std::string cases[] = {
      head +
          "Content-Type: multipart/mixed; boundary=M\r\n\r\npre\r\n--M\r\n"
          "Content-Type: multipart/alternative; boundary=A\r\n\r\n--A\r\n"
          "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
          "caf=E9 =\r\nsoft\r\nhard   \r\n\r\n--A\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--A--\r\n--M\r\n"
          "Content-Type: text/plain; name=q.txt\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
          "a=3Db=\r\n--M\r\nContent-Type: text/plain; name=r.txt\r\nContent-Transfer-Encoding: quoted-printable\r\n"
          "\r\nend=1A\r\n--M\r\nContent-Type: application/octet-stream; name=raw.bin\r\n\r\n" +
          mixedEnds + std::string("x\0y\r\nafter nul\r\n", 16) +
          "--M\r\nContent-Type: application/pdf; name=big.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64 +
          "--M\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: x-uuencode\r\n"
          "Content-Disposition: attachment; filename=\"u.bin\"\r\n\r\nbegin 644 u.bin\r\n" +
          uu + "`\r\nend\r\n--M--\r\nepilogue\r\n",
      "From: a@example.com\r\nSubject: uu\r\n\r\ntext\r\n.\r\n\r\n\r\nbegin 644 f.bin\r\n" + uu +
          "`\r\nend\r\n\r\nbegin 644 g.bin\r\n" + uu + "`\r\nend\r\n",
      head + "Content-Type: text/plain\r\n\r\nuu inside a text\r\n\r\nbegin 644 f.bin\r\n" + uu +
          "`\r\nend\r\nafter\r\n.\r\n",
      head + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" + bodyB64,
      head + "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\none=\r\ntwo=0D=0A\r\n",
      head + "Content-Type: application/pdf; name=a.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64 + ".\r\n",
      head + "Content-Type: text/plain\r\n\r\n" + shortLines,
      head +
          "Content-Type: multipart/mixed; boundary=M\r\n\r\n--M\r\nContent-Type: text/plain\r\n"
          "Content-Transfer-Encoding: base64\r\n\r\n" +
          bodyB64 + "--M\r\nContent-Type: text/plain\r\n\r\n" + shortLines + "--M--\r\n",
      // A nested multipart that never closes, and a part that cannot be
      // decoded: the whole text becomes "original.eml", the parts before stay.
      head +
          "Content-Type: multipart/mixed; boundary=M\r\n\r\n--M\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
          "--M\r\nContent-Type: application/pdf; name=a.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
          b64 +
          "--M\r\nContent-Type: multipart/alternative; boundary=IN\r\n\r\n--IN\r\nContent-Type: "
          "text/plain\r\n\r\nx\r\n",
      head +
          "Content-Type: multipart/mixed; boundary=M\r\n\r\n--M\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
          "--M\r\nContent-Type: application/pdf; name=bad.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
          b64 + "not*base64\r\n--M--\r\n",
  };
  // One folder serves all cases: "in.eml" is written anew for each, while the files go to a new
  // numbered folder, so no case meets the files of another.
  test::TempDir tmp;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    ExpectStreamedAsLoaded(cases[i], &tmp);
  }
}

// Small fixtures of what other readers recover: the text around UU
// blocks, parts after a nested multipart that never closes, and a second
// text version in an alternative.
TEST(Decode, TextAroundUUBlocksStaysInTheBody) {
  TmsMessage m;
  // "#86)C" is one UU line: "#" stands for 3 bytes and "86)C" for "abc". The empty lines next to
  // the blocks do not show up in the body.
  Load(m, Text({"From: a@example.com", "Subject: uu", "", "before", "", "begin 644 a.txt", "#86)C", "`", "end", "",
                "between the blocks", "", "begin 644 b.txt", "#86)C", "`", "end", "after the blocks", "last line"}));
  EXPECT_EQ(Body(m), (std::vector<std::string>{"before", "between the blocks", "after the blocks", "last line"}));
  ASSERT_EQ(m.Attachments().Count(), 2);
  EXPECT_EQ(m.Attachments().Items(0).FileName(), "a.txt");
  EXPECT_EQ(m.Attachments().Items(0).Data().Data(), "abc");
  EXPECT_EQ(m.Attachments().Items(1).FileName(), "b.txt");
}

TEST(Decode, NestedMultipartWithoutItsCloseEndsAtTheOuterBoundary) {
  // Three ways to lack the inner close: no such line, one dash too few, and text behind the
  // dashes. None of them closes the inner multipart, so the outer "--OUT" line has to end it.
  for (const char* brokenClose : {"", "--IN-", "--IN--broken"}) {
    SCOPED_TRACE(brokenClose);
    TmsMessage m;
    Load(m, Text({"From: a@example.com",
                  "MIME-Version: 1.0",
                  "Content-Type: multipart/mixed; boundary=\"OUT\"",
                  "",
                  "--OUT",
                  "Content-Type: multipart/alternative; boundary=\"IN\"",
                  "",
                  "--IN",
                  "Content-Type: text/plain",
                  "",
                  "plain",
                  "--IN",
                  "Content-Type: text/html",
                  "",
                  "<p>html</p>",
                  brokenClose,
                  "--OUT",
                  "Content-Type: text/plain; name=\"a.txt\"",
                  "Content-Disposition: attachment; filename=\"a.txt\"",
                  "",
                  "file a",
                  "--OUT",
                  "Content-Type: application/octet-stream; name=\"b.bin\"",
                  "Content-Transfer-Encoding: base64",
                  "",
                  "YmJi",
                  "--OUT--"}));
    EXPECT_EQ(Body(m), (std::vector<std::string>{"plain"}));
    std::vector<std::string> names;
    names.reserve(m.Attachments().Count());
    for (int i = 0; i < m.Attachments().Count(); ++i) names.push_back(m.Attachments().Items(i).FileName());
    // The parts after the broken one are read normally and no "original.eml" is added, because the
    // outer structure is whole. "YmJi" is base64 for "bbb".
    EXPECT_EQ(names, (std::vector<std::string>{"_alt.0", "a.txt", "b.bin"}));
    ASSERT_EQ(m.Attachments().Count(), 3);
    EXPECT_EQ(m.Attachments().Items(1).Data().Data(), "file a");
    EXPECT_EQ(m.Attachments().Items(2).Data().Data(), "bbb");
  }
}

TEST(Decode, EveryVersionOfAnAlternativeIsAnAlternative) {
  struct Case {
    const char* what;
    std::string second;  // the second alternative's header lines
  } cases[] = {
      {"two plain texts", "Content-Type: text/plain"},
      {"a named version", "Content-Type: text/plain; name=\"v2.txt\""},
      {"an HTML version", "Content-Type: text/html"},
  };
  // The first plain text becomes the body, and the second version is kept apart whatever its type.
  // A name parameter does not change that: "v2.txt" is still listed as "_alt.0", and the text is
  // not appended to the body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TmsMessage m;
    Load(m, Text({"From: a@example.com", "MIME-Version: 1.0", "Content-Type: multipart/alternative; boundary=\"B\"", "",
                  "--B", "Content-Type: text/plain", "", "first text", "--B", c.second, "", "second text", "--B--"}));
    EXPECT_EQ(Body(m), (std::vector<std::string>{"first text"}));
    ASSERT_EQ(m.Attachments().Count(), 1);
    EXPECT_EQ(m.Attachments().Items(0).FileName(), "_alt.0");
    EXPECT_EQ(m.Attachments().Items(0).Data().Data(), "second text");
  }
}

}  // namespace
}  // namespace tw
