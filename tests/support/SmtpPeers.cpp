/*
 * Runs the far side of SMTP and OAuth conversations for tests, partly in this process and partly
 * in child processes. The scripted server has one thread that accepts a connection, plays its
 * steps through a buffered reader and records the dialogue under a mutex, where the test's thread
 * reads it. The Python servers are spawned with a temporary folder, report their port through a
 * pipe, and from then on exchange state with the test only through files in that folder. Teardown
 * has an order in both cases: stop the thread or child first, then release the descriptors or the
 * folder it uses.
 */
#include "support/SmtpPeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/TempDir.h"

extern char** environ;

namespace tw::test {

SmtpStep Say(std::string reply) { return {SmtpStep::Kind::kSay, "", std::move(reply)}; }
SmtpStep Raw(std::string bytes) { return {SmtpStep::Kind::kRaw, "", std::move(bytes)}; }
SmtpStep Expect(std::string prefix, std::string reply) {
  return {SmtpStep::Kind::kExpect, std::move(prefix), std::move(reply)};
}
SmtpStep Data(std::string reply) { return {SmtpStep::Kind::kData, "", std::move(reply)}; }
SmtpStep AnyBytes(std::string bytes) { return {SmtpStep::Kind::kAnyBytes, "", std::move(bytes)}; }
SmtpStep Stall() { return {SmtpStep::Kind::kStall, "", ""}; }
SmtpStep Pause(int milliseconds) { return {SmtpStep::Kind::kPause, "", std::to_string(milliseconds)}; }
SmtpStep CloseConnection() { return {SmtpStep::Kind::kClose, "", ""}; }

// AcceptingScript(2) gives eight steps: greeting, EHLO, MAIL, two RCPT, DATA, the data and QUIT.
// The prefixes end at "<", so whatever address follows matches.
SmtpScript AcceptingScript(int recipients) {
  SmtpScript s{Say("220 scripted ready"), Expect("EHLO ", "250 hello"), Expect("MAIL FROM:<", "250 sender ok")};
  for (int i = 0; i < recipients; ++i) s.push_back(Expect("RCPT TO:<", "250 recipient ok"));
  s.push_back(Expect("DATA", "354 go ahead"));
  s.push_back(Data("250 queued"));
  s.push_back(Expect("QUIT", "221 bye"));
  return s;
}

namespace {

using Clock = std::chrono::steady_clock;

// One accepted connection, read through a buffer, every wait also watching
// the server's stop descriptor.
class Peer {
 public:
  Peer(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}

  // False when the client closed or the server is stopping.
  bool Fill() {
    // The stop descriptor is polled along with the socket because a wait here has no time limit.
    // Nobody reads the eventfd, so once written it stays readable and ends this wait and later
    // ones too.
    struct pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (p[1].revents & POLLIN)) return false;
      break;
    }
    char buf[8192];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // Waits for bytes (unless some are buffered) and drops them.
  bool TakeAny() {
    if (buffer_.empty() && !Fill()) return false;
    buffer_.clear();
    return true;
  }

  // One recv may bring several lines or half of one. What follows the first LF stays buffered for
  // the next step, so pipelined commands are handed out one by one. A line ending in a bare LF is
  // accepted as well.
  bool ReadLine(std::string& line) {
    for (;;) {
      size_t lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        line = buffer_.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        buffer_.erase(0, lf + 1);
        return true;
      }
      if (!Fill()) return false;
    }
  }

