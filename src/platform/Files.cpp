#include "platform/Files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/StringUtils.h"
#include "base/UniqueFd.h"

namespace tw {

namespace {

bool EndsText(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && SameText(name.substr(name.size() - suffix.size()), suffix);
}

}  // namespace

TFileSearch::TFileSearch(const std::string& folder, std::string suffix)
    : dir_(::opendir(folder.c_str())), suffix_(std::move(suffix)) {}

TFileSearch::~TFileSearch() { Close(); }

void TFileSearch::Close() {
  if (dir_) ::closedir(dir_);
  dir_ = nullptr;
}

bool TFileSearch::Next(std::string& name) {
  while (dir_) {
    errno = 0;
    struct dirent* e = ::readdir(dir_);
    if (!e) {
      Close();
      return false;
    }
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    if (EndsText(n, suffix_)) {
      name.assign(n);
      return true;
    }
  }
  return false;
}

int MoveFileNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: link fails when the target exists.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    int err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

std::string ResolveNameCase(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return path;
  const size_t slash = path.find_last_of('/');
  const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
  std::string folder(path, 0, slash == std::string::npos ? 0 : std::max<size_t>(slash, 1));
  if (folder.empty()) folder.push_back('.');
  const std::string_view name = std::string_view(path).substr(nameAt);
  if (name.empty()) return path;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return path;
  std::string resolved;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view entry(e->d_name);
    if (SameText(entry, name)) {
      resolved.reserve(path.size());
      resolved.append(path, 0, nameAt);
      resolved.append(entry);
      break;
    }
  }
  ::closedir(dir);
  return resolved.empty() ? path : resolved;
}

std::string CreateUniqueFile(const std::string& folder, std::string_view prefix, std::optional<mode_t> mode) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch()).count();
  unsigned start = static_cast<unsigned>(ms) & 0xFFFFu;
  int lastErr = EEXIST;
  for (unsigned i = 0; i < 0x10000u; ++i) {
    unsigned n = (start + i) & 0xFFFFu;
    if (n == 0) continue;  // 0 is never a file's number
    std::string path = Format("%s/%s%x.tmp", folder, prefix, n);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode ? 0600 : 0666);
    if (fd >= 0) {
      const bool ok = !mode || ::fchmod(fd, *mode) == 0;
      const int err = errno;
      ::close(fd);
      if (ok) return path;
      ::unlink(path.c_str());
      RaiseInOutError(err);
    }
    lastErr = errno;
    if (lastErr != EEXIST) break;
  }
  RaiseInOutError(lastErr);
}

std::string TempFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? std::string(dir) : std::string("/tmp");
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DeleteFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

void EraseFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) RaiseInOutError(errno);
}

void WriteFileSynced(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) RaiseInOutError(errno);
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseInOutError(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) != 0 || !fd.Close()) RaiseInOutError(errno);
}

void SyncPath(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) RaiseInOutError(errno);
  if (::fsync(fd.get()) != 0) RaiseInOutError(errno);
}

}  // namespace tw
