/*
 * Wraps the POSIX file calls in two styles of failure: some helpers return a bool, an error number
 * or the unchanged path, while others raise through RaiseInOutError with the errno of the failed
 * call. Name lookup reads folder listings and compares without regard to case; new names are
 * claimed by exclusive creation, not by checking first. The temporary folder is the one setting
 * shared by the whole process, and a mutex guards it.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/StringUtils.h"
#include "base/UniqueFd.h"
#include "platform/QueueFileOpen.h"

namespace tw {

TFileSearch::TFileSearch(const std::string& folder, std::string suffix)
    : dir_(::opendir(folder.c_str())), suffix_(std::move(suffix)) {}

TFileSearch::~TFileSearch() { Close(); }

// Reached from the end of the listing, the destructor and callers; clearing dir_ makes a second
// call harmless and ends Next's loop.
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

int MoveFileNoReplace(const std::string& from, const std::string& to) { return RenameNoReplace(from, AT_FDCWD, to); }

std::string ResolveNameCase(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a link whose target is missing still counts as an existing
  // name.
  if (::lstat(path.c_str(), &st) == 0) return path;
  const size_t slash = path.find_last_of('/');
  const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
  // The three cases: "q/a.ini" searches "q", "/a.ini" keeps the root "/", and "a.ini" leaves this
  // empty, so "." is searched. The result reuses the original prefix, so no "./" is added to it.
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

namespace {

// New names have four hex digits while they last; when this many names in a
// row are taken, one more digit, up to eight.
constexpr unsigned kFirstDigits = 4;
constexpr unsigned kLastDigits = 8;
constexpr uint64_t kProbesPerWidth = 4096;

}  // namespace

std::string CreateUniqueFile(const std::string& folder, std::string_view prefix, std::optional<mode_t> mode) {
  const auto ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  // The process and a count of calls join the clock: two calls within one
  // millisecond, in one process or in two, start at different numbers, so
  // a producer that moves each new file away at once is not given the same
  // name again.
  static std::atomic<uint64_t> calls{0};
  const uint64_t seed = ms * 0x9E3779B1u + calls.fetch_add(1, std::memory_order_relaxed) * 0x85EBCA77u +
                        static_cast<uint64_t>(::getpid()) * 0xC2B2AE3Du;
  int lastErr = EEXIST;
  for (unsigned digits = kFirstDigits; digits <= kLastDigits; ++digits) {
    // The numbers written with exactly this many digits (with four, also
    // the shorter ones, as before: 1 to FFFF).
    const uint64_t low = digits == kFirstDigits ? 1 : uint64_t{1} << (4 * (digits - 1));
    // Four digits give low 1 and span 65535; five give low 0x10000 and span 0xF0000, so the widths
    // never overlap.
    const uint64_t span = (uint64_t{1} << (4 * digits)) - low;
    const uint64_t start = seed % span;
    // Five widths of at most 4096 tries bound the search at 20480 opens before EEXIST is raised.
    for (uint64_t i = 0; i < std::min(span, kProbesPerWidth); ++i) {
      // Counting wraps within the width: with four digits, a start of 65534 tries FFFF first and
      // then 1.
      const auto n = static_cast<unsigned>(low + (start + i) % span);
      std::string path = Format("%s/%s%x.tmp", folder, prefix, n);
      // O_EXCL makes the test for a taken name and its creation one step, so two producers cannot
      // get the same file. When a mode is given the file starts at 0600, and fchmod then sets the
      // exact bits, which the umask does not touch.
      UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode ? 0600 : 0666));
      if (fd) {
        const bool ok = !mode || ::fchmod(fd.get(), *mode) == 0;
        // Saved at once, because closing and unlinking may overwrite errno before it is raised.
        const int err = errno;
        fd.Reset();
        if (ok) return path;
        ::unlink(path.c_str());
        RaiseInOutError(err);
      }
      lastErr = errno;
      // Only a taken name is worth another number; a missing folder or a full disk would fail for
      // each of them.
      if (lastErr != EEXIST) RaiseInOutError(lastErr);
    }
  }
  RaiseInOutError(lastErr);
}

namespace {
std::mutex tempFolderLock;
std::string& TempFolderSet() {
  static std::string path;  // guarded by tempFolderLock
  return path;
}
}  // namespace

void SetTempFolder(std::string path) {
  std::lock_guard<std::mutex> lock(tempFolderLock);
  TempFolderSet() = std::move(path);
}

std::string TempFolder() {
  {
    std::lock_guard<std::mutex> lock(tempFolderLock);
    // The returned copy is made before the lock is released, so a concurrent SetTempFolder cannot
    // change the string while it is being read.
    if (!TempFolderSet().empty()) return TempFolderSet();
  }
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? std::string(dir) : std::string("/tmp");
}

bool FileExists(const std::string& path) {
  struct stat st {};
  // stat follows links: a link to a folder, or one with no target, gives false.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DeleteFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

void EraseFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) RaiseInOutError(errno);
}

bool WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write that returns 0 sets no errno, so EIO is supplied for callers that raise from it.
      if (w == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

void WriteFileSynced(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) RaiseInOutError(errno);
  if (!WriteAll(fd.get(), data)) RaiseInOutError(errno);
  // The close is explicit so that its failure can be raised too.
  if (::fsync(fd.get()) != 0 || !fd.Close()) RaiseInOutError(errno);
}

void SyncPath(const std::string& path) {
  // Read-only, since a folder cannot be opened for writing, and fsync accepts such a descriptor.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) RaiseInOutError(errno);
  if (::fsync(fd.get()) != 0) RaiseInOutError(errno);
}

}  // namespace tw
