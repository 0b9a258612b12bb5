#include "message/MimeEncoder.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>

#include "base/Exception.h"
#include "base/Streams.h"
#include "base/StringList.h"
#include "base/StringUtils.h"
#include "message/ComposedText.h"
#include "message/HeaderFields.h"
#include "message/Message.h"
#include "message/MessageParts.h"
#include "message/TextParts.h"
#include "message/TransferEncodings.h"
#include "message/UUEncoding.h"
#include "platform/MessagePump.h"

namespace tw {

namespace {

// The linear congruential generator behind the boundaries. Each thread has
// its own state, so concurrent send workers never disturb each other's draws.
thread_local uint32_t randSeed = 0;

// Sets the state to the time of day in UTC, in milliseconds since midnight.
void Randomize() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  randSeed = static_cast<uint32_t>((ts.tv_sec % 86400) * 1000 + ts.tv_nsec / 1000000);
}

// A number uniform in 0 .. range - 1.
uint32_t Random(uint32_t range) {
  randSeed = randSeed * 134775813u + 1u;
  return static_cast<uint32_t>((static_cast<uint64_t>(randSeed) * range) >> 32);
}

std::string DrawBoundaryDigits() {
  std::string digits;
  for (int i = 0; i < 8; ++i) digits += static_cast<char>('0' + Random(9));
  return digits;
}

constexpr std::string_view kCrLf = "\r\n";
// Attachment bytes are read and encoded in blocks of whole lines of this many
// input bytes, so that each block goes to the output in one write and memory
// stays bounded whatever the file's size.
constexpr size_t kBase64Block = size_t{57} * 1024;
constexpr size_t kUUBlock = size_t{45} * 1456;

// Fills `block` with up to `size` bytes; fewer only at the end of the data.
size_t FillBlock(TAttachmentReader& in, std::string& block, size_t size) {
  block.resize(size);
  size_t n = 0;
  while (n < size) {
    const size_t k = in.Read(block.data() + n, size - n);
    if (k == 0) break;
    n += k;
  }
  block.resize(n);
  return n;
}

std::string LowerShownName(const TmsAttItem& item) { return LowerCase(item.ShownFileName()); }

// The length of `n` bytes as base64 lines of 57 bytes (76 characters)
// separated by CR LF, the last without one.
int64_t Base64TextSize(int64_t n) {
  if (n <= 0) return 0;
  const int64_t lines = (n + 56) / 57;
  return n / 57 * 76 + (n % 57 + 2) / 3 * 4 + 2 * (lines - 1);
}

std::string Quoted(std::string_view text) {
  std::string s = "\"";
  s += text;
  s += '"';
  return s;
}

}  // namespace

std::string NewBoundary() {
  // The clock is read again and again, and a drawn number of extra times,
  // so that the final state depends on how long the reseeding took.
  for (int i = 0; i < 101; ++i) {
    Randomize();
    PumpMessages();
  }
  uint32_t n = Random(30);
  for (uint32_t i = 0; i <= n; ++i) {
    Randomize();
    PumpMessages();
  }
  return DrawBoundaryDigits();
}

// ---- TmsCustomEncoder ----

TmsCustomEncoder::TmsCustomEncoder(TmsCustomMessage& message) : message_(message) {
  message_.ForEachBodyLine([this](std::string_view line) {
    if (line.size() > kShortStringMax) longLines_ = true;
    bodyScan_.Add(line);
    bodyScan_.EndLine();
  });
  bodyUnsafe_ = bodyScan_.LineBreaks() || bodyScan_.HasNul();
  // Header words that are not UTF-8 are labelled like the body.
  headerCharset_ = !message_.CustomCharSet().empty() ? message_.CustomCharSet() : "iso-8859-1";
}

std::string TmsCustomEncoder::NewBoundary() {
  // A message written before gets the boundaries it had then, in the same
  // order, so that every writing of it gives the same bytes.
  std::vector<std::string>& kept = message_.boundaries_;
  if (boundariesUsed_ < kept.size()) return kept[boundariesUsed_++];
  std::string b = tw::NewBoundary();
  // Two draws within one clock reading would repeat; go on drawing from the
  // generator until the boundary is new for this message.
  while (std::find(kept.begin(), kept.end(), b) != kept.end()) b = DrawBoundaryDigits();
  kept.push_back(b);
  ++boundariesUsed_;
  return b;
}

