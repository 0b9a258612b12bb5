/*
 * Brings a queue folder's owner, mode and access lists to the layout its users share, and picks
 * the mode a producer gives a new file there. A repair runs through one Preparer: it looks up the
 * user and group, opens the folder, then works on that descriptor, on Failed below it, and on the
 * queued files. Steps compare what is there with what is wanted before writing, so a second run
 * finds little to do. Outcomes are collected as lines in a shared report, and most failures do not
 * stop the later steps.
 */
#include "platform/QueueLayout.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/UniqueFd.h"
#include "platform/AccessLists.h"

namespace tw {

namespace {

constexpr const char* kFailedName = "Failed";
constexpr const char* kLogName = "spoolrun.log";

// The mask drops the file type bits, so a folder's 040755 is shown as "0755" and the sticky bit
// survives, as in "1730".
std::string ModeText(mode_t mode) {
  char s[8];
  std::snprintf(s, sizeof s, "%04o", static_cast<unsigned>(mode & 07777));
  return s;
}

// The name is copied at once because getpwuid reuses its storage on the next call. A uid without
// an entry is shown as its number.
std::string UserName(uid_t uid) {
  const struct passwd* pw = ::getpwuid(uid);
  return pw ? std::string(pw->pw_name) : std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  const struct group* gr = ::getgrgid(gid);
  return gr ? std::string(gr->gr_name) : std::to_string(gid);
}

// Only s is folded to lower case, so ext must be given in lower case: "A.INI" matches ".ini", but
// nothing would match ".INI".
bool EndsWithNoCase(const std::string& s, const char* ext) {
  const size_t n = std::strlen(ext);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != ext[i]) return false;
  return true;
}

// Puts a list in one fixed order so that two lists can be compared with ==. Ids count only for
// named users and groups; the others are reset so that a stray value there makes no difference.
AccessList Sorted(AccessList acl) {
  std::sort(acl.begin(), acl.end(),
            [](const AclEntry& a, const AclEntry& b) { return a.tag != b.tag ? a.tag < b.tag : a.id < b.id; });
  for (AclEntry& e : acl)
    if (e.tag != kAclUser && e.tag != kAclGroup) e.id = kAclNoId;
  return acl;
}

// What a file created in the folder gets: read and write for its owner and
// the service's user, nothing for its group and others.
AccessList PairList(uid_t service, uid_t owner) {
  AccessList acl{{kAclUserObj, kAclRead | kAclWrite, kAclNoId},
                 {kAclGroupObj, 0, kAclNoId},
                 {kAclMask, kAclRead | kAclWrite, kAclNoId},
                 {kAclOther, 0, kAclNoId}};
  // Root needs no entry, and a service that owns the file is covered by the owner's entry. With
  // service 990, a file of uid 1000 gets five entries and one of uid 990 gets four; Entries relies
  // on that count.
  if (service != 0 && service != owner) acl.push_back({kAclUser, kAclRead | kAclWrite, service});
  return Sorted(acl);
}

class Preparer {
 public:
  Preparer(const std::string& dir, QueueLayoutReport& report) : dir_(dir), report_(report) {}

  // Both names are resolved before the disk is touched, so an unknown one changes nothing. The
  // access list goes before the mode is set: while a list exists, the mode's group bits are its
  // mask, not the producer group's rights.
  void Run(const std::string& serviceUser, const std::string& producerGroup) {
    const struct passwd* pw = ::getpwnam(serviceUser.c_str());
    if (!pw) return Fail("service user " + serviceUser + ": no such user");
    uid_ = pw->pw_uid;
    ownGid_ = pw->pw_gid;
    const struct group* gr = ::getgrnam(producerGroup.c_str());
    if (!gr) return Fail("producer group " + producerGroup + ": no such group");
    producers_ = gr->gr_gid;

    UniqueFd folder = OpenFolder(dir_, AT_FDCWD, dir_, true);
    if (!folder) return;
    Owner(folder.get(), dir_, uid_, producers_);
    // extraAccessList_ still describes this folder here; the OpenFolder call in Failed overwrites
    // it.
    if (RemoveAccessList(folder.get()) == 0 && extraAccessList_) Change("removed the access list of " + dir_);
    Mode(folder.get(), dir_, kQueueFolderMode);
    DefaultList(folder.get());
    Failed(folder.get());
    Entries(folder.get());
  }

