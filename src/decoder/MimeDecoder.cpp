#include "decoder/MimeDecoder.h"

#include "base/StringUtils.h"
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

namespace {

std::string Value(const TmsHeaders& headers, std::string_view name) { return GetHeaderValue(headers, name); }

std::string AttName(std::string_view prefix, int count) { return std::string(prefix) + IntToStr(count); }

bool IsGraveLine(const std::string& line) { return line == "`"; }
bool IsEndLine(const std::string& line) { return UpperCase(line) == "END"; }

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
std::string DecodeDataLine(const std::string& line, bool uu) {
  if (!uu) return DecodeBase64(line);
  if (IsUUBeginLine(line) || IsGraveLine(line) || IsEndLine(line)) return std::string();
  return DecodeUULine(line);
}

}  // namespace

TmsCustomDecoder::TmsCustomDecoder(TStream& source) {
  LineSource.LoadFromStream(source);
  LineSource.Rewind();
  AlternativeMode = false;
}

void TmsCustomDecoder::ReadHeaderBlock(TmsHeaders& list) {
  list.Clear();
  std::string line;
  for (;;) {
    LineSource.NextLine(line);
    if (line.empty() || line == TLineStream::EndMarker || LineSource.AtEnd()) break;
    list.Add(line);
  }
  if (line == TLineStream::EndMarker && !LineSource.AtEnd()) RaiseParserError(kParserNoHeaders);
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
  do {
    LineSource.NextLine(line);
    if (!LineSource.AtEnd() && IsUUBeginLine(line)) {
      TStringList& body = target_->Body();
      if (!body.Empty() && body[body.Count() - 1].empty()) body.Delete(body.Count() - 1);
      DecodeUUBlocks(line);
      target_->SetEncoding(meUU);
    }
    if (!LineSource.AtEnd()) target_->Body().Add(line);
  } while (!LineSource.AtEnd());
}

void TmsCustomDecoder::DecodeUUBlocks(std::string beginLine) {
  std::string line;
  do {
    auto item = std::make_unique<TmsAttItem>();
    try {
      std::string name = CutShort(UUBeginFileName(beginLine));
      if (name.empty()) name = AttName("att.", target_->Attachments().Count());
      item->SetFileName(name);
      for (;;) {
        LineSource.NextLine(line);
        if (LineSource.AtEnd() || IsGraveLine(line) || IsEndLine(line)) break;
        if (!line.empty()) AppendBytes(item->Data(), DecodeUULine(CutShort(line)));
      }
    } catch (const Exception&) {
      RaiseParserError(kParserBadAttachment);
    }
    target_->Attachments().AddItem(std::move(item));
    while (!LineSource.AtEnd()) {
      LineSource.NextLine(line);
      if (!LineSource.AtEnd() && IsUUBeginLine(line)) {
        beginLine = line;
        break;
      }
    }
  } while (!LineSource.AtEnd());
}

void TmsCustomDecoder::DecodeMime() {
  if (Value(MessageHeaders, "X-Mailer") == "V Mailsystem R #0001") DeleteHeader(MessageHeaders, "Content-Type");
  std::string ct = Value(MessageHeaders, "Content-type");
  std::string lc = LowerCase(ct);
  if (lc.find("multipart/alternative") != std::string::npos) {
    DecodeAlternative();
  } else if (lc.find("multipart") != std::string::npos) {
    DecodeMultipart();
  } else if (!ct.empty() && lc.find("text/") == std::string::npos) {
    DecodeSinglePart();
  } else {
    std::string name = GetHeaderParam("name", ct);
    if (!name.empty() && name != "cc:Mail")
      DecodeSinglePart();
    else
      DecodeText();
  }
}

void TmsCustomDecoder::DecodeQuotedBody() {
  TMemoryStream decoded;
  TQuotedPrintable(decoded, target_->Body()).DecodeToStream();
  target_->Body().SetText(decoded.Data());
}

