// Opening the queue folder's own files as a hostile producer cannot redirect
// them: control files, body files, the activity log and the Failed folder are
// opened without following a symbolic link in their last name, and only a
// regular file (or, for folders, a real folder) is taken. Moves into a folder
// go relative to its opened descriptor, so a folder swapped for a link after
// it was opened is not followed either.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/UniqueFd.h"

namespace tw {

// A queue file that cannot be used as it is: "Cannot open file <path>: " and
// the reason ("it is a symbolic link", "it is not a regular file", or the
// system's text).
TW_DECLARE_EXCEPTION(EUnsafeFile, EFOpenError);

// The error value QueueOpenFile gives for an entry that is neither a link nor
// a regular file (a folder, a device, a pipe, a socket).
constexpr int kNotRegularFile = -1;

struct QueueOpenedFile {
  UniqueFd fd;
  struct stat st {};
};

// Opens path with flags (O_RDONLY, O_WRONLY | O_APPEND | O_CREAT, ...) and,
// when the file is created, mode; O_NOFOLLOW, O_CLOEXEC and O_NOCTTY are
// always added, and the open never waits on a pipe. Returns 0 with the file
// and its status in out, or ELOOP for a symbolic link, kNotRegularFile, or
// the errno value of the failed open. A file opened for writing must have
// only this one name (a hard link to another file is refused as
// kNotRegularFile too).
int QueueOpenFile(const std::string& path, int flags, mode_t mode, QueueOpenedFile& out);

// The same, raising EUnsafeFile for any failure.
QueueOpenedFile OpenQueueFile(const std::string& path, int flags, mode_t mode = 0);

// The text for a QueueOpenFile result: "it is a symbolic link", "it is not a
// regular file", or the system's text for an errno value.
std::string QueueOpenErrorText(int err);

// Every byte of an opened file from its start. Raises EReadError "Stream
// read error" naming path when reading fails.
std::string ReadOpenedFile(int fd, const std::string& path);
// The same split into byte lines (SplitByteLines), read in blocks so that the
// whole text is never held beside its lines.
std::vector<std::string> ReadOpenedFileByteLines(int fd, const std::string& path);

// Opens a folder that must be a real folder, not a link to one. Raises
// EUnsafeFile ("it is a symbolic link", "it is not a folder", or the system's
// text).
UniqueFd OpenQueueFolder(const std::string& path);
// The same without raising: 0 with the folder in out, ELOOP for a link,
// ENOTDIR for anything else that is not a folder, or the errno value.
int QueueOpenFolder(const std::string& path, UniqueFd& out);

// The administrator's own entries of the queue folder (the activity log,
// Failed/): one that belongs to root or to this process's user is used,
// and a symbolic link of theirs is followed to its target; one that belongs
// to anyone else (a producer's, made before the service made its own) is
// never used, link or not. The kernel's protected_symlinks rule is the
// model. Return 0, kNotTrusted, ELOOP for a link of someone else's,
// kNotRegularFile (or ENOTDIR) for a target of the wrong kind, or the errno
// value.
constexpr int kNotTrusted = -2;
int OpenTrustedFile(const std::string& path, int flags, mode_t mode, QueueOpenedFile& out);
int OpenTrustedFolder(const std::string& path, UniqueFd& out);
// "it belongs to uid N, not to root or the service's user" for
// kNotTrusted, "it is a symbolic link of uid N" for ELOOP, else as
// QueueOpenErrorText.
std::string TrustedOpenErrorText(const std::string& path, int err);

// Renames `from` to `name` inside the opened folder unless that name exists
// there. A link at `from` is moved as the link, never followed. Returns 0,
// or the errno value (EEXIST when the target is there).
int MoveIntoFolder(const std::string& from, int folderFd, const std::string& name);
// The rename of both: `name` relative to folderFd (AT_FDCWD for the
// current folder) and unchecked.
int RenameNoReplace(const std::string& from, int folderFd, const std::string& name);

}  // namespace tw
