// The decode command's output: body lines spooled for the report, each
// attachment's bytes written straight into its file in the extract folder
// (or only counted), so that the command's memory does not grow with the
// message's size or its number of lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Streams.h"
#include "base/UniqueFd.h"
#include "decoder/DecodeCommand.h"
#include "decoder/DecodeOutput.h"

namespace tw {

// A stream for bytes read back later: an unnamed file in $TMPDIR (or /tmp),
// gone when closed. Raises EInOutError naming the folder when none can be made.
std::unique_ptr<TFileStream> NewTempStream();

// Bytes written once and read back once: in memory up to kMemoryMax, beyond
// that in a temporary stream.
class TSpool {
 public:
  static constexpr size_t kMemoryMax = 1u << 20;
  void Write(std::string_view bytes);
  void Clear();
  // Hands every byte back, in blocks.
  void ReadBack(const std::function<void(std::string_view)>& sink);

 private:
  std::string memory_;
  std::unique_ptr<TFileStream> file_;
};

// Body lines in a spool. The last non-empty line and the empty lines after
// it are held back, so that the decoder can still look at them and take
// them back.
class TSpooledBody final : public TBodyLines {
 public:
  void Add(std::string_view line) override;
  void Clear() override;
  size_t Count() const override { return count_; }
  bool LastIs(std::string_view text) const override;
  void DeleteLast() override;
  // Hands every line back, in order.
  void ForEach(const std::function<void(std::string_view)>& sink);

 private:
  void WriteHeld();

  TSpool spool_;
  size_t count_ = 0;
  std::string last_;  // the held non-empty line
  bool haveLast_ = false;
  size_t empties_ = 0;  // held empty lines after it
};

// What the report says about one attachment (or alternative).
struct TDecodedPart {
  std::string fileName;  // as the message names it
  std::string shownName;
  std::string contentType;
  uint8_t transferEncoding = 0;
  uint64_t size = 0;
  bool alternative = false;  // "_alt.N": never an attachment, never extracted
  std::string path;          // where it was extracted; empty when not
};

class TExtractOutput final : public TDecodeOutput, private TPartBytes {
 public:
  // Extracts into `dir` when it is not empty.
  explicit TExtractOutput(const std::string& dir);
  ~TExtractOutput() override;

  TBodyLines& Body() override { return body_; }
  TSpooledBody& Lines() { return body_; }
  int AttachmentCount() const override { return static_cast<int>(parts_.size()); }
  TPartBytes& BeginAttachment(std::unique_ptr<TmsAttItem> item) override;
  void EndAttachment() override;
  void DropAttachment() override;

  const std::vector<TDecodedPart>& Parts() const { return parts_; }
  // The first extraction failure, naming the file; empty when none. After
  // it nothing more is extracted.
  const std::string& Error() const { return error_; }

 private:
  void Write(std::string_view bytes) override;
  void FlushFile();
  void Fail(const std::string& path, int err);

  TSpooledBody body_;
  std::unique_ptr<TExtractFolder> folder_;
  std::vector<TDecodedPart> parts_;
  TDecodedPart current_;
  UniqueFd fd_;
  std::string buffer_;
  std::string error_;
};

}  // namespace tw
