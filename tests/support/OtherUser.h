// Files and processes of another user, for tests of what the service
// accepts from producers. Changing a file's owner and running as another
// user need root; without it Available() is false and the tests skip.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tw::test {

struct OtherUser {
  uid_t uid = 0;
  gid_t gid = 0;
  // True when this process may give files to another user and run as one.
  bool Available() const { return available; }
  bool available = false;
};

// The "nobody" account (its own user and group) when this process is root.
OtherUser Nobody();

// Gives path to uid:gid without following a link; throws on failure.
void GiveTo(const std::string& path, uid_t uid, gid_t gid);

// Makes files a test wrote look as a producer's to a service run by this
// process: as root they are given to nobody; otherwise (the test's user is
// the service's too, whose own files count as no one's) they are made
// readable by everyone.
void GiveToProducer(const std::string& path);

// Runs fn in a thread of its own that has become uid:gid (no supplementary
// groups) and returns fn's result: 125 when the thread could not become
// the user, 126 when fn threw. Only that thread has the user's rights.
int RunAs(const OtherUser& user, const std::function<int()>& fn);

// A system group made for one test under a unique random name ("tw" and
// eight hex digits), removed when it goes out of scope. Made() is false
// when this process may not make groups (not root, no groupadd).
class ScopedGroup {
 public:
  ScopedGroup();
  ~ScopedGroup();
  ScopedGroup(const ScopedGroup&) = delete;
  ScopedGroup& operator=(const ScopedGroup&) = delete;
  bool Made() const { return made_; }
  const std::string& Name() const { return name_; }
  gid_t Gid() const { return gid_; }

 private:
  std::string name_;
  gid_t gid_ = 0;
  bool made_ = false;
};

// A system user made for one test under a unique random name, with its own
// group and the supplementary group `member` when one is given, and no
// home; removed (with its own group) when it goes out of scope.
class ScopedUser {
 public:
  explicit ScopedUser(const ScopedGroup* member = nullptr);
  ~ScopedUser();
  ScopedUser(const ScopedUser&) = delete;
  ScopedUser& operator=(const ScopedUser&) = delete;
  bool Made() const { return made_; }
  const std::string& Name() const { return name_; }
  // As an OtherUser for RunAs; `groups` are its supplementary groups.
  OtherUser User() const;
  std::vector<gid_t> Groups() const;
  // The command run as this user with its groups (setpriv).
  std::vector<std::string> Command(std::vector<std::string> argv) const;

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::vector<gid_t> groups_;
  bool made_ = false;
};

// RunAs with the supplementary groups `groups`.
int RunAsWithGroups(const OtherUser& user, const std::vector<gid_t>& groups, const std::function<int()>& fn);

}  // namespace tw::test
