/*
 * Reads an opened body file in blocks and hands them on as they are or cut into lines. ForEachLine
 * is built on ForEachBlock, and a walk keeps its offset and buffer in local variables.
 */
#include "message/BodySource.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/Exception.h"
#include "base/Streams.h"
#include "base/StringList.h"
#include "platform/MessagePump.h"

namespace tw {

TBodyFile::TBodyFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {
  struct stat st {};
  // path has been moved from by now, so the text must use path_.
  if (::fstat(fd_.get(), &st) != 0) throw EReadError("Stream read error: " + path_ + ": " + std::strerror(errno));
  size_ = st.st_size;
}

void TBodyFile::ForEachLine(const std::function<void(std::string_view line)>& take) const {
  // One walker serves all blocks, since a line or a CR LF may be split between two.
  TByteLineWalker walker;
  ForEachBlock([&](std::string_view block) { walker.Add(block, take); });
  walker.Finish(take);
}

void TBodyFile::ForEachBlock(const std::function<void(std::string_view block)>& take) const {
  const std::unique_ptr<char[]> buf(new char[kIoBlockSize]);
  for (off_t at = 0;;) {
    // pread leaves the descriptor's own file position alone, so simultaneous walks do not disturb
    // each other.
    const ssize_t n = ::pread(fd_.get(), buf.get(), kIoBlockSize, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EReadError("Stream read error: " + path_ + ": " + std::strerror(errno));
    if (n == 0) break;
    take(std::string_view(buf.get(), static_cast<size_t>(n)));
    // Advances by what was really read, so a short read loses nothing.
    at += n;
    PumpMessages();
  }
}

}  // namespace tw
