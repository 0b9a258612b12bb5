/*
 * Opens files and folders by path and checks what the descriptor really refers to after the open,
 * since a name can change between a look and its use. The plain openers refuse a link at the last
 * name; the owner-checking ones lstat the entry first, use the plain openers when it is no link,
 * and compare device and inode afterwards. Failures travel as an int: an errno value or one of the
 * negative constants, which the text functions turn into words and the throwing wrappers into
 * EUnsafeFile. The readers take an opened descriptor and need the path just for their error
 * message.
 */
#include "platform/QueueFileOpen.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/Streams.h"
#include "base/StringList.h"

namespace tw {

int QueueOpenFile(const std::string& path, int flags, mode_t mode, QueueOpenedFile& out) {
  // O_NONBLOCK keeps a pipe planted under a queue name from holding the
  // caller; it is cleared again once the file is known to be regular.
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode));
  // ENXIO is what a non-blocking open gives for a socket, or for writing to a pipe that has no
  // reader, so it is reported like other entries of the wrong kind.
  if (!fd) return errno == ELOOP ? ELOOP : errno == ENXIO ? kNotRegularFile : errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  // A second hard link means that writing here would also change the file under its other name.
  // Opening for reading changes nothing, so extra links are accepted there.
  if ((flags & O_ACCMODE) != O_RDONLY && st.st_nlink > 1) return kNotRegularFile;
  // A caller that asked for O_NONBLOCK itself keeps it.
  if (!(flags & O_NONBLOCK)) {
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return errno;
  }
  // out is filled after the last check, so a failed call leaves it as it was.
  out.fd = std::move(fd);
  out.st = st;
  return 0;
}

std::string QueueOpenErrorText(int err) {
  if (err == ELOOP) return "it is a symbolic link";
  // The negative constants must be caught before strerror, which knows errno values alone.
  if (err == kNotRegularFile) return "it is not a regular file";
  return std::strerror(err);
}

QueueOpenedFile OpenQueueFile(const std::string& path, int flags, mode_t mode) {
  QueueOpenedFile f;
  const int err = QueueOpenFile(path, flags, mode, f);
  if (err != 0) throw EUnsafeFile("Cannot open file " + path + ": " + QueueOpenErrorText(err));
  return f;
}

namespace {

// Hands every block of an opened file, from its start, to `take`.
template <typename Take>
void ReadOpenedBlocks(int fd, const std::string& path, Take&& take) {
  char buf[kIoBlockSize];
  for (off_t at = 0;;) {
    // pread with an offset of its own neither depends on the descriptor's file position nor moves
    // it, so a file already read or written through fd still comes back from byte 0. An
    // interrupted read is repeated at the same offset.
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EReadError("Stream read error: " + path + ": " + std::strerror(errno));
    if (n == 0) return;
    // The view points into buf, which the next round overwrites, so take must copy what it wants
    // to keep.
    take(std::string_view(buf, static_cast<size_t>(n)));
    at += n;
  }
}

}  // namespace

std::string ReadOpenedFile(int fd, const std::string& path) {
  std::string data;
  ReadOpenedBlocks(fd, path, [&data](std::string_view block) { data += block; });
  return data;
}

std::vector<std::string> ReadOpenedFileByteLines(int fd, const std::string& path) {
  TByteLineSplitter split;
  ReadOpenedBlocks(fd, path, [&split](std::string_view block) { split.Add(block); });
  return split.Finish();
}

int QueueOpenFolder(const std::string& path, UniqueFd& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) {
    out = std::move(fd);
    return 0;
  }
  const int err = errno;
  if (err != ENOTDIR) return err;
  // O_NOFOLLOW with O_DIRECTORY reports a link to a folder as ENOTDIR on
  // some kernels: tell the two apart.
  struct stat st {};
  // A link to a folder ends as ELOOP, a regular file as ENOTDIR; an entry that has vanished
  // meanwhile also gives ENOTDIR.
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
}

UniqueFd OpenQueueFolder(const std::string& path) {
  UniqueFd fd;
  const int err = QueueOpenFolder(path, fd);
  if (err == 0) return fd;
  const std::string why = err == ELOOP     ? "it is a symbolic link"
                          : err == ENOTDIR ? "it is not a folder"
                                           : std::strerror(err);
  throw EUnsafeFile("Cannot open file " + path + ": " + why);
}

