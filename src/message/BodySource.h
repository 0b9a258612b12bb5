// Where a message's body lines come from when they are not held in the
// message: a queued body file, read in blocks each time the message is
// written, so that a body costs a block of memory whatever its size and
// its number of lines, never a string per line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/UniqueFd.h"

namespace tw {

// The lines of a body, walked from the first each time. Walks may run at
// once in several threads.
class TBodySource {
 public:
  virtual ~TBodySource() = default;
  // No line at all.
  virtual bool Empty() const = 0;
  // Calls `take` with each line, without its line break; the view is valid
  // only during the call.
  virtual void ForEachLine(const std::function<void(std::string_view line)>& take) const = 0;
};

// The lines of an opened file, split as SplitByteLines splits a text (CR LF,
// LF and a lone CR end a line; a NUL byte is kept; a final line break adds
// no empty line). The file is read from its start with pread at each walk;
// a read that fails raises EReadError "Stream read error: PATH: REASON".
class TBodyFile : public TBodySource {
 public:
  // `path` names the file in error texts. Raises EReadError when the file's
  // size cannot be read.
  TBodyFile(UniqueFd fd, std::string path);

  bool Empty() const override { return size_ == 0; }
  void ForEachLine(const std::function<void(std::string_view line)>& take) const override;
  // Calls `take` with the file's bytes from its start, in blocks of at most
  // kIoBlockSize; the view is valid only during the call.
  void ForEachBlock(const std::function<void(std::string_view block)>& take) const;
  const std::string& Path() const { return path_; }

 private:
  UniqueFd fd_;
  std::string path_;
  int64_t size_ = 0;  // when opened; an empty body has no line
};

}  // namespace tw