void TmsCustomEncoder::Encode() {
  if (!out_) throw Exception("The encoder has no output stream");
  // Whatever the stream held before must not trail the message.
  out_->SetPosition(0);
  if (out_->Size() > 0) out_->SetSize(0);
  WriteHeaders();
  if (message_.Encoding() == meUU) {
    WriteUUMessage();
    return;
  }
  const std::string ct = message_.ContentType();
  const bool hasAttachments = message_.Attachments().Count() > 0;
  if (ct == "multipart/mixed") {
    WriteMultipart(ct, false);
  } else if (ct == "text/plain" || (!message_.DetermineContentType() && ct != "text/html" && ct != "text/rtf")) {
    if (hasAttachments)
      WriteSingleAttachment();
    else
      WritePlainText(ct);
  } else if (ct == "text/html" || ct == "text/rtf") {
    // Without body lines the type came from the one attachment, whose bytes
    // are the content.
    if (message_.BodyEmpty() && hasAttachments)
      WriteSingleAttachment();
    else
      WriteFormattedBody(ct);
  } else if (ct == "multipart/alternative") {
    WriteMultipart(ct, true);
  } else {
    WriteSingleAttachment();
  }
}

void TmsCustomEncoder::WriteLine(std::string_view text) {
  out_->WriteBuffer(text.data(), text.size());
  out_->WriteBuffer(kCrLf.data(), kCrLf.size());
}

void TmsCustomEncoder::WriteHeaderLine(std::string_view line) {
  // Only the value is text; the name and its colon stay as they are.
  const size_t colon = line.find(':');
  const size_t at = colon == std::string_view::npos ? 0 : colon + 1;
  std::string text(line.substr(0, at));
  text += EncodeHeaderText(line.substr(at), headerCharset_);
  WriteLine(FoldHeaderLine(text));
}

std::string TmsCustomEncoder::QuotedName(const std::string& name) const {
  return DisplayNamePhrase(name, headerCharset_);
}

void TmsCustomEncoder::WriteAddressHeader(std::string_view label, const TmsAddressList& list) {
  const int count = list.Count();
  if (count == 0) return;
  std::string padded(label);
  if (padded.empty() || padded.back() != ':') padded += ':';
  padded = PadRight(padded, 10);
  for (int i = 0; i < count; ++i) {
    const TmsMailAddress& item = list.Items(i);
    std::string line = i == 0 ? padded : std::string(10, ' ');
    line += QuotedName(item.Name());
    line += " <";
    line += item.Address();
    line += i + 1 < count ? ">," : ">";
    WriteLine(FoldHeaderLine(line));
  }
}

void TmsCustomEncoder::DeleteOwnHeaders() {
  TmsHeaders& headers = message_.Headers();
  // Writing a message again (for a second host) must not take away the
  // second header of a name that survived the first write.
  auto& done = message_.headersAfterOwnDeletion_;
  bool& tookReceipt = message_.ownDeletionTookReceipt_;
  if (done && *done == headers) {
    // Only a Return-Receipt-To asked away since the last write is left to go.
    if (message_.RemoveRRHeader() && !tookReceipt) {
      DeleteHeader(headers, "Return-Receipt-To");
      done = headers;
      tookReceipt = true;
    }
    return;
  }
  for (const char* name : {"From", "To", "CC", "BCC"}) DeleteHeader(headers, name);
  if (message_.RemoveRRHeader()) DeleteHeader(headers, "Return-Receipt-To");
  for (const char* name :
       {"X-Priority", "Subject", "Mime-Version", "Content-Type", "X-Encoding", "Content-Transfer-Encoding"})
    DeleteHeader(headers, name);
  done = headers;
  tookReceipt = message_.RemoveRRHeader();
}

void TmsCustomEncoder::WriteCommonHeaders() {
  DeleteOwnHeaders();
  for (const std::string& line : message_.Headers()) WriteHeaderLine(line);
  if (!message_.Subject().empty()) WriteHeaderLine("Subject:  " + message_.Subject());
  if (message_.Encoding() == meMIME) WriteLine("Mime-Version: 1.0");
}

bool TmsCustomEncoder::BodyNeedsQuotedPrintable() const {
  // 7-bit lines carry no byte over 127, no NUL and no line break inside a line.
  return message_.CharSet() == csISO8859 || longLines_ || !message_.CustomCharSet().empty() || bodyScan_.HighBytes() ||
         bodyUnsafe_;
}

