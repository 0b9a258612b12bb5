#include "platform/ReadRights.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/AccessLists.h"

namespace tw {

namespace {

// Every group uid belongs to by the user database; none for an unknown uid.
std::vector<gid_t> LookUpGroups(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  for (int attempt = 0; attempt < 4; ++attempt) {
    int n = count;
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      return groups;
    }
    count = std::max(n, count * 2);
    groups.resize(static_cast<size_t>(count));
  }
  return {pw.pw_gid};
}

std::string RealPathOf(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> p(::realpath(path.c_str(), nullptr), &::free);
  return p ? std::string(p.get()) : std::string();
}

// The groups looked up for each owner, kept for kGroupCacheSeconds: a walk
// of the user database per message was most of a message's system calls.
struct GroupCache {
  struct Entry {
    std::chrono::steady_clock::time_point at;
    std::vector<gid_t> groups;
  };
  std::mutex lock;
  std::unordered_map<uid_t, Entry> byUid;
};

GroupCache& Groups() {
  static GroupCache cache;
  return cache;
}

}  // namespace

std::vector<gid_t> GroupsOf(uid_t uid, std::chrono::steady_clock::time_point now) {
  GroupCache& c = Groups();
  {
    std::lock_guard<std::mutex> hold(c.lock);
    auto it = c.byUid.find(uid);
    if (it != c.byUid.end() && now >= it->second.at && now - it->second.at < std::chrono::seconds(kGroupCacheSeconds))
      return it->second.groups;
  }
  // Looked up outside the lock: the user database may be slow (a network
  // directory), and two workers asking at once only look up twice.
  std::vector<gid_t> groups = LookUpGroups(uid);
  std::lock_guard<std::mutex> hold(c.lock);
  c.byUid[uid] = GroupCache::Entry{now, groups};
  return groups;
}

std::string FileReader::Describe() const {
  if (service) return "the service's user";
  return nobody ? std::string("no one") : "uid " + std::to_string(uid);
}

FileReader ReaderOfControlFile(int fd, const struct stat& control) {
  FileReader r;
  r.serviceIsRoot = ::geteuid() == 0;
  // Files anyone may rewrite say nothing about who queued them.
  if ((control.st_mode & S_IWOTH) != 0) return r;
  if (control.st_uid == ::geteuid()) {
    // The service's own pair, if nobody else could have written it.
    if (control.st_nlink == 1 && !OthersMayWrite(control, ReadAccessList(fd))) {
      r.nobody = false;
      r.service = true;
      r.uid = control.st_uid;
    }
    return r;
  }
  r.nobody = false;
  r.uid = control.st_uid;
  if (r.serviceIsRoot) r.groups = GroupsOf(control.st_uid, std::chrono::steady_clock::now());
  return r;
}

bool MayRead(const FileReader& reader, int fd, const struct stat& st) {
  if (reader.service) return true;
  if (reader.nobody) return (st.st_mode & S_IROTH) != 0;
  if (!reader.serviceIsRoot) return st.st_uid == reader.uid || (st.st_mode & S_IROTH) != 0;
  // The kernel's order, with the file's access list where it has one: its
  // group bits are then the list's mask, not what the group may do.
  return AclGrants(st, ReadAccessList(fd), reader.uid, reader.groups, kAclRead);
}

void RequireMayRead(const std::string& path, const FileReader& reader, int fd, const struct stat& st) {
  if (!MayRead(reader, fd, st)) {
    throw EReadRefused("Cannot open file " + path + ": the control file's owner (" + reader.Describe() +
                       ") may not read it");
  }
}

bool LiesBelowFolder(int fd, const std::string& folder) {
  const std::string real = RealPathOf("/proc/self/fd/" + std::to_string(fd));
  std::string base = RealPathOf(folder);
  if (real.empty() || base.empty()) return false;
  if (base.back() != '/') base.push_back('/');
  return real.compare(0, base.size(), base) == 0;
}

UniqueFd OpenForReader(const std::string& path, const FileReader& reader,
                       const std::vector<std::string>& allowedFolders, struct stat* status) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) throw EFOpenError("Cannot open file " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw EFOpenError("Cannot open file " + path);
  if (!S_ISREG(st.st_mode)) throw EReadRefused("Cannot open file " + path + ": it is not a regular file");
  bool below = false;
  for (size_t i = 0; !below && i < allowedFolders.size(); ++i) below = LiesBelowFolder(fd.get(), allowedFolders[i]);
  if (!below) RequireMayRead(path, reader, fd.get(), st);
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  if (status) *status = st;
  return fd;
}

}  // namespace tw
