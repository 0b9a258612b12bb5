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
bool IsEndLine(const std::string& line) { return line.size() == 3 && UpperCase(line) == "END"; }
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

// Decoded bytes are handed on in blocks of this size.
constexpr size_t kBlockSize = size_t{256} * 1024;

// Appends the bytes of one base64 or UU data line to `block`; UU framing
// lines give none. Blanks at the line's end are not data.
void AppendDataLine(std::string_view line, bool uu, std::string& block) {
  while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  if (!uu) {
    AppendDecodedBase64(line, block);
    return;
  }
  std::string l(line);
  if (IsUUBeginLine(l) || IsGraveLine(l) || IsEndLine(l)) return;
  block += DecodeUULine(l);
}

// Hands a full block on.
void PassFullBlock(std::string& block, TPartBytes& out) {
  if (block.size() < kBlockSize) return;
  out.Write(block);
  block.clear();
}

// A name cut to the short-string length without splitting a UTF-8 sequence.
std::string CutName(std::string name) {
  if (name.size() <= kShortStringMax) return name;
  size_t n = kShortStringMax;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  name.resize(n);
  return name;
}

}  // namespace

// What a part's headers say about it.
struct TmsCustomDecoder::Part {
  std::string type;  // lower-case MIME type, defaults applied
  std::string charset;
  std::string boundary;
  std::string te;           // lower-case transfer encoding
  bool attachment = false;  // Content-Disposition: attachment
  std::string name;         // UTF-8; from filename, else from name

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
  LineSource.SetSource(&source);
  Rewind();
  // Lines joined without their positions use the text's first line end.
  std::string first = LineSource.FirstLineEnd();
  if (!first.empty()) lineEnd_ = first;
}

void TmsCustomDecoder::Rewind() {
  LineSource.Rewind();
  nextStart_ = 0;
  inStep_ = true;
}

