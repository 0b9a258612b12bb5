#include "message/CompleteMessage.h"

#include "base/Streams.h"
#include "message/BodySource.h"
#include "message/RelayFit.h"
#include "message/TextParts.h"

namespace tw {

namespace {

// The line starting at `pos`: its text [pos, end) and the offset past its
// line break (CR LF, LF or lone CR).
size_t LineEnd(std::string_view text, size_t pos, size_t& next) {
  size_t end = text.find_first_of("\r\n", pos);
  if (end == std::string_view::npos) {
    next = text.size();
    return text.size();
  }
  next = end + 1;
  if (text[end] == '\r' && next < text.size() && text[next] == '\n') ++next;
  return end;
}

}  // namespace

bool FitsEveryRelay(std::string_view line) {
  if (line.size() > kMaxLineOctets) return false;
  for (char c : line)
    if (static_cast<unsigned char>(c) > 127) return false;
  return true;
}

void TmsCompleteMessage::SaveToStream(TStream& stream) {
  stream.SetPosition(0);
  if (stream.Size() > 0) stream.SetSize(0);
  std::string whole;  // a file's text past the streamed fitting's limits
  if (File && FileNeedsFit) {
    const TTextBlocks blocks = [file = File](const std::function<void(std::string_view)>& take) {
      file->ForEachBlock(take);
    };
    const std::unique_ptr<TStreamedFit> fit = TStreamedFit::Plan(blocks, RelayOffers());
    if (fit) {
      SetUtf8Headers(fit->Utf8Headers());
      fit->Write(blocks, stream);
      return;
    }
    File->ForEachBlock([&](std::string_view block) { whole.append(block); });
  } else if (File) {
    // Every line ends in CR LF, the last one too: on the wire a text
    // without a final line break gets one with the end of the data anyway.
    SetUtf8Headers(false);
    std::string out;
    out.reserve(kIoBlockSize + kMaxLineOctets + 2);
    File->ForEachLine([&](std::string_view line) {
      if (!FitsEveryRelay(line))
        throw EMessageError("The message text changed while it was sent: a line now needs re-encoding");
      out.append(line);
      out += "\r\n";
      if (out.size() >= kIoBlockSize) {
        stream.WriteString(out);
        out.clear();
      }
    });
    stream.WriteString(out);
    return;
  }
  // Made fit for the relay it is written for; a text that needs nothing
  // goes byte for byte.
  const std::string_view given = File ? std::string_view(whole) : std::string_view(Text);
  const TRelayFit fit = FitForRelay(given, RelayOffers());
  SetUtf8Headers(fit.utf8Headers);
  std::string out;
  out.reserve(kIoBlockSize + 2);
  const std::string_view text = fit.changed ? std::string_view(fit.text) : given;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = 0;
    const size_t end = LineEnd(text, pos, next);
    out.append(text.substr(pos, end - pos));
    // Every line break goes out, the last one too: the end of data follows
    // it, and a text ending in empty lines keeps them.
    if (next > end) out += "\r\n";
    if (out.size() >= kIoBlockSize) {
      stream.WriteString(out);
      out.clear();
    }
    pos = next;
  }
  stream.WriteString(out);
}

bool IsFieldLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c <= 32 || c >= 127) return false;
  }
  return true;
}

HeaderLayout ParseHeaderLayout(std::string_view text) {
  HeaderLayout h;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = 0;
    const size_t end = LineEnd(text, pos, next);
    const std::string_view line = text.substr(pos, end - pos);
    if (line.empty()) {
      h.headerEnd = pos;
      h.bodyStart = next;
      h.separated = true;
      return h;
    }
    if (!h.fields.empty() && (line[0] == ' ' || line[0] == '\t')) {
      h.fields.back().end = next;
    } else if (IsFieldLine(line)) {
      h.fields.push_back({std::string(line.substr(0, line.find(':'))), pos, next});
    } else {
      break;
    }
    pos = next;
  }
  h.headerEnd = h.bodyStart = pos;
  return h;
}

TStringList HeaderBlock(std::string_view text) {
  const HeaderLayout h = ParseHeaderLayout(text);
  TStringList lines;
  size_t pos = 0;
  while (pos < h.headerEnd) {
    size_t next = 0;
    const size_t end = LineEnd(text, pos, next);
    lines.Add(std::string(text.substr(pos, end - pos)));
    pos = next;
  }
  return lines;
}

}  // namespace tw
