#include "transport/TempFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>

#include "base/Exception.h"
#include "base/UniqueFd.h"
#include "platform/Files.h"

namespace tw {

namespace detail {

TempFileName::TempFileName() {
  const std::string folder = TempFolder();
  // Six characters chosen by mkostemps, created exclusively with mode 0600:
  // names nobody can guess or take beforehand.
  std::string path = folder + "/msXXXXXX.tmp";
  UniqueFd fd(::mkostemps(path.data(), 4, O_CLOEXEC));
  if (!fd) throw EFCreateError("Cannot create file " + folder + "/ms*.tmp: " + std::strerror(errno));
  path_ = std::move(path);
}

TempFileName::~TempFileName() { ::unlink(path_.c_str()); }

}  // namespace detail

TTempFileStream::TTempFileStream() : TempFileName(), TFileStream(Path(), FileMode::OpenReadWrite) {}

TTempFileStream::~TTempFileStream() = default;

void TTempFileStream::SetSize(int64_t size) {
  if (size == 0) highBytes_ = false;
  if (size == Size()) return;
  TFileStream::SetSize(size);
}

size_t TTempFileStream::Write(const void* buffer, size_t n) {
  if (!highBytes_) {
    // Eight bytes at a time, OR-ed together: one test of the top bits at the end.
    const auto* p = static_cast<const unsigned char*>(buffer);
    uint64_t bits = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, sizeof w);
      bits |= w;
    }
    for (; i < n; ++i) bits |= p[i];
    highBytes_ = (bits & 0x8080808080808080ull) != 0;
  }
  return TFileStream::Write(buffer, n);
}

}  // namespace tw
