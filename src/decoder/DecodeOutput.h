// Where the decoder puts what it decodes. The message object keeps the body
// lines in its list and the attachments' bytes in memory; another output can
// take both as they come (the decode command writes them to files), so that
// decoding needs memory for a block, not for a part. Also the streaming
// pieces both use: a quoted-printable decoder fed line by line and a splitter
// of decoded bytes into body lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/StringList.h"
#include "message/Message.h"

namespace tw {

// The lines of a body as the decoder writes them. Only the last lines can
// be looked at or taken back: a decoder drops an empty line before a UU block
// or a boundary, and a final ".".
class TBodyLines {
 public:
  virtual ~TBodyLines() = default;
  virtual void Add(std::string_view line) = 0;
  virtual void Clear() = 0;
  virtual size_t Count() const = 0;
  // Whether there is a last line and it equals `text`.
  virtual bool LastIs(std::string_view text) const = 0;
  // Removes the last line; only called when LastIs named it.
  virtual void DeleteLast() = 0;
  bool Empty() const { return Count() == 0; }
};

// Where one attachment's bytes go.
class TPartBytes {
 public:
  virtual ~TPartBytes() = default;
  virtual void Write(std::string_view bytes) = 0;
};

class TDecodeOutput {
 public:
  virtual ~TDecodeOutput() = default;
  virtual TBodyLines& Body() = 0;
  // The attachments begun and kept so far.
  virtual int AttachmentCount() const = 0;
  // Starts an attachment described by `item` (name, type and encoding set);
  // its bytes follow, then EndAttachment keeps it or DropAttachment gives it up.
  virtual TPartBytes& BeginAttachment(std::unique_ptr<TmsAttItem> item) = 0;
  virtual void EndAttachment() = 0;
  virtual void DropAttachment() = 0;
};

// The message object as the output: body lines in its list, attachments'
// bytes in their items.
class TMessageOutput : public TDecodeOutput, private TBodyLines, private TPartBytes {
 public:
  explicit TMessageOutput(TmsCustomMessage& message) : message_(message) {}
  TBodyLines& Body() override { return *this; }
  int AttachmentCount() const override { return message_.Attachments().Count(); }
  TPartBytes& BeginAttachment(std::unique_ptr<TmsAttItem> item) override;
  void EndAttachment() override;
  void DropAttachment() override { item_.reset(); }

 private:
  void Add(std::string_view line) override { message_.Body().Add(std::string(line)); }
  void Clear() override { message_.Body().Clear(); }
  size_t Count() const override { return static_cast<size_t>(message_.Body().Count()); }
  bool LastIs(std::string_view text) const override;
  void DeleteLast() override { message_.Body().Delete(message_.Body().Count() - 1); }
  void Write(std::string_view bytes) override { item_->Data().Data().append(bytes); }

  TmsCustomMessage& message_;
  std::unique_ptr<TmsAttItem> item_;
};

// Splits decoded bytes into body lines by the string list's rule: CR LF, a
// lone CR and a lone LF end a line, a NUL byte ends the text, and an
// unfinished last line counts when it is not empty.
class TBodySplitter final : public TPartBytes {
 public:
  explicit TBodySplitter(TBodyLines& body) : body_(body) {}
  void Write(std::string_view bytes) override;
  // Adds the unfinished last line.
  void Finish();

 private:
  TBodyLines& body_;
  // A NUL ends a text body, as it ends a text read whole.
  TByteLineWalker walker_{TByteLineWalker::Nul::kEndsText};
};

// Quoted-printable decoding line by line, byte for byte as TQuotedPrintable
// decodes a list of lines. The hard line break after the last line is held
// back: a boundary after the part takes it.
class TQuotedLineDecoder {
 public:
  explicit TQuotedLineDecoder(TPartBytes& out) : out_(out) {}
  void Line(std::string_view line);
  // Writes the held line break unless a boundary ended the lines.
  void Finish(bool boundaryEnded);

 private:
  TPartBytes& out_;
  std::string decoded_;
  bool heldBreak_ = false;
};

}  // namespace tw