std::string TmsCustomEncoder::BodyCharset() const {
  if (!message_.CustomCharSet().empty()) return message_.CustomCharSet();
  if (message_.CharSet() == csISO8859) return "iso-8859-1";
  const std::string detected = DetectedCharset(bodyScan_);
  return detected.empty() ? "us-ascii" : detected;
}

void TmsCustomEncoder::WriteBodyQuotedPrintable() {
  // Every body line ends with a line break, so the output ends with CR LF.
  TTextWriter writer(*out_, true);
  message_.ForEachBodyLine([&writer](std::string_view line) {
    writer.Write(line);
    writer.Write(kCrLf);
  });
  writer.Finish();
}

void TmsCustomEncoder::WriteBodyLines() {
  // Gathered into blocks of about kIoBlockSize bytes, one write each.
  std::string block;
  block.reserve(kIoBlockSize + 2);
  message_.ForEachBodyLine([this, &block](std::string_view line) {
    if (!block.empty() && block.size() + line.size() > kIoBlockSize) {
      out_->WriteBuffer(block.data(), block.size());
      block.clear();
    }
    if (line.size() > kIoBlockSize) {
      out_->WriteBuffer(line.data(), line.size());
    } else {
      block += line;
    }
    block += kCrLf;
  });
  if (!block.empty()) out_->WriteBuffer(block.data(), block.size());
}

void TmsCustomEncoder::EncodeBodyText() {
  if (BodyNeedsQuotedPrintable())
    WriteBodyQuotedPrintable();
  else
    WriteBodyLines();
}

namespace {

std::string TextCharsetLine(const std::string& contentType, const TmsCustomMessage& message,
                            const std::string& charset) {
  if (!message.CustomCharSet().empty())
    return CutShort("Content-Type: " + contentType + "; charset=") + Quoted(message.CustomCharSet());
  return CutShort("Content-Type: " + contentType + "; charset=" + Quoted(charset));
}

}  // namespace

void TmsCustomEncoder::WritePlainText(const std::string& contentType) {
  // A type left empty (a cleared message written with derivation off) would
  // give a header without a type.
  WriteLine(TextCharsetLine(contentType.empty() ? "text/plain" : contentType, message_, BodyCharset()));
  WriteLine(BodyNeedsQuotedPrintable() ? "Content-Transfer-Encoding: quoted-printable"
                                       : "Content-Transfer-Encoding: 7bit");
  WriteLine("");
  EncodeBodyText();
}

void TmsCustomEncoder::WriteFormattedBody(const std::string& contentType) {
  std::string line = contentType == "text/html" ? "Content-Type: text/html" : "Content-Type: text/rtf";
  if (message_.CharSet() == csISO8859)
    line += "; charset=\"iso-8859-1\"";
  else if (const std::string detected = DetectedCharset(bodyScan_); !detected.empty())
    line += "; charset=" + Quoted(detected);
  WriteLine(line);
  WriteLine("Content-Transfer-Encoding: quoted-printable");
  WriteLine("");
  WriteBodyQuotedPrintable();
}

void TmsCustomEncoder::WriteSingleAttachment() {
  TmsAttList& list = message_.Attachments();
  TmsAttItem& item = list.Items(0);
  const std::string shown = item.ShownFileName();
  const std::string lower = LowerCase(shown);
  const bool htm = list.Count() == 1 && lower == "_htmbody.htm";
  const bool rtf = list.Count() == 1 && lower == "_rtfbody.rtf";
  const PartCoding coding = CodingOf(item);
  if (htm)
    WriteLine("Content-Type: text/html" + CharsetParameter(coding));
  else if (rtf)
    WriteLine("Content-Type: text/rtf" + CharsetParameter(coding));
  else
    WriteLine(FoldHeaderLine("Content-Type: " + coding.type + CharsetParameter(coding) + NameParameter(shown)));
  WriteLine(std::string("Content-Transfer-Encoding: ") + TransferEncodingWord(coding.encoding));
  if (!htm && !rtf) WriteLine(FoldHeaderLine("Content-Disposition: attachment" + FileNameParameter(shown)));
  WriteLine("");
  // The message ends with a line end; quoted-printable ends its last line
  // with a soft break so the text gains no line break.
  if (!WriteAttachmentData(item, coding)) WriteRaw(coding.encoding == kTransferQuotedPrintable ? "=\r\n" : "\r\n");
}

