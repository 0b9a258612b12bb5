#include "transport/TempFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>

#include "base/Exception.h"
#include "base/UniqueFd.h"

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
  // Six characters chosen by mkstemps, created exclusively with mode 0600:
  // names nobody can guess or take beforehand.
  std::string path = folder + "/msXXXXXX.tmp";
  UniqueFd fd(::mkstemps(path.data(), 4));
  if (!fd) throw EFCreateError("Cannot create file " + folder + "/ms*.tmp: " + std::strerror(errno));
  path_ = std::move(path);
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
