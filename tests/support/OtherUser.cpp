#include "support/OtherUser.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>

#include "base/UniqueFd.h"

namespace tw::test {

OtherUser Nobody() {
  OtherUser u;
  if (::geteuid() != 0) return u;
  struct passwd* pw = ::getpwnam("nobody");
  u.uid = pw ? pw->pw_uid : 65534;
  u.gid = pw ? pw->pw_gid : 65534;
  u.available = true;
  return u;
}

void GiveTo(const std::string& path, uid_t uid, gid_t gid) {
  if (::lchown(path.c_str(), uid, gid) != 0) throw std::runtime_error("lchown failed: " + path);
}

void GiveToProducer(const std::string& path) {
  const OtherUser producer = Nobody();
  if (producer.Available()) {
    GiveTo(path, producer.uid, producer.gid);
    return;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || ::chmod(path.c_str(), (st.st_mode & 07777) | S_IROTH) != 0) {
    throw std::runtime_error("chmod failed: " + path);
  }
}

int RunAs(const OtherUser& user, const std::function<int()>& fn) { return RunAsWithGroups(user, {}, fn); }

namespace {

std::string UniqueName() {
  std::random_device rd;
  char name[16];
  std::snprintf(name, sizeof name, "tw%08x", static_cast<unsigned>(rd()));
  return name;
}

bool AdminOnce(const std::vector<std::string>& argv);

using Clock = std::chrono::steady_clock;

// Every test program of ours changes accounts only while it holds this
// lock, so tests running at once (in any clone) take turns with the user
// database instead of failing on the lock the tools give up on at once.
constexpr const char* kAccountsLock = "/run/lock/tarnwick-test-accounts.lock";
constexpr const char* kAccountsLockElsewhere = "/tmp/tarnwick-test-accounts.lock";
// How long a test waits for its turn, or for another program's change.
constexpr auto kAccountsWait = std::chrono::seconds(120);
constexpr int kAdminAttempts = 3;
// The lock files the account tools make beside the files they change.
const char* const kDatabaseLocks[] = {"/etc/passwd.lock", "/etc/shadow.lock", "/etc/group.lock", "/etc/gshadow.lock"};

// Waits (checking every few milliseconds) until `done` holds; false at the
// deadline.
bool WaitUntil(const std::function<bool()>& done, Clock::time_point deadline) {
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    ::poll(nullptr, 0, 5);
  }
  return true;
}

UniqueFd TakeAccountsLock(Clock::time_point deadline) {
  UniqueFd fd(::open(kAccountsLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) fd.Reset(::open(kAccountsLockElsewhere, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fd;
  if (!WaitUntil([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0; }, deadline)) fd.Reset();
  return fd;
}

// Runs an administration command (useradd, groupadd, ...) without a shell;
// true when it exits with 0. A failure while a program that is no test of
// ours holds the database's lock files is tried again once they are gone.
bool Admin(const std::vector<std::string>& argv) {
  const auto deadline = Clock::now() + kAccountsWait;
  const UniqueFd turn = TakeAccountsLock(deadline);
  for (int attempt = 0; attempt < kAdminAttempts; ++attempt) {
    if (AdminOnce(argv)) return true;
    const bool released = WaitUntil(
        [] {
          for (const char* lock : kDatabaseLocks)
            if (::access(lock, F_OK) == 0) return false;
          return true;
        },
        deadline);
    if (!released) return false;
  }
  return false;
}

bool AdminOnce(const std::vector<std::string>& argv) {
  // Made before the fork: the child of a many-threaded process may only
  // make calls that take no lock until it runs the program.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

ScopedGroup::ScopedGroup() {
  if (::geteuid() != 0 || ::access("/usr/sbin/groupadd", X_OK) != 0) return;
  name_ = UniqueName();
  if (!Admin({"/usr/sbin/groupadd", "--system", name_})) return;
  const struct group* g = ::getgrnam(name_.c_str());
  made_ = g != nullptr;
  if (g) gid_ = g->gr_gid;
}

ScopedGroup::~ScopedGroup() {
  if (!name_.empty() && ::getgrnam(name_.c_str())) Admin({"/usr/sbin/groupdel", name_});
}

ScopedUser::ScopedUser(const ScopedGroup* member) {
  if (::geteuid() != 0 || ::access("/usr/sbin/useradd", X_OK) != 0 || (member && !member->Made())) return;
  name_ = UniqueName();
  std::vector<std::string> argv{"/usr/sbin/useradd", "--system",     "--user-group", "--no-create-home",
                                "--home-dir",        "/nonexistent", "--shell",      "/usr/sbin/nologin"};
  if (member) argv.insert(argv.end(), {"--groups", member->Name()});
  argv.push_back(name_);
  if (!Admin(argv)) return;
  const struct passwd* pw = ::getpwnam(name_.c_str());
  if (!pw) return;
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  groups_ = {gid_};
  if (member) groups_.push_back(member->Gid());
  made_ = true;
}

ScopedUser::~ScopedUser() {
  if (name_.empty() || !::getpwnam(name_.c_str())) return;
  Admin({"/usr/sbin/userdel", name_});
  if (::getgrnam(name_.c_str())) Admin({"/usr/sbin/groupdel", name_});
}

OtherUser ScopedUser::User() const {
  OtherUser u;
  u.uid = uid_;
  u.gid = gid_;
  u.available = made_;
  return u;
}

std::vector<gid_t> ScopedUser::Groups() const { return groups_; }

std::vector<std::string> ScopedUser::Command(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                             "--init-groups"});
  return argv;
}

int RunAsWithGroups(const OtherUser& user, const std::vector<gid_t>& groups, const std::function<int()>& fn) {
  // A thread of its own becomes the user, by the raw system calls: on Linux
  // credentials belong to each thread, and only the C library's wrappers
  // pass them on to every thread. A forked child of this many-threaded
  // process could instead hang in an allocator lock that another thread
  // held at the fork (seen under the address sanitizer). The thread, and its
  // credentials with it, end when fn has run.
  int rc = -1;
  std::thread([&] {
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
        ::syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0 ||
        ::syscall(SYS_setresuid, user.uid, user.uid, user.uid) != 0) {
      rc = 125;
      return;
    }
    rc = 126;
    try {
      rc = fn();
    } catch (...) {
      // An escaping exception is reported as the status 126, as before.
    }
  }).join();
  return rc;
}

}  // namespace tw::test