  // The data up to the line ".", without that line.
  bool ReadData(std::string& data) {
    for (;;) {
      // An empty message consists of the final dot alone. It has no CR LF of its own before the
      // dot, so the search below would miss it.
      if (buffer_.compare(0, 3, ".\r\n") == 0) {
        data.clear();
        buffer_.erase(0, 3);
        return true;
      }
      size_t end = buffer_.find("\r\n.\r\n");
      if (end != std::string::npos) {
        // Keeps the CR LF that ends the last data line and drops the dot line. With
        // "Hi\r\n.\r\nQUIT\r\n" buffered, end is 2: data becomes "Hi\r\n", and erasing 7 bytes
        // leaves "QUIT\r\n" for the next ReadLine. Doubled leading dots stay as they came.
        data = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 5);
        return true;
      }
      if (!Fill()) return false;
    }
  }

  void Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
      // would by default end the whole test process. send may also take only part of the bytes,
      // hence the loop.
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // Turns a reply written with "\n" into wire lines: "250-a\n250 b" goes out as "250-a\r\n250
  // b\r\n". An empty reply sends nothing, which lets a step read without answering.
  void Say(const std::string& reply) {
    if (reply.empty()) return;
    std::string out;
    std::istringstream lines(reply);
    for (std::string l; std::getline(lines, l);) out += l + "\r\n";
    Send(out);
  }

 private:
  int fd_;
  int stopFd_;
  std::string buffer_;
};

}  // namespace

ScriptedSmtpServer::ScriptedSmtpServer(std::vector<SmtpScript> scripts, const std::string& bindAddress, uint16_t port)
    : scripts_(std::move(scripts)), bindAddress_(bindAddress) {
  struct sockaddr_storage addr {};
  socklen_t size = 0;
  // Both pointers view the same zeroed storage. The address text decides which one is filled in,
  // and ss_family then tells the later code which view holds. Text that is neither form throws
  // before a descriptor is opened.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, bindAddress.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    size = sizeof *v4;
  } else if (::inet_pton(AF_INET6, bindAddress.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    size = sizeof *v6;
  } else {
    throw std::runtime_error("scripted server: not an address: " + bindAddress);
  }
  listenFd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (listenFd_ < 0 || stopFd_ < 0) throw std::runtime_error("scripted server: no descriptors");
  int one = 1;
  if (addr.ss_family == AF_INET6) ::setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  socklen_t len = sizeof addr;
  // With port 0 the kernel picks the port at bind, so getsockname writes the actual address back
  // into addr, from which port_ is read.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Taken before the descriptors are closed, as close may change errno.
    const std::string reason = std::strerror(errno);
    ::close(listenFd_);
    ::close(stopFd_);
    throw std::runtime_error("scripted server on " + bindAddress + ": " + reason);
  }
  port_ = ntohs(addr.ss_family == AF_INET6 ? v6->sin6_port : v4->sin_port);
  // Started last: the thread uses the descriptors, the scripts and the mutex, which must all be
  // ready by now.
  thread_ = std::thread([this] { Serve(); });
}

// Wakes the thread wherever it is polling and joins it before closing anything. Closing first
// could leave it polling a descriptor number that has since been given to something else.
ScriptedSmtpServer::~ScriptedSmtpServer() {
  uint64_t one = 1;
  ssize_t r = ::write(stopFd_, &one, sizeof one);
  (void)r;
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  ::close(stopFd_);
}

std::string ScriptedSmtpServer::Address() const {
  const bool v6 = bindAddress_.find(':') != std::string::npos;
  return (v6 ? "[" + bindAddress_ + "]" : bindAddress_) + ":" + std::to_string(port_);
}

void ScriptedSmtpServer::Serve() {
  for (size_t index = 0;; ++index) {
    struct pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sessions_.emplace_back();
    }
    // Played on the accepting thread, so connections are served one at a time: while one stalls,
    // the next waits in the listen queue. The mutex is not held here, so the test can read the
    // records of a session still going on.
    if (index < scripts_.size()) Play(fd, scripts_[index], index);
    ::close(fd);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sessions_[index].ended = true;
    }
    changed_.notify_all();
  }
}

