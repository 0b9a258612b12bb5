// The decoder's line source: a message text handed out line by line, split
// in chunks of 16384 bytes so that every line is split from a bounded piece
// of text. Each byte is scanned for line ends once, also when a chunk's
// unfinished last line is read again with the next. The text is the stream's
// own bytes, or a source stream read in blocks: then memory stays bounded by
// the block, whatever the size of the text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Streams.h"

namespace tw {

class TLineStream : public TMemoryStream {
 public:
  static constexpr uint16_t ChunkSize = 16384;
  // Returned by NextLine when no line is left: four bytes of value 255.
  static const std::string EndMarker;

  TLineStream() = default;

  // Reads the text from `source` (from its start, in blocks) instead of the
  // stream's own bytes; the source must outlive the line stream.
  void SetSource(TStream* source);

  // Starts over at the first line.
  void Rewind();
  // The next line, or EndMarker (and AtEnd set) when none is left.
  void NextLine(std::string& line);
  bool AtEnd() const { return atEnd_; }

  // Where the line returned last starts in the text, and the bytes that
  // ended it: CR LF, LF, CR, one NUL byte (which cut its chunk), or none at
  // the text's end.
  uint64_t LineOffset() const { return lineOffset_; }
  std::string_view LineEnd() const;
  bool LineEndIsNul() const { return lineEnd_ == kEndNul; }

  // The text's first line end (CR LF, LF or CR); empty when it has none.
  std::string FirstLineEnd();
  // Hands the text, from its start, to `sink` in blocks until the sink
  // returns false or the text ends; the line position is kept.
  void CopyText(const std::function<bool(std::string_view)>& sink);

 private:
  // What ends a line.
  enum : uint8_t { kEndNone, kEndLf, kEndCr, kEndCrLf, kEndNul };
  struct Span {
    uint64_t offset;
    uint32_t size;
    uint8_t end;
  };

  // Splits the next chunk into the line list. A full chunk is cut after its
  // last line feed so that the unfinished line is read again with the next;
  // the line ends already found in it are kept for that next chunk.
  void LoadChunk();
  // Makes the window hold the text from `start` on, up to ChunkSize bytes
  // or the text's end; returns the bytes held from `start`.
  size_t Fill(uint64_t start);
  // The window's byte at text offset `at` (within what Fill made ready).
  const char* At(uint64_t at) const { return window_ + (at - windowBase_); }

  TStream* source_ = nullptr;
  std::string buffer_;            // the block read from the source
  const char* window_ = nullptr;  // the text held, from windowBase_ on
  size_t windowSize_ = 0;
  uint64_t windowBase_ = 0;
  uint64_t sourcePos_ = 0;  // where the source stands
  bool sourceEnd_ = false;  // the source gave all its bytes
  uint64_t position_ = 0;   // where the next chunk starts

  std::vector<Span> LineList;     // lines of the current chunk, as places in the text
  std::vector<uint64_t> breaks_;  // places of the CR, LF and NUL bytes scanned, from the chunk's start on
  uint64_t scanned_ = 0;          // the text before this place has been scanned
  size_t LineIndex = 0;
  bool atEnd_ = false;
  bool LastChunk = false;
  uint64_t lineOffset_ = 0;
  uint8_t lineEnd_ = kEndNone;
};

}  // namespace tw
