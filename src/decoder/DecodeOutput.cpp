/*
 * Moves decoded bytes on to their place: an attachment's item is held until EndAttachment hands it
 * to the message, text is cut into body lines, and quoted-printable lines are decoded one by one.
 */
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
  walker_.Add(bytes, [this](std::string_view line) { body_.Add(line); });
}

void TBodySplitter::Finish() {
  walker_.Finish([this](std::string_view line) { body_.Add(line); });
}

void TQuotedLineDecoder::Line(std::string_view line) {
  // This break is owed from the previous line and goes out only once another line follows: "a" and
  // "b" write a, CR LF, b.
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
