// A private Postfix smtpd for tests: Debian's postfix package unpacked (never
// installed) and run by tests/support/postfix_smtpd.sh from a folder of its
// own, listening on a loopback port, with settings of the test's choosing.
// Every message it accepts is delivered into that folder, where the test
// reads it back; its log shows what it refused and why. The master process
// is stopped by its pid when the object goes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tw::test {

struct PostfixSettings {
  // main.cf lines "name = value" (they reach every Postfix process, the
  // cleanup service's strict_8bitmime for one).
  std::vector<std::pair<std::string, std::string>> mainCf;
  // "-o name=value" options of the smtpd service alone
  // (smtpd_tls_security_level, smtpd_helo_restrictions...).
  std::vector<std::pair<std::string, std::string>> smtpd;
  // master.cf lines of further services ("smtp unix - - n - - smtp", the
  // client that relays).
  std::vector<std::string> services = {};
};

class PostfixSmtpd {
 public:
  // Why no private Postfix can run here (empty when one can): the master
  // needs root to bind its port and drop to the mail user.
  static std::string Unavailable();

  // Unpacks the package when needed and starts the instance; throws
  // std::runtime_error with the script's output when it does not come up.
  explicit PostfixSmtpd(const PostfixSettings& settings = {});
  ~PostfixSmtpd();
  PostfixSmtpd(const PostfixSmtpd&) = delete;
  PostfixSmtpd& operator=(const PostfixSmtpd&) = delete;

  uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>", the form of a Server property.
  std::string Address() const;
  // The instance's folder (etc/main.cf, etc/master.cf, maillog, mail/).
  const std::string& Root() const { return root_; }

  // Waits up to timeoutMs until at least `count` messages are delivered and
  // returns all delivered so far, oldest first, each as Postfix passed it on
  // (its Received line first, lines ending in LF as the pipe hands them on).
  std::vector<std::string> WaitMessages(size_t count, int timeoutMs = 15000);
  // The instance's log so far.
  std::string Log() const;

 private:
  std::string root_;
  uint16_t port_ = 0;
};

}  // namespace tw::test