void TmsCustomEncoder::WriteMultipart(const std::string& contentType, bool alternative) {
  TmsAttList& list = message_.Attachments();
  const int count = list.Count();
  const bool noBody = message_.BodyEmpty();
  bool htmFirst = count > 0 && noBody && LowerShownName(list.Items(0)) == "_htmbody.htm";
  bool rtfFirst = count > 0 && noBody && LowerShownName(list.Items(0)) == "_rtfbody.rtf";

  std::string b = NewBoundary();
  WriteLine("Content-Type: " + contentType + "; boundary=" + Quoted(b));
  WriteLine("");
  WriteLine("This is a multipart message in MIME format");
  WriteLine("");
  WriteLine("--" + b);

  bool altFirst = LowerShownName(list.Items(0)).starts_with("_alt.");
  std::string outer = b;
  bool nested = false;
  if (altFirst && !alternative) {
    // A mixed message that opens with alternatives: the body text and the
    // leading "_alt." attachments form a nested alternative part.
    b = NewBoundary();
    nested = true;
    WriteLine("Content-Type:  multipart/alternative; boundary=" + Quoted(b));
    WriteLine("Content-Transfer-Encoding: 7bit");
    WriteLine("");
    WriteLine("--" + b);
  }

  // Each part's content is followed by exactly the delimiter's CR LF, then
  // the boundary line.
  if (!noBody) {
    WriteLine(TextCharsetLine("text/plain", message_, BodyCharset()));
    WriteLine(BodyNeedsQuotedPrintable() ? "Content-Transfer-Encoding: quoted-printable"
                                         : "Content-Transfer-Encoding: 7bit");
    WriteLine("");
    EncodeBodyText();
    WriteRaw(kCrLf);
    WriteLine("--" + b);
  }

  for (int i = 0; i < count; ++i) {
    TmsAttItem& item = list.Items(i);
    if (i > 0) {
      WriteLine("--" + b);
      htmFirst = rtfFirst = false;
    }
    const bool plain = !alternative && !altFirst && !htmFirst && !rtfFirst;
    const std::string shown = item.ShownFileName();
    const PartCoding coding = CodingOf(item);
    std::string ct = "Content-Type: " + coding.type + CharsetParameter(coding);
    if (plain) ct += NameParameter(shown);
    WriteLine(FoldHeaderLine(ct));
    WriteLine(std::string("Content-Transfer-Encoding: ") + TransferEncodingWord(coding.encoding));
    if (plain) WriteLine(FoldHeaderLine("Content-Disposition: attachment" + FileNameParameter(shown)));
    WriteLine("");
    WriteAttachmentData(item, coding);
    WriteRaw(kCrLf);
    if (i + 1 == count) {
      WriteLine("--" + b + "--");
      if (nested && b != outer) WriteLine("--" + outer + "--");
    } else if (altFirst && !LowerShownName(list.Items(i + 1)).starts_with("_alt.")) {
      WriteLine("--" + b + "--");
      altFirst = false;
      b = outer;
    }
  }
}

void TmsCustomEncoder::WriteRaw(std::string_view bytes) { out_->WriteBuffer(bytes.data(), bytes.size()); }

TmsCustomEncoder::PartCoding TmsCustomEncoder::CodingOf(const TmsAttItem& item) const {
  PartCoding coding{item.TransferEncoding(), "", item.ContentType()};
  if (coding.encoding != kTransfer7Bit && coding.encoding != kTransferQuotedPrintable) return coding;
  // Text is read once ahead to see what it holds: 7-bit lines that cannot
  // carry it become quoted-printable, and bytes over 127 name a charset.
  TAttachmentReader in(item);
  TTextScan scan;
  std::string block;
  while (FillBlock(in, block, kIoBlockSize) > 0) {
    scan.Add(block);
    PumpMessages();
  }
  if (coding.encoding == kTransfer7Bit && !scan.Is7Bit()) {
    if (SameText(item.ContentType(), "message/rfc822")) {
      if (!scan.Needs7BitEscape() && message_.RelayOffers().eightBitMime) {
        coding.encoding = kTransfer8Bit;
      } else {
        coding.encoding = kTransferBase64;
        coding.type = "application/octet-stream";
      }
    } else {
      coding.encoding = kTransferQuotedPrintable;
    }
  }
  if (StartsText("text/", item.ContentType())) coding.charset = DetectedCharset(scan);
  return coding;
}