bool TmsCustomDecoder::NextLine(std::string& line) {
  LineSource.NextLine(line);
  if (LineSource.AtEnd()) return false;
  if (inStep_) {
    if (LineSource.LineOffset() == nextStart_ && !LineSource.LineEndIsNul())
      nextStart_ += line.size() + LineSource.LineEnd().size();
    else
      inStep_ = false;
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
  TMessageOutput own(*target_);
  out_ = output_ ? output_ : &own;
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
  out_ = nullptr;
}

void TmsCustomDecoder::DecodePlain() {
  std::string line;
  TBodyLines& body = out_->Body();
  while (NextLine(line)) {
    if (IsUUBeginLine(line)) {
      if (body.LastIs("")) body.DeleteLast();
      DecodeUUBlocks(line);
      target_->SetEncoding(meUU);
      if (LineSource.AtEnd()) break;
    }
    body.Add(line);
  }
}

void TmsCustomDecoder::DecodeUUBlocks(std::string beginLine) {
  std::string line, block;
  TBodyLines& body = out_->Body();
  do {
    auto item = std::make_unique<TmsAttItem>();
    TPartBytes* out = nullptr;
    try {
      std::string name = CutShort(UUBeginFileName(beginLine));
      if (name.empty()) name = AttName("att.", out_->AttachmentCount());
      item->SetFileName(name);
      out = &out_->BeginAttachment(std::move(item));
      block.clear();
      while (NextLine(line) && !IsGraveLine(line) && !IsEndLine(line)) {
        if (line.empty()) continue;
        block += DecodeUULine(CutShort(line));
        PassFullBlock(block, *out);
      }
      out->Write(block);
    } catch (const Exception&) {
      if (out) out_->DropAttachment();
      RaiseParserError(kParserBadAttachment);
    }
    out_->EndAttachment();
    // The text after the block stays in the body, up to the next block; the
    // "end" line and one empty line around a block are the block's.
    bool first = true;
    while (NextLine(line)) {
      if (IsUUBeginLine(line)) {
        if (body.LastIs("")) body.DeleteLast();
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

void TmsCustomDecoder::DecodeText() {
  Part part(MessageHeaders, false);
  if (part.type == "text/html" || part.type == "text/rtf") target_->SetContentType(part.type);
  if (!part.charset.empty()) target_->SetCustomCharSet(part.charset);
  const std::string& te = part.te;
  const bool quotedPrintable = te == "quoted-printable";
  TBodyLines& body = out_->Body();
  body.Clear();
  if (quotedPrintable) target_->SetCharSet(csISO8859);
  std::string line;
  bool uuFound = false;
  TBodySplitter split(body);
  if (te != "base64") {
    TQuotedLineDecoder quoted(split);
    while (NextLine(line)) {
      if (IsUUBeginLine(line)) {
        uuFound = true;
        break;
      }
      if (quotedPrintable)
        quoted.Line(line);
      else
        body.Add(line);
    }
    if (!uuFound && quotedPrintable) {
      quoted.Finish(false);
      split.Finish();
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
  if (te == "base64") {
    std::string block;
    try {
      while (NextLine(line)) {
        if (line.empty()) continue;
        AppendDataLine(line, false, block);
        PassFullBlock(block, split);
      }
    } catch (const Exception&) {
      body.Clear();
      throw;
    }
    split.Write(block);
    split.Finish();
  }
}

void TmsCustomDecoder::DecodeSinglePart() {
  if (RawHeaderValue(MessageHeaders, "Content-Type").empty()) RaiseParserError(kParserNoContentType);
  Part part(MessageHeaders, false);
  auto item = std::make_unique<TmsAttItem>();
  TPartBytes* out = nullptr;
  try {
    std::string name = part.name.empty()
                           ? AttName("att.", out_->AttachmentCount()) + (part.type == "message/rfc822" ? ".eml" : "")
                           : CutName(part.name);
    item->SetFileName(name);
    item->SetContentType(part.type);
    bool uu = false;
    uint8_t enc = TransferFrom(part.te, uu);
    item->SetTransferEncoding(enc);
    out = &out_->BeginAttachment(std::move(item));
    std::string line;
    if (enc == kTransferBase64) {
      std::string block;
      while (NextLine(line) && line != ".") {
        if (line.empty()) continue;
        AppendDataLine(line, uu, block);
        PassFullBlock(block, *out);
      }
      out->Write(block);
    } else if (enc == kTransferQuotedPrintable) {
      TQuotedLineDecoder quoted(*out);
      while (NextLine(line)) quoted.Line(line);
      quoted.Finish(false);
    } else {
      ReadRawPart(*out);
    }
  } catch (const Exception& e) {
    if (out) out_->DropAttachment();
    if (dynamic_cast<const EMessageParserError*>(&e)) throw;
    RaiseParserError(kParserBadAttachment);
  }
  out_->EndAttachment();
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

TmsCustomDecoder::PartEnd TmsCustomDecoder::ReadRawPart(TPartBytes& out) {
  PartEnd end;
  std::string line;
  // The line end written last is held back: it belongs to a boundary line
  // after it. Lines in step keep their own line ends, byte for byte; after
  // positions were lost, lines are joined with lineEnd_.
  std::string_view held;
  while (NextLine(line)) {
    if (IsBoundaryLine(line, end)) return end;
    out.Write(held);
    out.Write(line);
    held = inStep_ ? LineSource.LineEnd() : std::string_view(lineEnd_);
  }
  out.Write(held);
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
  const bool quotedPrintable = part.te == "quoted-printable";
  const bool base64 = part.te == "base64";
  if (quotedPrintable) target_->SetCharSet(csISO8859);
  TBodyLines& body = out_->Body();
  body.Clear();
  PartEnd end;
  bool atBoundary = false;
  std::string line, block;
  TBodySplitter split(body);
  TQuotedLineDecoder quoted(split);
  try {
    while (NextLine(line)) {
      if (IsBoundaryLine(line, end)) {
        atBoundary = true;
        break;
      }
      if (quotedPrintable) {
        quoted.Line(line);
      } else if (!base64) {
        body.Add(line);
      } else if (!line.empty()) {
        AppendDataLine(line, false, block);
        PassFullBlock(block, split);
      }
    }
  } catch (const Exception&) {
    body.Clear();
    RaiseParserError(kParserBadAttachment);
  }
  if (quotedPrintable) {
    // After a boundary, the last hard line break is the boundary's.
    quoted.Finish(atBoundary);
    split.Finish();
  } else if (base64) {
    split.Write(block);
    split.Finish();
  } else if (atBoundary && body.LastIs("")) {
    body.DeleteLast();  // the boundary's line break
  }
  if (body.Empty()) body.Add("");
  if (!atBoundary) RaiseParserError(kParserNoBoundary);
  return end;
}

TmsCustomDecoder::PartEnd TmsCustomDecoder::DecodeLeaf(const Part& part, Branch branch) {
  // Every part of an alternative but one marked as an attachment is an
  // alternative, whatever its type or name.
  const bool inAlternative = !alternativeLevels_.empty() && alternativeLevels_.back();
  const bool alternative = (branch == Branch::Alternative || inAlternative) && !part.attachment;
  std::string name;
  if (alternative)
    name = AttName("_alt.", out_->AttachmentCount());
  else if (!part.name.empty())
    name = CutName(part.name);
  else
    name = AttName("att.", out_->AttachmentCount()) + (part.type == "message/rfc822" ? ".eml" : "");
  auto item = std::make_unique<TmsAttItem>();
  PartEnd end;
  TPartBytes* out = nullptr;
  try {
    item->SetFileName(name);
    item->SetContentType(part.type);
    bool uu = false;
    uint8_t enc = TransferFrom(part.te, uu);
    item->SetTransferEncoding(enc);
    out = &out_->BeginAttachment(std::move(item));
    if (enc == kTransfer7Bit) {
      end = ReadRawPart(*out);
    } else {
      TQuotedLineDecoder quoted(*out);
      std::string line, block;
      bool atBoundary = false;
      while (NextLine(line)) {
        if (IsBoundaryLine(line, end)) {
          atBoundary = true;
          break;
        }
        if (enc == kTransferBase64) {
          if (line.empty()) continue;
          AppendDataLine(line, uu, block);
          PassFullBlock(block, *out);
        } else {
          quoted.Line(line);
        }
      }
      if (enc == kTransferBase64)
        out->Write(block);
      else
        quoted.Finish(atBoundary);  // after a boundary, the last hard line break is the boundary's
    }
  } catch (const Exception& e) {
    if (out) out_->DropAttachment();
    if (dynamic_cast<const EMessageParserError*>(&e)) throw;
    RaiseParserError(kParserBadAttachment);
  }
  out_->EndAttachment();
  return end;
}

void TmsCustomDecoder::AttachSourceText(const std::string& error) {
  TBodyLines& body = out_->Body();
  body.Add("The following error has been occured while processing the message:");
  body.Add(error);
  body.Add("The original message will be stored as an attachment");
  TPartBytes* out = nullptr;
  try {
    auto item = std::make_unique<TmsAttItem>();
    item->SetFileName("original.eml");
    item->SetTransferEncoding(kTransfer7Bit);
    item->SetContentType("message/rfc822");
    out = &out_->BeginAttachment(std::move(item));
    LineSource.CopyText([&](std::string_view bytes) {
      out->Write(bytes);
      return true;
    });
    out_->EndAttachment();
  } catch (const Exception&) {
    if (out) out_->DropAttachment();
    // The note lines are there; the copy of the text is given up.
  }
}

void TmsCustomDecoder::RemoveFinalDot() {
  TBodyLines& body = out_->Body();
  if (body.LastIs(".")) body.DeleteLast();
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
