// The decoder's line source: the complete message text held in memory and
// handed out line by line, read in chunks of 16384 bytes so that every line
// is split from a bounded piece of text.
#pragma once

#include <cstdint>
#include <string>

#include "base/Streams.h"
#include "base/StringList.h"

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
  // Reads the next chunk into the line list. A full chunk is cut after its
  // last line feed so that the unfinished line is read again with the next.
  void LoadChunk();

  TStringList LineList;
  int32_t LineIndex = -1;
  bool atEnd_ = false;
  bool LastChunk = false;
};

}  // namespace tw
