#include "support/OtherUser.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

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

int RunAs(const OtherUser& user, const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
        ::setresuid(user.uid, user.uid, user.uid) != 0) {
      ::_exit(125);
    }
    int rc = 126;
    try {
      rc = fn();
    } catch (...) {
    }
    ::_exit(rc);
  }
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tw::test
