#include "transport/TempFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/Exception.h"
#include "base/Format.h"

namespace tw {

namespace detail {

namespace {
std::string TempFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}
}  // namespace

TempFileName::TempFileName() {
  const std::string folder = TempFolder();
  // Up to four hex digits, counted on from a start taken from the clock and
  // the process, so that concurrent creators rarely collide.
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  uint32_t start = static_cast<uint32_t>(now ^ (now >> 16) ^ (::getpid() << 4)) & 0xFFFF;
  for (uint32_t i = 0; i < 0x10000; ++i) {
    uint32_t n = (start + i) & 0xFFFF;
    if (n == 0) continue;
    std::string path = Format("%s/ms%X.tmp", folder, n);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      path_ = std::move(path);
      return;
    }
    if (errno != EEXIST) break;
  }
  throw EFCreateError("Cannot create file " + folder + "/ms*.tmp");
}

TempFileName::~TempFileName() { ::unlink(path_.c_str()); }

}  // namespace detail

TTempFileStream::TTempFileStream() : TempFileName(), TFileStream(Path(), FileMode::OpenReadWrite) {}

TTempFileStream::~TTempFileStream() = default;

void TTempFileStream::SetSize(int64_t size) {
  if (size == Size()) return;
  TFileStream::SetSize(size);
}

}  // namespace tw
