// A datagram socket standing in for the service manager's notify socket:
// bound in a test folder (or in the abstract namespace), it receives the
// status datagrams a service sends.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace tw::test {

class NotifySocket {
 public:
  // path: a file path, or "@name" for the abstract namespace.
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof addr.sun_path) throw std::runtime_error("notify socket");
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    bool abstract = path_[0] == '@';
    if (abstract) addr.sun_path[0] = '\0';
    socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path_.size() + (abstract ? 0 : 1));
    if (::bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), len) != 0)
      throw std::runtime_error("bind notify socket");
  }
  ~NotifySocket() {
    ::close(fd_);
    if (path_[0] != '@') ::unlink(path_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& Path() const { return path_; }

  // The next datagram, or nullopt when none comes within timeoutMs.
  std::optional<std::string> Receive(int timeoutMs) {
    struct pollfd p {
      fd_, POLLIN, 0
    };
    if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  // Receives until a datagram holds needle; every datagram seen is appended
  // to seen. False when none does within timeoutMs per datagram.
  bool ReceiveUntil(const std::string& needle, std::string& seen, int timeoutMs) {
    for (;;) {
      std::optional<std::string> d = Receive(timeoutMs);
      if (!d) return false;
      seen += *d + "|";
      if (d->find(needle) != std::string::npos) return true;
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace tw::test
