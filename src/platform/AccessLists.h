// POSIX access control lists of the queue's files, read and written as the
// kernel keeps them (the system.posix_acl_* attributes), so no library is
// needed. The prepared queue folder carries a default list that gives the
// service's user read and write on every file a producer creates there and
// keeps the owning group out; the service's read checks evaluate a file's
// list as the kernel would, because the group bits of such a file show the
// list's mask, not what its group may do.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw {

// Entry tags and permission bits as the kernel stores them.
enum AclTag : uint16_t {
  kAclUserObj = 0x01,
  kAclUser = 0x02,
  kAclGroupObj = 0x04,
  kAclGroup = 0x08,
  kAclMask = 0x10,
  kAclOther = 0x20,
};
inline constexpr uint16_t kAclRead = 4, kAclWrite = 2, kAclExecute = 1;
inline constexpr uint32_t kAclNoId = 0xFFFFFFFFu;

struct AclEntry {
  uint16_t tag = 0;
  uint16_t perm = 0;
  uint32_t id = kAclNoId;
  bool operator==(const AclEntry&) const = default;
};
using AccessList = std::vector<AclEntry>;

// The file's access list, or none when it has only its mode bits (or the
// file system keeps no lists).
std::optional<AccessList> ReadAccessList(int fd);
// The folder's default list, or none; by path too, for a folder the caller
// may enter but not read (a producer's view of the queue folder).
std::optional<AccessList> ReadDefaultList(int folderFd);
std::optional<AccessList> ReadDefaultListOf(const std::string& folder);

// Sets the access list of an opened file or folder, or a folder's default
// list; entries are put in the kernel's order first. Returns 0 or the
// errno value (EOPNOTSUPP where the file system keeps no lists).
int WriteAccessList(int fd, const AccessList& acl);
int WriteDefaultList(int folderFd, const AccessList& acl);
// Removes the file's extended access list (the mode bits stay) or the
// folder's default list; 0 when there was none.
int RemoveAccessList(int fd);
int RemoveDefaultList(int folderFd);

// Whether uid with the groups `groups` gets every bit of `want` (kAclRead,
// ...) on a file of status st and list acl (none: the mode bits), by the
// kernel's order: owner, named users, owning and named groups, others.
bool AclGrants(const struct stat& st, const std::optional<AccessList>& acl, uid_t uid, const std::vector<gid_t>& groups,
               uint16_t want);

// Whether anyone but the file's owner may write it: a group or other write
// bit, or a list entry (a named user other than the owner, the owning
// group, a named group, others) that grants write.
bool OthersMayWrite(const struct stat& st, const std::optional<AccessList>& acl);

// "user::rw-,user:1001:rw-,group::---,mask::rw-,other::---".
std::string AclText(const AccessList& acl);

}  // namespace tw
