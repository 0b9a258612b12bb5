#include "decoder/DecodeOutput.h"

#include "base/StringList.h"
#include "message/TransferEncodings.h"

namespace tw {

TPartBytes& TMessageOutput::BeginAttachment(std::unique_ptr<TmsAttItem> item) {
  item_ = std::move(item);
  return *this;
}

void TMessageOutput::EndAttachment() { message_.Attachments().AddItem(std::move(item_)); }

bool TMessageOutput::LastIs(std::string_view text) const {
  const TStringList& body = message_.Body();
  return !body.Empty() && body[body.Count() - 1] == text;
}

void TBodySplitter::Write(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  if (stopped_ || p == end) return;
  if (afterCr_ && *p == '\n') ++p;
  afterCr_ = false;
  while (p < end) {
    const char* e = FindLineBreak(p, end);
    if (e == end) {
      open_.append(p, e);
      return;
    }
    if (*e == '\0') {
      open_.append(p, e);
      stopped_ = true;
      return;
    }
    if (open_.empty()) {
      body_.Add(std::string_view(p, static_cast<size_t>(e - p)));
    } else {
      open_.append(p, e);
      body_.Add(open_);
      open_.clear();
    }
    p = e + 1;
    if (*e == '\r') {
      if (p == end) afterCr_ = true;
      else if (*p == '\n') ++p;
    }
  }
}

void TBodySplitter::Finish() {
  if (!open_.empty()) body_.Add(open_);
  open_.clear();
}

void TQuotedLineDecoder::Line(std::string_view line) {
  if (heldBreak_) out_.Write("\r\n");
  heldBreak_ = false;
  // Blanks at a line's end were added in transport (RFC 2045).
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  const bool soft = !line.empty() && line.back() == '=';
  if (soft) line.remove_suffix(1);
  decoded_.clear();
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '=' && i + 2 < line.size()) {
      int h = HexValue(line[i + 1]);
      int l = HexValue(line[i + 2]);
      if (h >= 0 && l >= 0) {
        decoded_.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    decoded_.push_back(c);
  }
  out_.Write(decoded_);
  // A line ending in byte 26 (end of file) gets no line break.
  heldBreak_ = !soft && !(!decoded_.empty() && static_cast<unsigned char>(decoded_.back()) == 26);
}

void TQuotedLineDecoder::Finish(bool boundaryEnded) {
  if (heldBreak_ && !boundaryEnded) out_.Write("\r\n");
  heldBreak_ = false;
}

}  // namespace tw
