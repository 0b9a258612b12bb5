/*
 * Reads and writes POSIX access lists as extended attributes and answers who may use a file under
 * such a list. Reads by descriptor or path meet in Parse, which turns the stored bytes into
 * entries; writes sort the entries and store them in the same layout. The two permission checks
 * make no system calls: the caller passes the file's status and list, and when there is no list
 * they go by the mode bits.
 */
#include "platform/AccessLists.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tw {

namespace {

constexpr const char* kAccessAttr = "system.posix_acl_access";
constexpr const char* kDefaultAttr = "system.posix_acl_default";
constexpr uint32_t kAclVersion = 2;
// The longest list read, in entries: far beyond any list of ours.
constexpr size_t kMaxEntries = 1024;
// Two bytes of tag, two of permissions and four of id, after a 4-byte version at the front.
constexpr size_t kEntryBytes = 8;

// Built byte by byte because the stored form is little-endian whatever the machine, and the
// pointer need not be aligned.
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}

std::optional<AccessList> Parse(const unsigned char* buf, ssize_t n) {
  // A failed call gives -1, which ends here as "no list". This must come before the cast to size_t
  // below, which would turn -1 into a huge length.
  if (n < 4 || Le32(buf) != kAclVersion) return std::nullopt;
  AccessList acl;
  // A trailing piece shorter than an entry is ignored. A list of 5 entries takes 4 + 5 * 8 = 44
  // bytes.
  for (size_t at = 4; at + kEntryBytes <= static_cast<size_t>(n); at += kEntryBytes)
    acl.push_back({Le16(buf + at), Le16(buf + at + 2), Le32(buf + at + 4)});
  return acl;
}

std::optional<AccessList> ReadList(int fd, const char* attr) {
  unsigned char buf[4 + kMaxEntries * kEntryBytes];
  return Parse(buf, ::fgetxattr(fd, attr, buf, sizeof buf));
}

int WriteList(int fd, const char* attr, AccessList acl) {
  // The kernel rejects a list whose tags are out of order. The list is taken by value, so the
  // caller's own order is untouched.
  std::sort(acl.begin(), acl.end(),
            [](const AclEntry& a, const AclEntry& b) { return a.tag != b.tag ? a.tag < b.tag : a.id < b.id; });
  std::string data;
  Put32(data, kAclVersion);
  for (const AclEntry& e : acl) {
    Put16(data, e.tag);
    Put16(data, e.perm);
    // An id has a meaning only for named users and groups, so other entries get kAclNoId whatever
    // they hold.
    Put32(data, e.tag == kAclUser || e.tag == kAclGroup ? e.id : kAclNoId);
  }
  return ::fsetxattr(fd, attr, data.data(), data.size(), 0) == 0 ? 0 : errno;
}

int RemoveList(int fd, const char* attr) {
  if (::fremovexattr(fd, attr) == 0) return 0;
  // No such attribute, or a file system without lists, already is the wanted state and counts as
  // success.
  return errno == ENODATA || errno == EOPNOTSUPP ? 0 : errno;
}

uint16_t Bits(mode_t mode, int shift) { return static_cast<uint16_t>((mode >> shift) & 7); }

}  // namespace

std::optional<AccessList> ReadAccessList(int fd) { return ReadList(fd, kAccessAttr); }
std::optional<AccessList> ReadDefaultList(int folderFd) { return ReadList(folderFd, kDefaultAttr); }
std::optional<AccessList> ReadDefaultListOf(const std::string& folder) {
  unsigned char buf[4 + kMaxEntries * kEntryBytes];
  return Parse(buf, ::getxattr(folder.c_str(), kDefaultAttr, buf, sizeof buf));
}
int WriteAccessList(int fd, const AccessList& acl) { return WriteList(fd, kAccessAttr, acl); }
int WriteDefaultList(int folderFd, const AccessList& acl) { return WriteList(folderFd, kDefaultAttr, acl); }
int RemoveAccessList(int fd) { return RemoveList(fd, kAccessAttr); }
int RemoveDefaultList(int folderFd) { return RemoveList(folderFd, kDefaultAttr); }