namespace {

bool Trusted(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// The entry's status without following it; 0 or the errno value.
int EntryStatus(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0 ? 0 : errno; }

// Inode numbers repeat across file systems, so the device must match too.
bool SameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

int OpenTrustedFile(const std::string& path, int flags, mode_t mode, QueueOpenedFile& out) {
  struct stat entry {};
  int err = EntryStatus(path, entry);
  if (err == ENOENT) return QueueOpenFile(path, flags, mode, out);  // new: ours
  if (err != 0) return err;
  if (!Trusted(entry.st_uid)) return S_ISLNK(entry.st_mode) ? ELOOP : kNotTrusted;
  if (!S_ISLNK(entry.st_mode)) {
    // The entry exists, so O_EXCL together with O_CREAT would fail with EEXIST; it keeps its
    // effect just for a new file, above.
    err = QueueOpenFile(path, flags & ~O_EXCL, mode, out);
    // out already holds the opened file when the result becomes kNotTrusted, so callers must go by
    // the return value.
    if (err == 0 && !SameEntry(entry, out.st)) err = kNotTrusted;  // swapped since it was looked at
    return err;
  }
  // The administrator's link: its target, whatever kind of name it has,
  // must be a regular file.
  UniqueFd fd(::open(path.c_str(), (flags & ~O_EXCL) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode));
  if (!fd) return errno;
  struct stat again {};
  // lstat looks at the link itself, so this compares link with link: one replaced around the open
  // has another inode and is refused, wherever it leads.
  if (EntryStatus(path, again) != 0 || !SameEntry(entry, again)) return kNotTrusted;
  if (::fstat(fd.get(), &out.st) != 0) return errno;
  if (!S_ISREG(out.st.st_mode)) return kNotRegularFile;
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  out.fd = std::move(fd);
  return 0;
}

int OpenTrustedFolder(const std::string& path, UniqueFd& out) {
  struct stat entry {};
  const int err = EntryStatus(path, entry);
  if (err != 0) return err;
  if (!Trusted(entry.st_uid)) return S_ISLNK(entry.st_mode) ? ELOOP : kNotTrusted;
  if (!S_ISLNK(entry.st_mode)) {
    UniqueFd fd;
    const int e = QueueOpenFolder(path, fd);
    struct stat st {};
    if (e != 0) return e;
    if (::fstat(fd.get(), &st) != 0 || !SameEntry(entry, st)) return kNotTrusted;
    out = std::move(fd);
    return 0;
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  struct stat again {};
  if (EntryStatus(path, again) != 0 || !SameEntry(entry, again)) return kNotTrusted;
  out = std::move(fd);
  return 0;
}

std::string TrustedOpenErrorText(const std::string& path, int err) {
  struct stat st {};
  // The owner is looked up now, after the failure, so the text names whoever holds the entry at
  // this moment.
  const std::string owner = ::lstat(path.c_str(), &st) == 0 ? "uid " + std::to_string(st.st_uid) : "someone else";
  if (err == kNotTrusted) return "it belongs to " + owner + ", not to root or the service's user";
  if (err == ELOOP) return "it is a symbolic link of " + owner + ", not of root or the service's user";
  if (err == ENOTDIR) return "it is not a folder";
  return QueueOpenErrorText(err);
}

int MoveIntoFolder(const std::string& from, int folderFd, const std::string& name) {
  // A slash would let the name lead out of the opened folder: "a/b" gives EINVAL.
  if (name.empty() || name.find('/') != std::string::npos) return EINVAL;
  return RenameNoReplace(from, folderFd, name);
}

int RenameNoReplace(const std::string& from, int folderFd, const std::string& name) {
  if (::renameat2(AT_FDCWD, from.c_str(), folderFd, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL and ENOSYS lead to the fallback; other errors, such as EEXIST for a taken name, are
  // final.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: link fails when the target exists.
  if (::linkat(AT_FDCWD, from.c_str(), folderFd, name.c_str(), 0) != 0) return errno;
  // The file has both names until this unlink. If it fails, the new name is taken away again so
  // that the file stays under the old one.
  if (::unlink(from.c_str()) != 0) {
    // Saved because unlinkat may overwrite errno, and the caller needs the reason the unlink
    // failed.
    const int err = errno;
    ::unlinkat(folderFd, name.c_str(), 0);
    return err;
  }
  return 0;
}

}  // namespace tw