void ScriptedSmtpServer::Play(int fd, const SmtpScript& script, size_t index) {
  Peer peer(fd, stopFd_);
  // Every change to the session's record goes through this helper, which holds the mutex just for
  // the change and never while waiting on the network.
  auto record = [&](auto&& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(sessions_[index]);
  };
  for (const SmtpStep& step : script) {
    switch (step.kind) {
      case SmtpStep::Kind::kSay: peer.Say(step.text); break;
      case SmtpStep::Kind::kRaw: peer.Send(step.text); break;
      case SmtpStep::Kind::kAnyBytes:
        if (!peer.TakeAny()) return;
        peer.Send(step.text);
        break;
      case SmtpStep::Kind::kExpect: {
        std::string line;
        if (!peer.ReadLine(line)) return;
        // Recorded before the reply goes out, so a client that has read the
        // reply finds its command in the record.
        record([&](SmtpSession& s) {
          s.commands.push_back(line);
          // Compares the prefix exactly, case included: "mail from:<a>" is recorded as a mismatch
          // for "MAIL FROM:<".
          if (line.compare(0, step.expect.size(), step.expect) != 0)
            s.mismatches.push_back("expected \"" + step.expect + "\", got \"" + line + "\"");
        });
        // Sent after a mismatch too, so the dialogue goes on and the test finds the deviation in
        // the record instead of a broken connection.
        peer.Say(step.text);
        break;
      }
      case SmtpStep::Kind::kData: {
        std::string data;
        if (!peer.ReadData(data)) return;
        record([&](SmtpSession& s) { s.data.push_back(data); });
        peer.Say(step.text);
        break;
      }
      case SmtpStep::Kind::kStall: {
        std::string line;
        while (peer.ReadLine(line)) record([&](SmtpSession& s) { s.commands.push_back(line); });
        return;
      }
      case SmtpStep::Kind::kPause: {
        // The server's stop still ends the wait.
        struct pollfd p = {stopFd_, POLLIN, 0};
        if (::poll(&p, 1, std::stoi(step.text)) != 0) return;
        break;
      }
      case SmtpStep::Kind::kClose: return;
    }
  }
  // Past the end of the script: record whatever else arrives until the client closes.
  std::string line;
  // No reply is sent to these lines. Each one is listed both as a command and as a mismatch, so a
  // test that checks for an empty mismatches list notices a client that says too much.
  while (peer.ReadLine(line)) {
    record([&](SmtpSession& s) {
      s.commands.push_back(line);
      s.mismatches.push_back("past the script: \"" + line + "\"");
    });
  }
}

bool ScriptedSmtpServer::WaitSessions(size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts ended sessions, not accepted ones, so a session still playing does not satisfy the
  // wait. Sessions that ended before the call count at once.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return static_cast<size_t>(std::count_if(sessions_.begin(), sessions_.end(),
                                             [](const SmtpSession& s) { return s.ended; })) >= count;
  });
}

std::vector<SmtpSession> ScriptedSmtpServer::Sessions() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_;
}

SmtpSession ScriptedSmtpServer::Session(size_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  return index < sessions_.size() ? sessions_[index] : SmtpSession{};
}

