// The decoder's line source: the complete message text held in memory and
// handed out line by line, read in chunks of 16384 bytes so that every line
// is split from a bounded piece of text. Each byte is scanned for line ends
// once, also when a chunk's unfinished last line is read again with the next.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Streams.h"

namespace tw {

class TLineStream : public TMemoryStream {
 public:
  static constexpr uint16_t ChunkSize = 16384;
  // Returned by NextLine when no line is left: four bytes of value 255.
  static const std::string EndMarker;

  TLineStream() = default;

  // Starts over at the first line.
  void Rewind();
  // The next line, or EndMarker (and AtEnd set) when none is left.
  void NextLine(std::string& line);
  bool AtEnd() const { return atEnd_; }

 private:
  struct Span {
    size_t offset;
    size_t size;
  };

  // Splits the next chunk into the line list. A full chunk is cut after its
  // last line feed so that the unfinished line is read again with the next;
  // the line ends already found in it are kept for that next chunk.
  void LoadChunk();

  std::vector<Span> LineList;      // lines of the current chunk, as places in the text
  std::vector<size_t> breaks_;     // places of the CR, LF and NUL bytes scanned, from the chunk's start on
  size_t scanned_ = 0;             // the text before this place has been scanned
  size_t LineIndex = 0;
  bool atEnd_ = false;
  bool LastChunk = false;
};

}  // namespace tw
