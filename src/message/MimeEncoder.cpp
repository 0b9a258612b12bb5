#include "message/MimeEncoder.h"

#include <algorithm>
#include <cstdint>
#include <ctime>

#include "base/Exception.h"
#include "base/Streams.h"
#include "base/StringUtils.h"
#include "message/TransferEncodings.h"
#include "message/Message.h"
#include "message/MessageParts.h"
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
// Attachment bytes are encoded in blocks of whole lines of this many input
// bytes, so that each block goes to the output in one write.
constexpr size_t kBase64Block = 57 * 1024;
constexpr size_t kUUBlock = 45 * 1456;

std::string LowerShownName(const TmsAttItem& item) { return LowerCase(item.ShownFileName()); }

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
  for (const std::string& line : message_.Body())
    if (line.size() > kShortStringMax) {
      longLines_ = true;
      break;
    }
}

std::string TmsCustomEncoder::NewBoundary() {
  std::string b = tw::NewBoundary();
  // Two draws within one clock reading would repeat; go on drawing from the
  // generator until the boundary is new for this message.
  while (std::find(boundaries_.begin(), boundaries_.end(), b) != boundaries_.end()) b = DrawBoundaryDigits();
  boundaries_.push_back(b);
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
    if (message_.Body().Empty() && hasAttachments)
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

std::string TmsCustomEncoder::QuotedName(const std::string& name) {
  if (name.find('"') != std::string::npos) return name;
  if (name.find_first_of(".,;:<>@[]()") == std::string::npos) return name;
  // Cut inside the quotes, so that the quoted form stays closed within 255.
  return Quoted(std::string_view(name).substr(0, kShortStringMax - 2));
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
    WriteLine(i == 0 ? CutShort(line) : line);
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
  for (const char* name : {"X-Priority", "Subject", "Mime-Version", "Content-Type", "X-Encoding",
                           "Content-Transfer-Encoding"})
    DeleteHeader(headers, name);
  done = headers;
  tookReceipt = message_.RemoveRRHeader();
}

void TmsCustomEncoder::WriteCommonHeaders() {
  DeleteOwnHeaders();
  for (const std::string& line : message_.Headers()) WriteLine(line);
  if (!message_.Subject().empty()) WriteLine(CutShort("Subject:  " + message_.Subject()));
  if (message_.Encoding() == meMIME) WriteLine("Mime-Version: 1.0");
}

bool TmsCustomEncoder::BodyNeedsQuotedPrintable() const {
  return message_.CharSet() == csISO8859 || longLines_ || !message_.CustomCharSet().empty();
}

void TmsCustomEncoder::WriteBodyQuotedPrintable() {
  TMemoryStream text;
  size_t total = 0;
  for (const std::string& line : message_.Body()) total += line.size() + 2;
  text.Reserve(total);
  for (const std::string& line : message_.Body()) {
    text.WriteString(line);
    text.WriteString(kCrLf);
  }
  TStringList unused;
  TQuotedPrintable(text, unused).EncodeToStream(*out_);
}

void TmsCustomEncoder::EncodeBodyText() {
  if (BodyNeedsQuotedPrintable())
    WriteBodyQuotedPrintable();
  else
    for (const std::string& line : message_.Body()) WriteLine(line);
}

namespace {

std::string TextCharsetLine(const std::string& contentType, const TmsCustomMessage& message) {
  if (!message.CustomCharSet().empty())
    return CutShort("Content-Type: " + contentType + "; charset=") + Quoted(message.CustomCharSet());
  if (message.CharSet() == csISO8859) return CutShort("Content-Type: " + contentType + "; charset=\"iso-8859-1\"");
  return CutShort("Content-Type: " + contentType + "; charset=\"us-ascii\"");
}

}  // namespace

void TmsCustomEncoder::WritePlainText(const std::string& contentType) {
  // A type left empty (a cleared message written with derivation off) would
  // give a header without a type.
  WriteLine(TextCharsetLine(contentType.empty() ? "text/plain" : contentType, message_));
  WriteLine(BodyNeedsQuotedPrintable() ? "Content-Transfer-Encoding: quoted-printable"
                                       : "Content-Transfer-Encoding: 7bit");
  WriteLine("");
  EncodeBodyText();
}

void TmsCustomEncoder::WriteFormattedBody(const std::string& contentType) {
  std::string line = contentType == "text/html" ? "Content-Type: text/html" : "Content-Type: text/rtf";
  if (message_.CharSet() == csISO8859) line += "; charset=\"iso-8859-1\"";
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
  if (htm)
    WriteLine("Content-Type: text/html");
  else if (rtf)
    WriteLine("Content-Type: text/rtf");
  else
    WriteLine("Content-Type: " + item.ContentType() + "; name=" + Quoted(shown));
  WriteLine(std::string("Content-Transfer-Encoding: ") + TransferEncodingWord(item.TransferEncoding()));
  if (!htm && !rtf) WriteLine("Content-Disposition: attachment; filename=" + Quoted(shown));
  WriteLine("");
  WriteAttachmentData(item);
}

void TmsCustomEncoder::WriteMultipart(const std::string& contentType, bool alternative) {
  TmsAttList& list = message_.Attachments();
  const int count = list.Count();
  const bool noBody = message_.Body().Empty();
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

  if (!noBody) {
    WriteLine(TextCharsetLine("text/plain", message_));
    WriteLine(BodyNeedsQuotedPrintable() ? "Content-Transfer-Encoding: quoted-printable"
                                         : "Content-Transfer-Encoding: 7bit");
    WriteLine("");
    EncodeBodyText();
    WriteLine("");
    WriteLine("--" + b);
  }

  for (int i = 0; i < count; ++i) {
    TmsAttItem& item = list.Items(i);
    if (i > 0) {
      WriteLine("");
      WriteLine("--" + b);
      htmFirst = rtfFirst = false;
    }
    const bool plain = !alternative && !altFirst && !htmFirst && !rtfFirst;
    const std::string shown = item.ShownFileName();
    std::string ct = "Content-Type: " + item.ContentType();
    if (plain) ct += "; name=" + Quoted(shown);
    WriteLine(ct);
    WriteLine(std::string("Content-Transfer-Encoding: ") + TransferEncodingWord(item.TransferEncoding()));
    if (plain) WriteLine("Content-Disposition: attachment; filename=" + Quoted(shown));
    WriteLine("");
    WriteAttachmentData(item);
    WriteLine("");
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

void TmsCustomEncoder::WriteAttachmentData(TmsAttItem& item) {
  switch (item.TransferEncoding()) {
    case kTransferQuotedPrintable: {
      TStringList unused;
      TQuotedPrintable(item.Data(), unused).EncodeToStream(*out_);
      return;
    }
    case kTransfer7Bit: {
      // Text lines broken at CR LF, lone CR and lone LF; a NUL ends the text.
      std::string_view text = item.Data().Data();
      text = text.substr(0, text.find('\0'));
      size_t p = 0;
      while (p < text.size()) {
        size_t e = text.find_first_of("\r\n", p);
        if (e == std::string_view::npos) {
          WriteLine(text.substr(p));
          break;
        }
        WriteLine(text.substr(p, e - p));
        p = e + 1;
        if (text[e] == '\r' && p < text.size() && text[p] == '\n') ++p;
      }
      return;
    }
    default: {
      // Base64 lines of 57 bytes; data whose length is a multiple of 57
      // (none included) ends with an empty line.
      std::string_view data = item.Data().Data();
      std::string block;
      block.reserve(kBase64Block / 57 * 78 + 80);
      size_t off = 0;
      for (bool last = false; !last;) {
        size_t n = std::min(kBase64Block, data.size() - off);
        last = off + n == data.size();
        block.clear();
        off += EncodeBase64Lines(data.substr(off, n), block, last);
        out_->WriteBuffer(block.data(), block.size());
        PumpMessages();
      }
      return;
    }
  }
}

void TmsCustomEncoder::WriteUUMessage() {
  WriteLine("");
  for (const std::string& line : message_.Body()) WriteLine(line);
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
    std::string_view data = item.Data().Data();
    size_t off = 0;
    while (data.size() - off >= 45) {
      block.clear();
      off += EncodeUULines(data.substr(off, std::min(kUUBlock, data.size() - off)), block, false);
      out_->WriteBuffer(block.data(), block.size());
      PumpMessages();
    }
    if (off < data.size()) {
      block.clear();
      EncodeUULines(data.substr(off), block, true);
      out_->WriteBuffer(block.data(), block.size());
    }
    WriteLine("`");
    WriteLine("end");
  }
}

// ---- TmsMessageEncoder ----

TmsMessageEncoder::TmsMessageEncoder(TmsMessage& message) : TmsCustomEncoder(message), mail_(message) {}

void TmsMessageEncoder::WriteHeaders() {
  const TmsMailAddress& sender = mail_.Sender();
  WriteLine("From:     " + QuotedName(sender.Name()) + " <" + sender.Address() + ">");
  WriteAddressHeader("To", mail_.Recipients());
  WriteAddressHeader("CC", mail_.CC());
  if (mail_.ReturnReceipt()) WriteLine(CutShort("Return-Receipt-To: <" + sender.Address() + ">"));
  if (mail_.Priority() == ptLow) WriteLine("X-Priority: 5");
  if (mail_.Priority() == ptHigh) WriteLine("X-Priority: 1");
  WriteCommonHeaders();
}

// ---- TmsArticleEncoder ----

TmsArticleEncoder::TmsArticleEncoder(TmsArticle& article) : TmsCustomEncoder(article), article_(article) {}

void TmsArticleEncoder::WriteHeaders() {
  const TmsMailAddress& sender = article_.Sender();
  WriteLine(CutShort("From:     " + sender.Name() + " <" + sender.Address() + ">"));
  WriteLine("Newsgroups: " + article_.NewsGroups());
  WriteCommonHeaders();
}

}  // namespace tw
