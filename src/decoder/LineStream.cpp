/*
 * Hands out a text line by line from chunks of at most 16384 bytes. When the current lines are
 * used up, NextLine calls LoadChunk, which has Fill make the bytes ready and records each line as
 * an offset and a size. CopyText and FirstLineEnd read from the text's start without touching the
 * line position; sourcePos_ tells Fill when the source has to be moved back.
 */
#include "decoder/LineStream.h"

#include <algorithm>

#include "base/Streams.h"
#include "base/StringList.h"

namespace tw {

namespace {

// Bytes read from a source at a time.

}  // namespace

const std::string TLineStream::EndMarker(4, '\xFF');

void TLineStream::SetSource(TStream* source) {
  source_ = source;
  buffer_.clear();
  windowBase_ = 0;
  sourceEnd_ = false;
  sourcePos_ = UINT64_MAX;  // unknown: the first read seeks
  Rewind();
}

void TLineStream::Rewind() {
  LineIndex = 0;
  LineList.clear();
  breaks_.clear();
  scanned_ = 0;
  atEnd_ = false;
  position_ = 0;
  SetPosition(0);
  LastChunk = false;
  lineOffset_ = 0;
  lineEnd_ = kEndNone;
}

std::string_view TLineStream::LineEnd() const {
  switch (lineEnd_) {
    case kEndLf: return "\n";
    case kEndCr: return "\r";
    case kEndCrLf: return "\r\n";
    case kEndNul: return std::string_view("\0", 1);
    default: return std::string_view();
  }
}

void TLineStream::NextLine(std::string& line) {
  if (LineIndex >= LineList.size() && !LastChunk) {
    LoadChunk();
    LineIndex = 0;
  }
  if (LineIndex < LineList.size()) {
    const Span& span = LineList[LineIndex++];
    // Copied out, because the next Fill may move or replace the window's bytes.
    line.assign(At(span.offset), span.size);
    lineOffset_ = span.offset;
    lineEnd_ = span.end;
    return;
  }
  line = EndMarker;
  atEnd_ = true;
}

size_t TLineStream::Fill(uint64_t start) {
  if (!source_) {
    const std::string& text = Data();
    window_ = text.data();
    windowSize_ = text.size();
    windowBase_ = 0;
    return start < text.size() ? text.size() - static_cast<size_t>(start) : 0;
  }
  // A start outside the held bytes, as after a rewind from far into the text, discards them and
  // reads afresh from there.
  if (start < windowBase_ || start > windowBase_ + buffer_.size()) {
    buffer_.clear();
    windowBase_ = start;
    sourceEnd_ = false;
  } else if (start - windowBase_ >= kIoBlockSize) {
    // Bytes before the chunk are done with.
    buffer_.erase(0, static_cast<size_t>(start - windowBase_));
    windowBase_ = start;
  }
  // Blocks are added until a whole chunk lies after start; a read of no bytes marks the source's
  // end.
  while (!sourceEnd_ && windowBase_ + buffer_.size() - start < ChunkSize) {
    const uint64_t at = windowBase_ + buffer_.size();
    // Seeks only when the source stands elsewhere, as after SetSource or CopyText.
    if (sourcePos_ != at)
      sourcePos_ = static_cast<uint64_t>(source_->Seek(static_cast<int64_t>(at), SeekOrigin::Begin));
    const size_t old = buffer_.size();
    buffer_.resize(old + kIoBlockSize);
    const size_t n = source_->Read(buffer_.data() + old, kIoBlockSize);
    buffer_.resize(old + n);
    sourcePos_ += n;
    if (n == 0) sourceEnd_ = true;
  }
  // Set after the reads, since growing the buffer can move its storage.
  window_ = buffer_.data();
  windowSize_ = buffer_.size();
  return static_cast<size_t>(windowBase_ + buffer_.size() - start);
}

void TLineStream::LoadChunk() {
  const uint64_t start = position_;
  const uint64_t end = start + std::min<size_t>(ChunkSize, Fill(start));
  LastChunk = end - start < ChunkSize;

  // Line ends before the chunk belong to lines already handed out; those
  // after it were found while scanning the previous chunk.
  breaks_.erase(breaks_.begin(), std::lower_bound(breaks_.begin(), breaks_.end(), start));
  const char* const base = At(start);
  for (const char* p = base + (std::max(scanned_, start) - start);;) {
    p = FindLineBreak(p, base + (end - start));
    if (p == base + (end - start)) break;
    breaks_.push_back(start + static_cast<uint64_t>(p - base));
    ++p;
  }
  scanned_ = std::max(scanned_, end);

  uint64_t keep = end;
  // A full chunk is cut after an LF, not after a CR, whose LF could lie beyond the chunk. With the
  // first chunk's last LF at 16000, keep is 16001: the 383 bytes from there come again with the
  // next chunk, but scanning goes on at 16384.
  if (!LastChunk) {
    keep = start;
    for (size_t i = breaks_.size(); i > 0; --i) {
      if (breaks_[i - 1] < end && *At(breaks_[i - 1]) == '\n') {
        keep = breaks_[i - 1] + 1;
        break;
      }
    }
  }

  // The lines of [start, keep), split by the string list's rule: CR LF, lone
  // CR and lone LF end a line, a NUL byte ends the text.
  LineList.clear();
  uint64_t from = start;
  auto add = [&](uint64_t to, uint8_t how) { LineList.push_back({from, static_cast<uint32_t>(to - from), how}); };
  for (size_t i = 0; i < breaks_.size() && breaks_[i] < keep; ++i) {
    const uint64_t at = breaks_[i];
    const char c = *At(at);
    // Moving from to keep skips the rest of the chunk: "ab", NUL, "cd" gives the line "ab" alone.
    if (c == '\0') {
      if (at > from) add(at, kEndNul);
      from = keep;
      break;
    }
    uint8_t how = c == '\n' ? kEndLf : kEndCr;
    // The LF is used up with its CR: in "a\r\nb" the breaks at 1 and 2 end one line, and from
    // becomes 3.
    if (c == '\r' && at + 1 < keep && i + 1 < breaks_.size() && breaks_[i + 1] == at + 1 && *At(at + 1) == '\n') {
      how = kEndCrLf;
      ++i;
    }
    add(at, how);
    from = at + (how == kEndCrLf ? 2 : 1);
  }
  // Only the last chunk can leave text here, as a full one is cut right after an LF.
  if (from < keep) add(keep, kEndNone);
  position_ = keep;
  if (!source_) SetPosition(static_cast<int64_t>(keep));
}

std::string TLineStream::FirstLineEnd() {
  std::string found;
  CopyText([&](std::string_view block) {
    if (found == "\r") {
      // The CR was a block's last byte: its LF, if any, is the next byte.
      if (!block.empty() && block[0] == '\n') found += '\n';
      return false;
    }
    size_t e = block.find_first_of("\r\n");
    if (e == std::string_view::npos) return true;
    found = block.substr(e, block.compare(e, 2, "\r\n") == 0 ? 2 : 1);
    // Asks for one more block only when a CR ends this one, since its LF may come next.
    return found == "\r" && e + 1 == block.size();
  });
  return found;
}

void TLineStream::CopyText(const std::function<bool(std::string_view)>& sink) {
  if (!source_) {
    sink(Data());
    return;
  }
  std::string block(kIoBlockSize, '\0');
  source_->Seek(0, SeekOrigin::Begin);
  // Tracking the position here lets the next Fill notice that the source has moved and seek back.
  sourcePos_ = 0;
  for (;;) {
    const size_t n = source_->Read(block.data(), block.size());
    sourcePos_ += n;
    if (n == 0 || !sink(std::string_view(block.data(), n))) break;
  }
}

}  // namespace tw