 private:
  void Fail(const std::string& text) { report_.failures.push_back(text); }
  void Change(const std::string& text) { report_.changes.push_back(text); }

  // Opens (making it when missing) a real folder; nothing for a link.
  UniqueFd OpenFolder(const std::string& shown, int at, const std::string& name, bool makeIt) {
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !makeIt) {
        Fail(shown + ": " + std::strerror(errno));
        return UniqueFd();
      }
      // Starts closed to everyone but its maker, until the callers have set the owner and then the
      // final mode.
      if (::mkdirat(at, name.c_str(), 0700) != 0) {
        Fail("cannot make " + shown + ": " + std::strerror(errno));
        return UniqueFd();
      }
      Change("made " + shown);
    } else if (S_ISLNK(st.st_mode)) {
      Fail(shown + " is a symbolic link: give the folder itself");
      return UniqueFd();
    } else if (!S_ISDIR(st.st_mode)) {
      Fail(shown + " is not a folder");
      return UniqueFd();
    }
    // O_NOFOLLOW and O_DIRECTORY repeat the checks above at the open itself, in case the name was
    // replaced in between.
    UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) Fail("cannot open " + shown + ": " + std::strerror(errno));
    if (fd) extraAccessList_ = ReadAccessList(fd.get()).has_value();
    return fd;
  }

  void Owner(int fd, const std::string& shown, uid_t uid, gid_t gid) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(shown + ": " + std::strerror(errno));
    if (st.st_uid == uid && st.st_gid == gid) return;
    if (::fchown(fd, uid, gid) != 0)
      return Fail("cannot give " + shown + " to " + UserName(uid) + ":" + GroupName(gid) + ": " + std::strerror(errno));
    Change("owner of " + shown + ": " + UserName(st.st_uid) + ":" + GroupName(st.st_gid) + " -> " + UserName(uid) +
           ":" + GroupName(gid));
  }

  void Mode(int fd, const std::string& shown, mode_t mode) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(shown + ": " + std::strerror(errno));
    if ((st.st_mode & 07777) == mode) return;
    if (::fchmod(fd, mode) != 0) return Fail("cannot set the mode of " + shown + ": " + std::strerror(errno));
    Change("mode of " + shown + ": " + ModeText(st.st_mode) + " -> " + ModeText(mode));
  }

  void DefaultList(int fd) {
    // No real owner has the uid -1, so the service gets its named entry whoever creates the file;
    // only a root service goes without.
    const AccessList want = PairList(uid_, static_cast<uid_t>(-1));
    const std::optional<AccessList> have = ReadDefaultList(fd);
    if (have && Sorted(*have) == want) return;
    const int err = WriteDefaultList(fd, want);
    // WriteDefaultList hands back the error number itself, so err is used here and not errno.
    if (err == EOPNOTSUPP)
      return Fail("the file system of " + dir_ +
                  " keeps no access lists (POSIX ACLs), which give the service's user its rights on producers' pairs");
    if (err != 0) return Fail("cannot set the default access list of " + dir_ + ": " + std::strerror(err));
    Change("default access list of " + dir_ + ": " + (have ? AclText(*have) : std::string("none")) + " -> " +
           AclText(want));
  }

  void Failed(int folder) {
    const std::string shown = dir_ + "/" + kFailedName;
    struct stat st {};
    if (::fstatat(folder, kFailedName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      // The administrator's own link is used as it is; anyone else's never.
      if (st.st_uid != 0 && st.st_uid != uid_)
        Fail(shown + " is a symbolic link of " + UserName(st.st_uid) + ": the service never uses it; remove it");
      // In either case the link's target keeps its owner, mode and lists.
      return;
    }
    UniqueFd fd = OpenFolder(shown, folder, kFailedName, true);
    if (!fd) return;
    Owner(fd.get(), shown, uid_, ownGid_);
    if (RemoveAccessList(fd.get()) == 0 && extraAccessList_) Change("removed the access list of " + shown);
    // A folder made inside one with a default access list inherits it, both as its own list and as
    // its default. A Failed made just now therefore carries the lists DefaultList set on the
    // parent, and both have to go.
    if (ReadDefaultList(fd.get()) && RemoveDefaultList(fd.get()) == 0)
      Change("removed the default access list of " + shown);
    Mode(fd.get(), shown, kFailedFolderMode);
  }

  // The pairs already queued get what new ones get; a log someone else
  // made is reported, not taken over.
  void Entries(int folder) {
    // closedir also closes the descriptor given to fdopendir, so a duplicate is used and folder
    // stays open for the calls below.
    const int listFd = ::dup(folder);
    DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!d) {
      if (listFd >= 0) ::close(listFd);
      return Fail("cannot list " + dir_ + ": " + std::strerror(errno));
    }
    std::vector<std::string> names;
    while (const struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    // readdir promises no order; sorting keeps the report's lines in the same order from run to
    // run.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string shown = dir_ + "/" + name;
      struct stat st {};
      // A file may be gone since the listing, for instance when its pair was sent, so this is not
      // reported.
      if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (name == kLogName) {
        if (st.st_uid != 0 && st.st_uid != uid_)
          Fail(shown + " belongs to " + UserName(st.st_uid) + ": the service never uses it; remove it");
        continue;
      }
      if (!S_ISREG(st.st_mode) || name[0] == '.' || !(EndsWithNoCase(name, ".ini") || EndsWithNoCase(name, ".tmp")))
        continue;
      // O_NONBLOCK keeps the open from hanging should the name have become a FIFO since the check.
      UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!fd) {
        Fail("cannot open " + shown + ": " + std::strerror(errno));
        continue;
      }
      const AccessList want = PairList(uid_, st.st_uid);
      const std::optional<AccessList> have = ReadAccessList(fd.get());
      if (have && Sorted(*have) == want) continue;
      // Four entries mean no named user is needed, so plain mode bits can say the same: 0600
      // passes, while 0640 leaves 0040 after the mask and is rewritten.
      if (!have && want.size() == 4 && (st.st_mode & 0077) == 0) continue;  // the owner's alone already
      // Mode first: it sets the mask, which the list then replaces.
      if (::fchmod(fd.get(), 0660) != 0 || WriteAccessList(fd.get(), want) != 0) {
        Fail("cannot set the access list of " + shown + ": " + std::strerror(errno));
        continue;
      }
      Change("access list of " + shown + ": " + (have ? AclText(*have) : "mode " + ModeText(st.st_mode)) + " -> " +
             AclText(want));
    }
  }

  const std::string dir_;
  QueueLayoutReport& report_;
  uid_t uid_ = 0;
  gid_t ownGid_ = 0, producers_ = 0;
  // Whether the folder OpenFolder opened last had an access list; it decides if a removal is
  // reported as a change.
  bool extraAccessList_ = false;
};

}  // namespace

// With a default list, the group bits of the creation mode limit the new file's mask: 0660 leaves
// it read and write, while 0600 would empty it and cut off the service's named entry. The list is
// therefore tested before ownership. A folder that cannot be examined falls through to 0660.
mode_t QueuePairMode(const std::string& folder) {
  if (ReadDefaultListOf(folder)) return 0660;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && st.st_uid == ::geteuid()) return 0600;
  return 0660;
}

QueueLayoutReport PrepareQueue(const std::string& dir, const std::string& serviceUser,
                               const std::string& producerGroup) {
  QueueLayoutReport report;
  // The temporary Preparer writes into report by reference, so report has to be declared first and
  // outlive it.
  Preparer(dir, report).Run(serviceUser, producerGroup);
  return report;
}

}  // namespace tw
