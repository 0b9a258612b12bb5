// Reading files with the rights of a control file's owner. A producer names
// attachments by path and the service reads them, so a file is sent only
// when the producer could have read it itself: as root the service applies
// the owner, group (the owner's supplementary groups included), other and
// access-list permissions for the owner; as another user it takes files
// owned by the owner or readable by everyone. A control file owned by the
// service's own user stands for the service, whose rights are used, but
// only when nobody else may write it and it has one name (a hard link to
// one of the service's files says nothing about who queued it); one
// writable by everyone stands for no one: only files readable by everyone
// qualify. Files below an allowed folder qualify whoever owns them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/UniqueFd.h"

namespace tw {

// A file the reader may not read: "Cannot open file <path>: " and why.
TW_DECLARE_EXCEPTION(EReadRefused, EFOpenError);

// The one whose rights a queued message's files are read with.
struct FileReader {
  bool nobody = true;          // no one's rights: files readable by everyone only
  bool service = false;        // the service's own rights: whatever it can open
  uid_t uid = 0;
  std::vector<gid_t> groups;   // primary and supplementary groups (filled when the service is root)
  bool serviceIsRoot = false;  // how the bits are applied

  // "uid 1000", "the service's user", or "no one".
  std::string Describe() const;
};

// The reader an opened control file (fd, with status control) stands for,
// as seen by this process.
FileReader ReaderOfControlFile(int fd, const struct stat& control);

// An owner's groups are looked up again after this long, so a change in the
// user database counts within a minute.
constexpr int kGroupCacheSeconds = 60;

// The primary and supplementary groups of uid by the user database (none
// for an unknown uid), from a per-uid cache no older than kGroupCacheSeconds
// at `now`; a time before the cached lookup (a clock set back) looks up
// again.
std::vector<gid_t> GroupsOf(uid_t uid, std::chrono::steady_clock::time_point now);

// Whether reader may read the opened regular file fd with status st (by the
// rules above, without the allowed folders).
bool MayRead(const FileReader& reader, int fd, const struct stat& st);

// Raises EReadRefused "Cannot open file <path>: the control file's owner
// (<reader>) may not read it" unless MayRead.
void RequireMayRead(const std::string& path, const FileReader& reader, int fd, const struct stat& st);

// Opens path for reading (following links: attachments live anywhere), takes
// only a regular file, and checks it for the reader: it qualifies by MayRead
// or when its real path lies below one of allowedFolders. Raises
// EReadRefused naming the file and the reader, or EFOpenError "Cannot open
// file %s" when it cannot be opened at all. Checked on the opened file, so
// the name cannot be swapped between check and read.
UniqueFd OpenForReader(const std::string& path, const FileReader& reader,
                       const std::vector<std::string>& allowedFolders, struct stat* status = nullptr);

// True when the opened file's real path lies below folder (itself resolved).
bool LiesBelowFolder(int fd, const std::string& folder);

}  // namespace tw
