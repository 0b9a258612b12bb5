#include "decoder/LineStream.h"

#include <algorithm>

#include "base/StringList.h"

namespace tw {

const std::string TLineStream::EndMarker(4, '\xFF');

void TLineStream::Rewind() {
  LineIndex = 0;
  LineList.clear();
  breaks_.clear();
  scanned_ = 0;
  atEnd_ = false;
  SetPosition(0);
  LastChunk = false;
}

void TLineStream::NextLine(std::string& line) {
  if (LineIndex >= LineList.size() && !LastChunk) {
    LoadChunk();
    LineIndex = 0;
  }
  if (LineIndex < LineList.size()) {
    const Span& span = LineList[LineIndex++];
    line.assign(Data(), span.offset, span.size);
    return;
  }
  line = EndMarker;
  atEnd_ = true;
}

void TLineStream::LoadChunk() {
  const std::string& text = Data();
  const size_t start = std::min(static_cast<size_t>(Position()), text.size());
  const size_t end = start + std::min<size_t>(ChunkSize, text.size() - start);
  LastChunk = end - start < ChunkSize;

  // Line ends before the chunk belong to lines already handed out; those
  // after it were found while scanning the previous chunk.
  breaks_.erase(breaks_.begin(), std::lower_bound(breaks_.begin(), breaks_.end(), start));
  const char* const base = text.data();
  for (const char* p = base + std::max(scanned_, start);;) {
    p = FindLineBreak(p, base + end);
    if (p == base + end) break;
    breaks_.push_back(static_cast<size_t>(p - base));
    ++p;
  }
  scanned_ = std::max(scanned_, end);

  size_t keep = end;
  if (!LastChunk) {
    keep = start;
    for (size_t i = breaks_.size(); i > 0; --i) {
      if (breaks_[i - 1] < end && text[breaks_[i - 1]] == '\n') {
        keep = breaks_[i - 1] + 1;
        break;
      }
    }
  }

  // The lines of [start, keep), split by the string list's rule: CR LF, lone
  // CR and lone LF end a line, a NUL byte ends the text.
  LineList.clear();
  size_t from = start;
  for (size_t i = 0; i < breaks_.size() && breaks_[i] < keep; ++i) {
    const size_t at = breaks_[i];
    if (text[at] == '\0') {
      if (at > from) LineList.push_back({from, at - from});
      from = keep;
      break;
    }
    LineList.push_back({from, at - from});
    from = at + 1;
    if (text[at] == '\r' && from < keep && i + 1 < breaks_.size() && breaks_[i + 1] == from && text[from] == '\n') {
      ++i;
      ++from;
    }
  }
  if (from < keep) LineList.push_back({from, keep - from});
  SetPosition(static_cast<int64_t>(keep));
}

}  // namespace tw
