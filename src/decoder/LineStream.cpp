#include "decoder/LineStream.h"

#include <memory>

namespace tw {

const std::string TLineStream::EndMarker(4, '\xFF');

void TLineStream::Rewind() {
  LineIndex = -1;
  LineList.Clear();
  atEnd_ = false;
  SetPosition(0);
  LastChunk = false;
}

void TLineStream::NextLine(std::string& line) {
  ++LineIndex;
  if (LineIndex < LineList.Count()) {
    line = LineList[LineIndex];
    return;
  }
  if (!LastChunk) {
    LoadChunk();
    LineIndex = 0;
    if (LineList.Count() > 0) {
      line = LineList[0];
      return;
    }
  }
  line = EndMarker;
  atEnd_ = true;
}

void TLineStream::LoadChunk() {
  char chunk[ChunkSize];
  size_t n = Read(chunk, ChunkSize);
  LastChunk = n < ChunkSize;
  size_t keep = n;
  if (!LastChunk) {
    keep = 0;
    for (size_t i = n; i > 0; --i) {
      if (chunk[i - 1] == '\n') {
        keep = i;
        break;
      }
    }
    Seek(static_cast<int64_t>(keep) - static_cast<int64_t>(n), SeekOrigin::Current);
  }
  LineList.SetText(std::string_view(chunk, keep));
}

}  // namespace tw
