// Files and processes of another user, for tests of what the service
// accepts from producers. Changing a file's owner and running as another
// user need root; without it Available() is false and the tests skip.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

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

// Runs fn in a child process that has become uid:gid (no supplementary
// groups) and returns the child's exit status (fn's result), or -1 when the
// child did not end normally. fn must not rely on threads of the parent.
int RunAs(const OtherUser& user, const std::function<int()>& fn);

}  // namespace tw::test