void TmsCustomDecoder::DecodeText() {
  std::string type = LowerCase(GetMimeType(CutShort(Value(MessageHeaders, "Content-Type"))));
  if (type == "text/html" || type == "text/rtf") target_->SetContentType(type);
  std::string te = LowerCase(Value(MessageHeaders, "Content-Transfer-Encoding"));
  TStringList& body = target_->Body();
  body.Clear();
  if (te == "quoted-printable") target_->SetCharSet(csISO8859);
  std::string line;
  bool uuFound = false;
  if (te != "base64") {
    for (;;) {
      LineSource.NextLine(line);
      if (LineSource.AtEnd()) break;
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
    LineSource.Rewind();
    body.Clear();
    ReadHeaderBlock(MessageHeaders);
    DecodePlain();
    return;
  }
  if (te == "quoted-printable") {
    DecodeQuotedBody();
  } else if (te == "base64") {
    TMemoryStream decoded;
    for (;;) {
      LineSource.NextLine(line);
      if (LineSource.AtEnd()) break;
      if (!line.empty()) AppendBytes(decoded, DecodeBase64(CutShort(line)));
    }
    if (decoded.Size() > 0) body.SetText(decoded.Data());
  }
}

void TmsCustomDecoder::DecodeSinglePart() {
  std::string ct = CutShort(Value(MessageHeaders, "Content-type"));
  if (ct.empty()) RaiseParserError(kParserNoContentType);
  auto item = std::make_unique<TmsAttItem>();
  try {
    item->SetFileName(CutShort(GetHeaderParam("name", ct)));
    item->SetContentType(GetMimeType(ct));
    bool uu = false;
    uint8_t enc = TransferFrom(LowerCase(Value(MessageHeaders, "Content-Transfer-Encoding")), uu);
    item->SetTransferEncoding(enc);
    if (item->FileName().empty()) {
      std::string name = CutShort(GetHeaderParam("filename", Value(MessageHeaders, "Content-Disposition")));
      if (name.empty()) name = AttName("att.", target_->Attachments().Count());
      item->SetFileName(name);
      item->SetTransferEncoding(enc);
      item->SetContentType(GetMimeType(ct));
    }
    std::string line;
    TStringList quoted;
    for (;;) {
      LineSource.NextLine(line);
      if (LineSource.AtEnd()) break;
      if (enc == kTransferBase64) {
        if (line == ".") break;
        if (line.empty()) continue;
        AppendBytes(item->Data(), DecodeDataLine(CutShort(line), uu));
      } else if (enc == kTransferQuotedPrintable) {
        quoted.Add(line);
      } else {
        AppendBytes(item->Data(), line + "\r\n");
      }
    }
    if (enc == kTransferQuotedPrintable) TQuotedPrintable(item->Data(), quoted).DecodeToStream();
  } catch (const EMessageParserError&) {
    throw;
  } catch (const Exception&) {
    RaiseParserError(kParserBadAttachment);
  }
  target_->Attachments().AddItem(std::move(item));
}

void TmsCustomDecoder::DecodeMultipart() {
  Boundary = "--" + GetHeaderParam("Boundary", Value(MessageHeaders, "Content-Type"));
  std::string line;
  for (;;) {
    LineSource.NextLine(line);
    if (LineSource.AtEnd()) RaiseParserError(kParserNoBoundary);
    if (line == Boundary) break;
  }
  DecodeFirstPart();
  DecodeParts();
}

void TmsCustomDecoder::DecodeAlternative() {
  AlternativeMode = true;
  DecodeMultipart();
}

void TmsCustomDecoder::DecodeFirstPart() {
  ReadHeaderBlock(PartHeaders);
  std::string ct = Value(PartHeaders, "Content-Type");
  std::string line;
  if (LowerCase(ct).find("multipart/alternative") != std::string::npos) {
    Nested = true;
    OuterBoundary = Boundary;
    Boundary = "--" + GetHeaderParam("boundary", ct);
    for (;;) {
      LineSource.NextLine(line);
      if (LineSource.AtEnd()) RaiseParserError(kParserNoBoundary);
      if (CutShort(line) == Boundary) break;
    }
    ReadHeaderBlock(PartHeaders);
  }
  std::string te = LowerCase(Value(PartHeaders, "Content-Transfer-Encoding"));
  // A base64 first part is an attachment; DecodeParts reads it with these headers.
  if (te == "base64") return;
  TStringList& body = target_->Body();
  body.Clear();
  if (te == "quoted-printable") target_->SetCharSet(csISO8859);
  const std::string closing = Boundary + "--";
  std::string ended;
  for (;;) {
    LineSource.NextLine(line);
    if (LineSource.AtEnd()) break;
    if (line == Boundary || line == closing) {
      ended = line;
      break;
    }
    body.Add(line);
  }
  // The line break before a boundary belongs to the boundary, not the text.
  if (!ended.empty() && !body.Empty() && body[body.Count() - 1].empty()) body.Delete(body.Count() - 1);
  if (body.Empty()) body.Add("");
  if (te == "quoted-printable") DecodeQuotedBody();
  if (ended == closing) {
    target_->SetContentType(CutShort(Value(PartHeaders, "Content-Type")));
    while (!LineSource.AtEnd()) LineSource.NextLine(line);
  } else if (LineSource.AtEnd()) {
    RaiseParserError(kParserNoBoundary);
  }
}

void TmsCustomDecoder::DecodeParts() {
  if (LineSource.AtEnd()) return;
  std::string line;
  bool done = false;
  do {
    PumpMessages();
    TmsAttList& atts = target_->Attachments();
    if (!target_->Body().Empty() || atts.Count() > 0) ReadHeaderBlock(PartHeaders);
    auto item = std::make_unique<TmsAttItem>();
    std::string ended;
    try {
      std::string ct = CutShort(Value(PartHeaders, "Content-type"));
      if (ct.empty()) ct = "text/plain";
      item->SetContentType(GetMimeType(ct));
      item->SetFileName(CutShort(GetHeaderParam("name", ct)));
      bool uu = false;
      uint8_t enc = TransferFrom(LowerCase(Value(PartHeaders, "Content-Transfer-Encoding")), uu);
      item->SetTransferEncoding(enc);
      if (item->FileName().empty()) {
        std::string name = CutShort(GetHeaderParam("filename", Value(PartHeaders, "Content-Disposition")));
        if (!name.empty()) {
          item->SetFileName(name);
          item->SetTransferEncoding(enc);
        } else {
          item->SetFileName(AttName(Nested || AlternativeMode ? "_alt." : "att.", atts.Count()));
          item->SetTransferEncoding(enc);
          item->SetContentType(GetMimeType(ct));
        }
      }
      TStringList textLines;
      for (;;) {
        LineSource.NextLine(line);
        if (LineSource.AtEnd()) break;
        std::string cut = CutShort(line);
        if (cut.starts_with(Boundary)) {
          ended = cut;
          break;
        }
        if (enc == kTransferBase64) {
          if (!cut.empty()) AppendBytes(item->Data(), DecodeDataLine(cut, uu));
        } else {
          // A 7-bit line is kept whole: cutting it would lose attachment text.
          textLines.Add(enc == kTransfer7Bit ? std::move(line) : std::move(cut));
        }
      }
      // The empty lines that separate a part from the boundary after it are
      // not data: one before the closing boundary, up to two before the next
      // part (the writer puts an empty line after the data and one before the
      // boundary line). Further empty lines are the attachment's own.
      int separators = ended.empty() ? 0 : ended == Boundary + "--" ? 1 : 2;
      while (separators-- > 0 && !textLines.Empty() && textLines[textLines.Count() - 1].empty())
        textLines.Delete(textLines.Count() - 1);
      if (enc == kTransferQuotedPrintable) {
        TQuotedPrintable(item->Data(), textLines).DecodeToStream();
      } else if (enc == kTransfer7Bit) {
        for (const auto& l : textLines) AppendBytes(item->Data(), l + "\r\n");
      }
    } catch (const EMessageParserError&) {
      throw;
    } catch (const Exception&) {
      RaiseParserError(kParserBadAttachment);
    }
    atts.AddItem(std::move(item));
    done = ended == Boundary + "--" || LineSource.AtEnd();
    if (done && Nested) {
      // The nested alternative has ended; the outer parts follow.
      done = false;
      Nested = false;
      Boundary = OuterBoundary;
      for (;;) {
        LineSource.NextLine(line);
        if (LineSource.AtEnd()) RaiseParserError(kParserNoClosingBoundary);
        if (line.starts_with(Boundary)) break;
      }
      // The outer closing boundary right after it: no outer part follows.
      if (line.starts_with(Boundary + "--")) done = true;
    }
  } while (!done);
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

void TmsMessage::LoadFromStream(TStream& stream) {
  TmsMessageDecoder decoder(stream);
  decoder.SetTargetMessage(this);
  decoder.Decode();
}

void TmsArticle::LoadFromStream(TStream& stream) {
  TmsArticleDecoder decoder(stream);
  decoder.SetTargetMessage(this);
  decoder.Decode();
}

}  // namespace tw
