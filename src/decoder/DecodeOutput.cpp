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
      if (p == end)
        afterCr_ = true;
      else if (*p == '\n')
        ++p;
    }
  }
}

void TBodySplitter::Finish() {
  if (!open_.empty()) body_.Add(open_);
  open_.clear();
}

void TQuotedLineDecoder::Line(std::string_view line) {
  if (heldBreak_) out_.Write("\r\n");
  decoded_.clear();
  heldBreak_ = AppendDecodedQuotedLine(line, decoded_);
  if (heldBreak_) decoded_.resize(decoded_.size() - 2);
  out_.Write(decoded_);
}

void TQuotedLineDecoder::Finish(bool boundaryEnded) {
  if (heldBreak_ && !boundaryEnded) out_.Write("\r\n");
  heldBreak_ = false;
}

}  // namespace tw
