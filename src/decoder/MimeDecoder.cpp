#include "decoder/MimeDecoder.h"

#include "base/StringUtils.h"
#include "decoder/HeaderParams.h"
#include "message/TransferEncodings.h"
#include "message/UUEncoding.h"
#include "platform/MessagePump.h"

namespace tw {

const char* ParserErrorText(int number) {
  switch (number) {
    case kParserNoHeaders: return "Unable to retrieve headers";
    case kParserNoContentType: return "Missing required field: Content-Type";
    case kParserNoClosingBoundary: return "Cannot find closing boundary";
    case kParserNoBoundary: return "Cannot find boundary";
    case kParserBadAttachment: return "Error decoding the attachment";
    case kParserTooDeep: return "MIME parts are nested too deeply";
    default: return "";
  }
}

void RaiseParserError(int number) { throw EMessageParserError(ParserErrorText(number)); }

std::string GetHeaderParam(std::string_view name, std::string_view value) {
  std::string upper = UpperCase(value);
  size_t p = upper.find(UpperCase(name));
  if (p == std::string::npos) return std::string();
  size_t from = p + name.size() + 1;
  std::string rest = from < value.size() ? Trim(value.substr(from)) : std::string();
  std::string result;
  if (!rest.empty() && rest[0] == '"') {
    size_t close = rest.find('"', 1);
    result = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else {
    // An unquoted value also ends at the ";" before the next parameter.
    result = rest.substr(0, rest.find_first_of(" ;"));
  }
  if (!result.empty() && result.back() == ';') result.pop_back();
  return Trim(result);
}

std::string GetMimeType(std::string_view value) { return Trim(value.substr(0, value.find_first_of(" ;"))); }

std::string RawHeaderValue(const TStringList& headers, std::string_view name) {
  for (const std::string& line : headers) {
    if (line.size() > name.size() && line[name.size()] == ':' && StartsText(name, line))
      return Trim(std::string_view(line).substr(name.size() + 1));
  }
  return std::string();
}

namespace {

std::string Value(const TmsHeaders& headers, std::string_view name) { return GetHeaderValue(headers, name); }

std::string AttName(std::string_view prefix, int count) { return std::string(prefix) + IntToStr(count); }

bool IsGraveLine(const std::string& line) { return line == "`"; }
bool IsEndLine(const std::string& line) { return UpperCase(line) == "END"; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The item's transfer encoding for a Content-Transfer-Encoding value
// (lower-cased); `uu` tells whether its lines are UU lines.
uint8_t TransferFrom(const std::string& te, bool& uu) {
  uu = false;
  if (te == "base64") return kTransferBase64;
  if (te.starts_with("x-uue")) {
    uu = true;
    return kTransferBase64;
  }
  if (te == "quoted-printable") return kTransferQuotedPrintable;
  return kTransfer7Bit;
}

void AppendBytes(TMemoryStream& data, const std::string& bytes) { data.Data().append(bytes); }

// The bytes of one base64 or UU data line; UU framing lines give none.
// Blanks at the line's end are not data.
std::string DecodeDataLine(std::string_view line, bool uu) {
  while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  if (!uu) return DecodeBase64(line);
  std::string l(line);
  if (IsUUBeginLine(l) || IsGraveLine(l) || IsEndLine(l)) return std::string();
  return DecodeUULine(l);
}

// Drops the one line end at the end of `data` (CR LF, LF or CR): it belongs
// to the boundary line after the part.
void DropDelimiterLineEnd(std::string& data) {
  if (data.ends_with("\r\n"))
    data.resize(data.size() - 2);
  else if (!data.empty() && (data.back() == '\n' || data.back() == '\r'))
    data.pop_back();
}

// A name cut to the short-string length without splitting a UTF-8 sequence.
std::string CutName(std::string name) {
  if (name.size() <= kShortStringMax) return name;
  size_t n = kShortStringMax;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  name.resize(n);
  return name;
}

// Decodes quoted-printable lines into `data`. When a boundary ended them,
// the hard line break after the last line is the boundary's.
void DecodeQuotedLines(TStringList& lines, TMemoryStream& data, bool boundaryEnded) {
  size_t before = data.Data().size();
  TQuotedPrintable(data, lines).DecodeToStream();
  if (!boundaryEnded || lines.Empty()) return;
  std::string_view last = lines[lines.Count() - 1];
  while (!last.empty() && IsBlank(last.back())) last.remove_suffix(1);
  std::string& bytes = data.Data();
  if (!last.ends_with('=') && bytes.size() >= before + 2 && bytes.ends_with("\r\n")) bytes.resize(bytes.size() - 2);
}

}  // namespace

// What a part's headers say about it.
struct TmsCustomDecoder::Part {
  std::string type;  // lower-case MIME type, defaults applied
  std::string charset;
  std::string boundary;
  std::string te;  // lower-case transfer encoding
  bool attachment = false;  // Content-Disposition: attachment
  std::string name;  // UTF-8; from filename, else from name

  Part(const TmsHeaders& headers, bool inDigest) {
    std::string ct = RawHeaderValue(headers, "Content-Type");
    THeaderParams params(ct);
    type = params.Word();
    // RFC 2045: no type is text/plain (message/rfc822 inside a digest, RFC
    // 2046), and so is a type that is not a type ("text").
    if (ct.empty())
      type = inDigest ? "message/rfc822" : "text/plain";
    else if (type.find('/') == std::string::npos)
      type = "text/plain";
    charset = LowerCase(Trim(params.Get("charset")));
    boundary = params.Get("boundary");
    std::string cte = RawHeaderValue(headers, "Content-Transfer-Encoding");
    te = LowerCase(cte.substr(0, cte.find_first_of(" \t;(")));
    THeaderParams disposition(RawHeaderValue(headers, "Content-Disposition"));
    attachment = disposition.Word() == "attachment";
    name = disposition.GetUtf8("filename");
    if (name.empty()) name = params.GetUtf8("name");
  }

  bool Multipart() const { return type.starts_with("multipart/"); }
  bool Text() const { return type.starts_with("text/"); }
};

TmsCustomDecoder::TmsCustomDecoder(TStream& source) {
  LineSource.LoadFromStream(source);
  Rewind();
  // Lines joined without their positions use the text's first line end.
  const std::string& text = LineSource.Data();
  size_t e = text.find_first_of("\r\n");
  if (e != std::string::npos) lineEnd_ = text.compare(e, 2, "\r\n") == 0 ? "\r\n" : text.substr(e, 1);
}

void TmsCustomDecoder::Rewind() {
  LineSource.Rewind();
  lineStart_ = nextStart_ = 0;
  inStep_ = true;
}

bool TmsCustomDecoder::NextLine(std::string& line) {
  LineSource.NextLine(line);
  if (LineSource.AtEnd()) return false;
  if (inStep_) {
    const std::string& text = LineSource.Data();
    size_t end = nextStart_ + line.size();
    if (end <= text.size() && text.compare(nextStart_, line.size(), line) == 0 &&
        (end == text.size() || text[end] == '\r' || text[end] == '\n')) {
      lineStart_ = nextStart_;
      if (end < text.size()) end += text.compare(end, 2, "\r\n") == 0 ? 2 : 1;
      nextStart_ = end;
    } else {
      inStep_ = false;
    }
  }
  return true;
}

void TmsCustomDecoder::ReadHeaderBlock(TmsHeaders& list) {
  list.Clear();
  std::string line;
  bool more;
  while ((more = NextLine(line)) && !line.empty() && line != TLineStream::EndMarker) {
    if ((line[0] == ' ' || line[0] == '\t') && !list.Empty())
      list[list.Count() - 1] += line;  // unfolding: the line break goes, the blank stays
    else
      list.Add(line);
  }
  if (more && line == TLineStream::EndMarker) RaiseParserError(kParserNoHeaders);
}

void TmsCustomDecoder::Decode() {
  ReadHeaderBlock(MessageHeaders);
  ApplyHeaders();
  try {
    if (Value(MessageHeaders, "MIME-VERSION") == "1.0")
      DecodeMime();
    else
      DecodePlain();
  } catch (const EMessageParserError& e) {
    AttachSourceText(e.Message());
  }
  RemoveFinalDot();
}

void TmsCustomDecoder::DecodePlain() {
  std::string line;
  while (NextLine(line)) {
    if (IsUUBeginLine(line)) {
      TStringList& body = target_->Body();
      if (!body.Empty() && body[body.Count() - 1].empty()) body.Delete(body.Count() - 1);
      DecodeUUBlocks(line);
      target_->SetEncoding(meUU);
      if (LineSource.AtEnd()) break;
    }
    target_->Body().Add(line);
  }
}

void TmsCustomDecoder::DecodeUUBlocks(std::string beginLine) {
  std::string line;
  do {
    auto item = std::make_unique<TmsAttItem>();
    try {
      std::string name = CutShort(UUBeginFileName(beginLine));
      if (name.empty()) name = AttName("att.", target_->Attachments().Count());
      item->SetFileName(name);
      while (NextLine(line) && !IsGraveLine(line) && !IsEndLine(line))
        if (!line.empty()) AppendBytes(item->Data(), DecodeUULine(CutShort(line)));
    } catch (const Exception&) {
      RaiseParserError(kParserBadAttachment);
    }
    target_->Attachments().AddItem(std::move(item));
    // The text after the block stays in the body, up to the next block; the
    // "end" line and one empty line around a block are the block's.
    TStringList& body = target_->Body();
    bool first = true;
    while (NextLine(line)) {
      if (IsUUBeginLine(line)) {
        if (!body.Empty() && body[body.Count() - 1].empty()) body.Delete(body.Count() - 1);
        beginLine = line;
        break;
      }
      if (first && (IsEndLine(line) || line.empty())) {
        first = !line.empty();  // after "end", one empty line is the block's too
        continue;
      }
      first = false;
      body.Add(line);
    }
  } while (!LineSource.AtEnd());
}

void TmsCustomDecoder::DecodeMime() {
  if (Value(MessageHeaders, "X-Mailer") == "V Mailsystem R #0001") DeleteHeader(MessageHeaders, "Content-Type");
  Part part(MessageHeaders, false);
  if (part.Multipart()) {
    DecodeMultipart(part, 0, Branch::First);
    return;
  }
  std::string name = THeaderParams(RawHeaderValue(MessageHeaders, "Content-Type")).Get("name");
  if (part.Text() && !part.attachment && (name.empty() || name == "cc:Mail"))
    DecodeText();
  else
    DecodeSinglePart();
}

void TmsCustomDecoder::DecodeQuotedBody() {
  TMemoryStream decoded;
  TQuotedPrintable(decoded, target_->Body()).DecodeToStream();
  target_->Body().SetText(decoded.Data());
}

void TmsCustomDecoder::DecodeText() {
  Part part(MessageHeaders, false);
  if (part.type == "text/html" || part.type == "text/rtf") target_->SetContentType(part.type);
  if (!part.charset.empty()) target_->SetCustomCharSet(part.charset);
  const std::string& te = part.te;
  TStringList& body = target_->Body();
  body.Clear();
  if (te == "quoted-printable") target_->SetCharSet(csISO8859);
  std::string line;
  bool uuFound = false;
  if (te != "base64") {
    while (NextLine(line)) {
      body.Add(line);
      if (IsUUBeginLine(line)) {
        uuFound = true;
        break;
      }
    }
  }
  if (uuFound) {
    // UU blocks inside a MIME text: read the body again as plain text. The
    // header block was applied once already and is not applied again.
    Rewind();
    body.Clear();
    ReadHeaderBlock(MessageHeaders);
    DecodePlain();
    return;
  }
  if (te == "quoted-printable") {
    DecodeQuotedBody();
  } else if (te == "base64") {
    TMemoryStream decoded;
    while (NextLine(line))
      if (!line.empty()) AppendBytes(decoded, DecodeDataLine(line, false));
    if (decoded.Size() > 0) body.SetText(decoded.Data());
  }
}

void TmsCustomDecoder::DecodeSinglePart() {
  if (RawHeaderValue(MessageHeaders, "Content-Type").empty()) RaiseParserError(kParserNoContentType);
  Part part(MessageHeaders, false);
  auto item = std::make_unique<TmsAttItem>();
  try {
    std::string name = part.name.empty() ? AttName("att.", target_->Attachments().Count()) +
                                               (part.type == "message/rfc822" ? ".eml" : "")
                                         : CutName(part.name);
    item->SetFileName(name);
    item->SetContentType(part.type);
    bool uu = false;
    uint8_t enc = TransferFrom(part.te, uu);
    item->SetTransferEncoding(enc);
    std::string line;
    if (enc == kTransferBase64) {
      while (NextLine(line) && line != ".")
        if (!line.empty()) AppendBytes(item->Data(), DecodeDataLine(line, uu));
    } else if (enc == kTransferQuotedPrintable) {
      TStringList quoted;
      while (NextLine(line)) quoted.Add(line);
      TQuotedPrintable(item->Data(), quoted).DecodeToStream();
    } else {
      ReadRawPart(item->Data().Data());
    }
  } catch (const EMessageParserError&) {
    throw;
  } catch (const Exception&) {
    RaiseParserError(kParserBadAttachment);
  }
  target_->Attachments().AddItem(std::move(item));
}

bool TmsCustomDecoder::IsBoundaryLine(const std::string& line, PartEnd& end) const {
  if (!line.starts_with("--")) return false;
  for (int level = static_cast<int>(Boundaries.size()) - 1; level >= 0; --level) {
    const std::string& b = Boundaries[static_cast<size_t>(level)];
    if (line.compare(0, b.size(), b) != 0) continue;
    auto blanksFrom = [&](size_t p) {
      for (; p < line.size(); ++p)
        if (!IsBlank(line[p])) return false;
      return true;
    };
    if (blanksFrom(b.size())) {
      end = {level, false};
      return true;
    }
    if (line.compare(b.size(), 2, "--") == 0 && blanksFrom(b.size() + 2)) {
      end = {level, true};
      return true;
    }
  }
  return false;
}

TmsCustomDecoder::PartEnd TmsCustomDecoder::ReadRawPart(std::string& data) {
  const std::string& text = LineSource.Data();
  const size_t start = nextStart_;
  bool byLines = !inStep_;
  PartEnd end;
  std::string line;
  bool atBoundary = false;
  for (;;) {
    bool more = NextLine(line);
    if (!byLines && !inStep_) {
      // Positions were lost at this line: what was in step is copied, the
      // rest is joined from lines.
      data.append(text, start, nextStart_ - start);
      byLines = true;
    }
    if (!more) break;
    if (IsBoundaryLine(line, end)) {
      atBoundary = true;
      break;
    }
    if (byLines) {
      data += line;
      data += lineEnd_;
    }
  }
  if (!byLines) data.append(text, start, (atBoundary ? lineStart_ : nextStart_) - start);
  if (atBoundary) DropDelimiterLineEnd(data);
  return end;
}

TmsCustomDecoder::PartEnd TmsCustomDecoder::DecodeEntity(const TmsHeaders& headers, int depth, Branch branch,
                                                         bool inDigest) {
  Part part(headers, inDigest);
  if (part.Multipart()) return DecodeMultipart(part, depth, branch);
  if (branch == Branch::First && !bodyFound_ && part.Text() && !part.attachment) return DecodeBodyPart(part);
  return DecodeLeaf(part, branch);
}

TmsCustomDecoder::PartEnd TmsCustomDecoder::DecodeMultipart(const Part& part, int depth, Branch branch) {
  if (depth >= kMaxDepth) RaiseParserError(kParserTooDeep);
  if (part.boundary.empty()) RaiseParserError(kParserNoBoundary);
  Boundaries.push_back("--" + part.boundary);
  const int level = static_cast<int>(Boundaries.size()) - 1;
  const bool alternative = part.type == "multipart/alternative";
  const bool digest = part.type == "multipart/digest";
  PartEnd end;
  std::string line;
  alternativeLevels_.push_back(alternative);
  // The preamble; a nested multipart that never opens ends at an
  // enclosing boundary.
  for (;;) {
    if (!NextLine(line)) RaiseParserError(kParserNoBoundary);
    if (IsBoundaryLine(line, end)) break;
  }
  const bool bodyBefore = bodyFound_;
  for (int child = 0; end.level == level && !end.closing; ++child) {
    PumpMessages();
    TmsHeaders headers;
    ReadHeaderBlock(headers);
    Branch childBranch = Branch::Other;
    if (child == 0 && branch != Branch::Other)
      childBranch = branch;
    else if (branch == Branch::First && alternative && bodyFound_ && !bodyBefore)
      childBranch = Branch::Alternative;  // the body was in the first alternative
    end = DecodeEntity(headers, depth + 1, childBranch, digest);
  }
  if (end.level == level) {
    // The epilogue, up to a boundary of an enclosing multipart.
    for (;;) {
      if (!NextLine(line)) {
        if (level > 0) RaiseParserError(kParserNoClosingBoundary);
        end = PartEnd{};
        break;
      }
      if (IsBoundaryLine(line, end) && end.level < level) break;
    }
  }
  alternativeLevels_.pop_back();
  Boundaries.pop_back();
  return end;
}

TmsCustomDecoder::PartEnd TmsCustomDecoder::DecodeBodyPart(const Part& part) {
  bodyFound_ = true;
  bodyType_ = part.type;
  if (part.type == "text/html" || part.type == "text/rtf") target_->SetContentType(part.type);
  if (!part.charset.empty()) target_->SetCustomCharSet(part.charset);
  if (part.te == "quoted-printable") target_->SetCharSet(csISO8859);
  TStringList& body = target_->Body();
  body.Clear();
  PartEnd end;
  bool atBoundary = false;
  std::string line;
  TMemoryStream decoded;
  try {
    while (NextLine(line)) {
      if (IsBoundaryLine(line, end)) {
        atBoundary = true;
        break;
      }
      if (part.te != "base64")
        body.Add(std::move(line));
      else if (!line.empty())
        AppendBytes(decoded, DecodeDataLine(line, false));
    }
  } catch (const Exception&) {
    RaiseParserError(kParserBadAttachment);
  }
  if (part.te == "quoted-printable") {
    DecodeQuotedLines(body, decoded, atBoundary);
    body.SetText(decoded.Data());
  } else if (part.te == "base64") {
    body.SetText(decoded.Data());
  } else if (atBoundary && !body.Empty() && body[body.Count() - 1].empty()) {
    body.Delete(body.Count() - 1);  // the boundary's line break
  }
  if (body.Empty()) body.Add("");
  if (!atBoundary) RaiseParserError(kParserNoBoundary);
  return end;
}

TmsCustomDecoder::PartEnd TmsCustomDecoder::DecodeLeaf(const Part& part, Branch branch) {
  TmsAttList& atts = target_->Attachments();
  // Every part of an alternative but one marked as an attachment is an
  // alternative, whatever its type or name.
  const bool inAlternative = !alternativeLevels_.empty() && alternativeLevels_.back();
  const bool alternative = (branch == Branch::Alternative || inAlternative) && !part.attachment;
  std::string name;
  if (alternative)
    name = AttName("_alt.", atts.Count());
  else if (!part.name.empty())
    name = CutName(part.name);
  else
    name = AttName("att.", atts.Count()) + (part.type == "message/rfc822" ? ".eml" : "");
  auto item = std::make_unique<TmsAttItem>();
  PartEnd end;
  try {
    item->SetFileName(name);
    item->SetContentType(part.type);
    bool uu = false;
    uint8_t enc = TransferFrom(part.te, uu);
    item->SetTransferEncoding(enc);
    if (enc == kTransfer7Bit) {
      end = ReadRawPart(item->Data().Data());
    } else {
      TStringList quoted;
      std::string line;
      bool atBoundary = false;
      while (NextLine(line)) {
        if (IsBoundaryLine(line, end)) {
          atBoundary = true;
          break;
        }
        if (enc == kTransferBase64) {
          if (!line.empty()) AppendBytes(item->Data(), DecodeDataLine(line, uu));
        } else {
          quoted.Add(std::move(line));
        }
      }
      if (enc == kTransferQuotedPrintable) DecodeQuotedLines(quoted, item->Data(), atBoundary);
    }
  } catch (const EMessageParserError&) {
    throw;
  } catch (const Exception&) {
    RaiseParserError(kParserBadAttachment);
  }
  atts.AddItem(std::move(item));
  return end;
}

void TmsCustomDecoder::AttachSourceText(const std::string& error) {
  TStringList& body = target_->Body();
  body.Add("The following error has been occured while processing the message:");
  body.Add(error);
  body.Add("The original message will be stored as an attachment");
  try {
    auto item = std::make_unique<TmsAttItem>();
    item->SetFileName("original.eml");
    item->SetTransferEncoding(kTransfer7Bit);
    item->SetContentType("message/rfc822");
    item->Data().Data() = LineSource.Data();
    target_->Attachments().AddItem(std::move(item));
  } catch (const Exception&) {
    // The note lines are there; the copy of the text is given up.
  }
}

void TmsCustomDecoder::RemoveFinalDot() {
  TStringList& body = target_->Body();
  if (!body.Empty() && body[body.Count() - 1] == ".") body.Delete(body.Count() - 1);
}

void TmsMessageDecoder::ApplyHeaders() { dynamic_cast<TmsMessage&>(*TargetMessage()).ReadHeaders(MessageHeaders); }

void TmsArticleDecoder::ApplyHeaders() { dynamic_cast<TmsArticle&>(*TargetMessage()).ReadHeaders(MessageHeaders); }

namespace {

template <class Decoder>
void ReadWith(TmsCustomMessage& target, TStream& stream) {
  Decoder decoder(stream);
  decoder.SetTargetMessage(&target);
  decoder.Decode();
}

// Linking the decoder library gives the message classes their reading half.
const bool readersRegistered = [] {
  SetMessageReaders(ReadWith<TmsMessageDecoder>, ReadWith<TmsArticleDecoder>);
  return true;
}();

}  // namespace

// Named on the link line of every program that links the decoder library
// (see its CMakeLists.txt), so this file and its registration are always
// linked in, even where only the message classes' LoadFromStream is called.
extern "C" const bool tw_mime_decoder_linked = readersRegistered;

}  // namespace tw