// The groups must include the user's primary group, as nothing else is consulted for membership.
bool AclGrants(const struct stat& st, const std::optional<AccessList>& acl, uid_t uid, const std::vector<gid_t>& groups,
               uint16_t want) {
  auto member = [&groups](gid_t g) { return std::find(groups.begin(), groups.end(), g) != groups.end(); };
  if (!acl) {
    // The first class that fits decides alone: with mode 0077 the owner is refused although
    // everyone else is let in.
    if (uid == st.st_uid) return (Bits(st.st_mode, 6) & want) == want;
    if (member(st.st_gid)) return (Bits(st.st_mode, 3) & want) == want;
    return (Bits(st.st_mode, 0) & want) == want;
  }
  // Without a mask entry nothing is filtered. The mask limits named users and both kinds of group
  // entry, but not the owner or others.
  uint16_t mask = 7;
  for (const AclEntry& e : *acl)
    if (e.tag == kAclMask) mask = e.perm;
  if (uid == st.st_uid) {
    for (const AclEntry& e : *acl)
      if (e.tag == kAclUserObj) return (e.perm & want) == want;
    return false;
  }
  // A named user's entry is final, even if one of the groups would grant more. With rw- (6) and
  // mask r-- (4), 4 remains, so a request for read and write fails.
  for (const AclEntry& e : *acl)
    if (e.tag == kAclUser && e.id == uid) return (e.perm & mask & want) == want;
  bool matched = false;
  for (const AclEntry& e : *acl) {
    const bool applies = (e.tag == kAclGroupObj && member(st.st_gid)) || (e.tag == kAclGroup && member(e.id));
    if (!applies) continue;
    matched = true;
    // One entry must grant the whole request. Read from one group and write from another do not
    // add up to both.
    if ((e.perm & mask & want) == want) return true;
  }
  // A member of a listed group who was refused does not fall through to the entry for others.
  if (matched) return false;
  for (const AclEntry& e : *acl)
    if (e.tag == kAclOther) return (e.perm & want) == want;
  return false;
}

bool OthersMayWrite(const struct stat& st, const std::optional<AccessList>& acl) {
  // Without a list the group bits are real group rights, so mode 0664 already counts as writable
  // by others.
  if (!acl) return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  uint16_t mask = 7;
  for (const AclEntry& e : *acl)
    if (e.tag == kAclMask) mask = e.perm;
  for (const AclEntry& e : *acl) {
    if (e.tag == kAclOther && (e.perm & kAclWrite)) return true;
    // A named entry for the owner is passed over, as it gives nobody else access. The mask applies
    // here: group rw- under mask r-- leaves no write bit.
    if (((e.tag == kAclUser && e.id != st.st_uid) || e.tag == kAclGroupObj || e.tag == kAclGroup) &&
        (e.perm & mask & kAclWrite))
      return true;
  }
  return false;
}

std::string AclText(const AccessList& acl) {
  std::string s;
  // Entries appear in the order given, without sorting; a tag that is none of the known ones is
  // shown as "other".
  for (const AclEntry& e : acl) {
    if (!s.empty()) s += ',';
    const char* tag = e.tag == kAclUserObj || e.tag == kAclUser     ? "user"
                      : e.tag == kAclGroupObj || e.tag == kAclGroup ? "group"
                      : e.tag == kAclMask                           ? "mask"
                                                                    : "other";
    s += tag;
    s += ':';
    if (e.tag == kAclUser || e.tag == kAclGroup) s += std::to_string(e.id);
    s += ':';
    s += (e.perm & kAclRead) ? 'r' : '-';
    s += (e.perm & kAclWrite) ? 'w' : '-';
    s += (e.perm & kAclExecute) ? 'x' : '-';
  }
  return s;
}

}  // namespace tw
