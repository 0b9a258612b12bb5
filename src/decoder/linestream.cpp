/*
 * Hands out a text line by line with one chunk of it in memory, loading the next when the lines
 * run out.
 */
#include "decoder/linestream.h"

#include <memory>

namespace tw {

const std::string TLineStream::EndMarker(4, '\xFF');

void TLineStream::Rewind() {
  lineIndex_ = -1;
  lineList_.Clear();
  atEnd_ = false;
  SetPosition(0);
  lastChunk_ = false;
}

void TLineStream::NextLine(std::string& line) {
  ++lineIndex_;
  if (lineIndex_ < lineList_.Count()) {
    line = lineList_[lineIndex_];
    return;
  }
  if (!lastChunk_) {
    LoadChunk();
    lineIndex_ = 0;
    if (lineList_.Count() > 0) {
      line = lineList_[0];
      return;
    }
  }
  line = EndMarker;
  atEnd_ = true;
}

void TLineStream::LoadChunk() {
  char chunk[ChunkSize];
  size_t n = Read(chunk, ChunkSize);
  // A short read counts as the end of the text, so a last line without a line feed is kept.
  lastChunk_ = n < ChunkSize;
  size_t keep = n;
  if (!lastChunk_) {
    keep = 0;
    for (size_t i = n; i > 0; --i) {
      if (chunk[i - 1] == '\n') {
        keep = i;
        break;
      }
    }
    // Steps back to the start of the cut line, so the next chunk has it whole: 100 bytes read and
    // keep 90 give a seek of -10.
    Seek(static_cast<int64_t>(keep) - static_cast<int64_t>(n), SeekOrigin::Current);
  }
  lineList_.SetText(std::string_view(chunk, keep));
}

}  // namespace tw