std::string TmsCustomEncoder::CharsetParameter(const PartCoding& coding) {
  return coding.charset.empty() ? std::string() : "; charset=" + Quoted(coding.charset);
}

bool TmsCustomEncoder::WriteAttachmentData(TmsAttItem& item, const PartCoding& coding) {
  TAttachmentReader in(item);
  std::string block;
  if (coding.encoding == kTransfer7Bit || coding.encoding == kTransfer8Bit ||
      coding.encoding == kTransferQuotedPrintable) {
    TTextWriter writer(*out_, coding.encoding == kTransferQuotedPrintable);
    while (FillBlock(in, block, kIoBlockSize) > 0) writer.Write(block);
    return writer.Finish();
  }
  // Base64 lines of 57 bytes, separated by CR LF; the last line has none of
  // its own (the delimiter's follows). A text that is only measured, and is
  // too long to be held anyway, gets the lines' length without them.
  if (auto* measure = dynamic_cast<TMeasureStream*>(out_)) {
    const std::optional<int64_t> length = in.Length();
    if (length && measure->SkipUnkept(Base64TextSize(*length))) return *length == 0;
  }
  std::string text;
  text.reserve(kBase64Block / 57 * 78 + 80);
  bool any = false;
  for (;;) {
    const size_t n = FillBlock(in, block, kBase64Block);
    if (n == 0) break;
    text.clear();
    if (any) text.append(kCrLf);
    EncodeBase64Lines(block, text, true);
    // Drop the line end of the last line, and the empty line that follows
    // a block of whole lines.
    text.resize(text.size() - (n % 57 == 0 ? 4 : 2));
    out_->WriteBuffer(text.data(), text.size());
    any = true;
    PumpMessages();
    if (n < kBase64Block) break;
  }
  return !any;
}

void TmsCustomEncoder::WriteUUMessage() {
  WriteLine("");
  WriteBodyLines();
  TmsAttList& list = message_.Attachments();
  std::string block;
  block.reserve(kUUBlock / 45 * 63 + 80);
  for (int i = 0; i < list.Count(); ++i) {
    TmsAttItem& item = list.Items(i);
    WriteLine("");
    WriteLine("begin 600 " + item.ShownFileName());
    // Whole lines of 45 bytes, then a shorter line for what is left. Data
    // whose length is a multiple of 45 gets no empty data line: uudecode
    // takes a lone grave accent as the end of the data and then requires the
    // "end" line.
    TAttachmentReader in(item);
    std::string data;
    for (;;) {
      const size_t n = FillBlock(in, data, kUUBlock);
      const size_t whole = n - n % 45;
      block.clear();
      if (whole > 0) EncodeUULines(std::string_view(data).substr(0, whole), block, false);
      if (whole < n) EncodeUULines(std::string_view(data).substr(whole), block, true);
      out_->WriteBuffer(block.data(), block.size());
      PumpMessages();
      if (n < kUUBlock) break;
    }
    WriteLine("`");
    WriteLine("end");
  }
}

// ---- TmsMessageEncoder ----

TmsMessageEncoder::TmsMessageEncoder(TmsMessage& message) : TmsCustomEncoder(message), mail_(message) {}

void TmsMessageEncoder::WriteHeaders() {
  const TmsMailAddress& sender = mail_.Sender();
  WriteLine(FoldHeaderLine("From:     " + QuotedName(sender.Name()) + " <" + sender.Address() + ">"));
  WriteAddressHeader("To", mail_.Recipients());
  WriteAddressHeader("CC", mail_.CC());
  if (mail_.ReturnReceipt()) WriteHeaderLine("Return-Receipt-To: <" + sender.Address() + ">");
  if (mail_.Priority() == ptLow) WriteLine("X-Priority: 5");
  if (mail_.Priority() == ptHigh) WriteLine("X-Priority: 1");
  WriteCommonHeaders();
}

// ---- TmsArticleEncoder ----

TmsArticleEncoder::TmsArticleEncoder(TmsArticle& article) : TmsCustomEncoder(article), article_(article) {}

void TmsArticleEncoder::WriteHeaders() {
  const TmsMailAddress& sender = article_.Sender();
  WriteHeaderLine("From:     " + sender.Name() + " <" + sender.Address() + ">");
  WriteHeaderLine("Newsgroups: " + article_.NewsGroups());
  WriteCommonHeaders();
}

}  // namespace tw