namespace {

// A TCP socket bound to a free loopback port (without SO_REUSEADDR, so no
// other socket can share the port while it is open) and that port.
UniqueFd BindFreeLoopbackPort(uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still zero here, which asks the kernel for a free one; getsockname then
  // tells which it chose.
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(std::string("no free loopback port: ") + std::strerror(errno));
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

uint16_t UnusedLoopbackPort() {
  uint16_t port = 0;
  // The returned descriptor is a temporary that goes at the end of this statement, and the port is
  // given up with it.
  BindFreeLoopbackPort(port);
  return port;
}

RefusingPort::RefusingPort() { fd_ = BindFreeLoopbackPort(port_); }

// ---------------------------------------------------------------------------

namespace {

std::string MakeFolder() {
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in the string itself, so tmpl holds
  // the real folder name afterwards.
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarnwick-smtpd-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void StopChild(pid_t pid) {
  // Keeps kill from seeing 0 or -1, which would signal the process group or every process it may
  // reach. A pid of -1 stands for no child here.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // The child gets five seconds after SIGTERM, checked every 10 ms, then SIGKILL. The last waitpid
  // blocks, so that no zombie is left behind. An error other than EINTR, such as no such child,
  // ends the wait early.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (Clock::now() >= deadline) break;
    ::poll(nullptr, 0, 10);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

TestCertificate MakeTestCertificate(const std::string& folder, const std::string& name, const std::string& altNames) {
  TestCertificate c{folder + "/" + name + ".crt", folder + "/" + name + ".key"};
  std::vector<std::string> args = {
      "openssl", "req",     "-x509", "-newkey", "ec",          "-pkeyopt", "ec_paramgen_curve:prime256v1",
      "-nodes",  "-days",   "2",     "-subj",   "/CN=" + name, "-addext",  "subjectAltName=" + altNames,
      "-keyout", c.keyFile, "-out",  c.certFile};
  // The array points into the strings of args, so args must not be changed between here and the
  // spawn. The null pointer marks its end.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The order matters: waitpid runs only when the spawn gave a pid, and the status is looked at
  // only once the child was reaped. An openssl killed by a signal counts as failed, like a
  // non-zero exit.
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("openssl req failed for " + name);
  return c;
}

int AiosmtpdServer::RcptCount(const std::string& address) const {
  std::ifstream in(folder_ + "/rcpt.log");
  int n = 0;
  // Adds 1 for a line equal to the address as a whole; an address that merely contains it is not
  // counted. A log not yet created gives 0.
  for (std::string line; std::getline(in, line);) n += line == address;
  return n;
}

int AiosmtpdServer::Connections() const {
  std::ifstream in(folder_ + "/sessions.log");
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

AiosmtpdOptions TlsServerOptions(const std::string& tls, const TestCertificate& cert) {
  AiosmtpdOptions o;
  o.tls = tls;
  o.certFile = cert.certFile;
  o.keyFile = cert.keyFile;
  return o;
}

uint16_t StartPythonServer(const std::string& script, std::vector<std::string> args, const std::string& folder,
                           pid_t& pid) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of programs started elsewhere in the test. The copy
  // that dup2 puts on the child's standard output loses the flag and survives the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string python = "/usr/bin/python3";
  args.insert(args.begin(), {python, std::string(TARNWICK_SOURCE_DIR) + "/tests/support/" + script});
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid, python.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    pid = -1;
    std::filesystem::remove_all(folder);
    throw std::runtime_error("cannot start /usr/bin/python3");
  }
  // The script prints its port once it listens.
  std::string text;
  auto deadline = Clock::now() + std::chrono::seconds(15);
  // Collects output until a whole line is there, since a read may return only part of the number.
  // The 100 ms poll keeps the deadline in view when the script prints nothing.
  while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
    struct pollfd p {
      out[0], POLLIN, 0
    };
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    // End of file means the child closed its output, usually by exiting. It can be seen because
    // the parent has closed its own copy of the write end.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // "40123\n" gives 40123, while empty or non-numeric output gives 0 and falls into the failure
  // branch, where the text goes into the exception.
  int port = std::atoi(text.c_str());
  if (port <= 0 || port > 65535) {
    StopChild(pid);
    pid = -1;
    // Removed here because the callers are constructors: when one throws, the destructor that
    // would delete the folder does not run.
    std::filesystem::remove_all(folder);
    throw std::runtime_error(script + " did not start: " + text);
  }
  return static_cast<uint16_t>(port);
}

AiosmtpdServer::AiosmtpdServer(const AiosmtpdOptions& options) : folder_(MakeFolder()) {
  std::vector<std::string> args = {folder_, "--tls", options.tls};
  // The key is passed only along with a certificate; keyFile alone has no effect.
  if (!options.certFile.empty()) args.insert(args.end(), {"--cert", options.certFile, "--key", options.keyFile});
  if (options.requireStartTls) args.push_back("--require-starttls");
  if (!options.auth.empty()) args.insert(args.end(), {"--auth", options.auth});
  if (!options.oauth.empty()) args.insert(args.end(), {"--oauth", options.oauth});
  if (!options.authExclude.empty()) args.insert(args.end(), {"--auth-exclude", options.authExclude});
  if (!options.replies.empty()) args.insert(args.end(), {"--replies", options.replies});
  port_ = StartPythonServer("smtp_store.py", args, folder_, pid_);
}

AiosmtpdServer::~AiosmtpdServer() {
  // The server is stopped before its folder goes, so it cannot write there during the removal. The
  // error_code form keeps remove_all from reporting a failure by exception out of a destructor.
  StopChild(pid_);
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

std::string AiosmtpdServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<StoredMessage> AiosmtpdServer::WaitMessages(size_t count, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<StoredMessage> result;
  for (;;) {
    // Each round reads the folder anew from 0001 and stops at the first number without a .env
    // file. At least one round is made even with a time-out of 0. On time-out the result may be
    // shorter than count, so callers check its size.
    result.clear();
    // Each message is NNNN.eml (data) and NNNN.env (sender, then one
    // recipient a line); the .env file is renamed into place last.
    for (int n = 1;; ++n) {
      char base[32];
      std::snprintf(base, sizeof base, "/%04d", n);
      std::string env = folder_ + base + ".env";
      if (!FileExists(env)) break;
      StoredMessage m;
      std::istringstream lines(ReadFile(env));
      std::getline(lines, m.mailFrom);
      for (std::string l; std::getline(lines, l);) m.rcptTos.push_back(l);
      m.content = ReadFile(folder_ + base + ".eml");
      result.push_back(std::move(m));
    }
    if (result.size() >= count || Clock::now() >= deadline) return result;
    ::poll(nullptr, 0, 10);
  }
}

OAuthProvider::OAuthProvider(const TestCertificate& cert, const std::string& clientId, const std::string& secret,
                             const std::string& refreshToken)
    : folder_(MakeFolder()), refreshTokens_{refreshToken} {
  // The state files are written before the server starts, so it finds the client, the accepted
  // refresh token and an empty token list from its first request on.
  WriteFile(folder_ + "/client", clientId + " " + secret);
  WriteFile(folder_ + "/refresh", refreshToken);
  WriteFile(folder_ + "/tokens", "");
  port_ = StartPythonServer("oauth_provider.py", {folder_, cert.certFile, cert.keyFile}, folder_, pid_);
}

OAuthProvider::~OAuthProvider() {
  StopChild(pid_);
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

std::string OAuthProvider::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> OAuthProvider::Grants() const {
  std::vector<std::string> lines;
  // No log yet means no lines, hence an empty result and not an error.
  if (!FileExists(folder_ + "/grants.log")) return lines;
  std::istringstream in(ReadFile(folder_ + "/grants.log"));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string OAuthProvider::RefreshToken() const { return ReadFile(folder_ + "/refresh"); }

std::vector<std::string> OAuthProvider::IssuedSecrets() const {
  // Starts from the refresh token given at construction, which the file no longer shows once it
  // has been replaced. While it has not been, that token appears twice in the result, here and at
  // the end.
  std::vector<std::string> all = refreshTokens_;
  for (const char* file : {"/tokens", "/revoked"}) {
    if (!FileExists(folder_ + file)) continue;
    std::istringstream in(ReadFile(folder_ + file));
    // Keeps the part before the first space; a line without a space is taken whole.
    for (std::string l; std::getline(in, l);) all.push_back(l.substr(0, l.find(' ')));
  }
  all.push_back(RefreshToken());
  return all;
}

void OAuthProvider::SetLifetime(int seconds) { WriteFile(folder_ + "/lifetime", std::to_string(seconds)); }

// The switch is whether the file exists; its content is empty. Turning rotation off when it is
// already off does nothing.
void OAuthProvider::SetRotation(bool on) {
  if (on)
    WriteFile(folder_ + "/rotate", "");
  else
    ::unlink((folder_ + "/rotate").c_str());
}

void OAuthProvider::RevokeAccessTokens() {
  // Kept aside for IssuedSecrets, voided for the SMTP server.
  const std::string old = ReadFile(folder_ + "/tokens");
  // Appended to earlier revocations: after two calls the file holds the tokens of both. It is
  // written before the live list is emptied, so the tokens are on disk in at least one of the two
  // files throughout.
  WriteFile(folder_ + "/revoked", (FileExists(folder_ + "/revoked") ? ReadFile(folder_ + "/revoked") : "") + old);
  WriteFile(folder_ + "/tokens", "");
}

}  // namespace tw::test
