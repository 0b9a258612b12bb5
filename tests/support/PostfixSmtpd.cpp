/*
 * Runs a private Postfix smtpd for a test by calling a shell script with "start" and later "stop"
 * on the same temporary folder. The constructor makes the folder and tries ports until the script
 * exits with 0; the destructor stops the server first and then removes the folder. In between,
 * WaitMessages and Log learn what the server did purely by reading files below root_. Both script
 * calls go through RunScript, whose collected output ends up in the constructor's error message.
 */
#include "support/PostfixSmtpd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/SmtpPeers.h"
#include "support/TempDir.h"

extern char** environ;

namespace tw::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kScriptTimeoutMs = 120000;  // unpacking may download the package first
constexpr int kStartAttempts = 3;         // another port when the chosen one was taken meanwhile

std::string Script() { return std::string(TARNWICK_SOURCE_DIR) + "/tests/support/postfix_smtpd.sh"; }

struct ScriptResult {
  int exitCode = -1;
  std::string output;  // standard output and error together
};

// Runs the script to its end, bounded by kScriptTimeoutMs (then killed).
ScriptResult RunScript(std::vector<std::string> args) {
  args.insert(args.begin(), {"/bin/bash", Script()});
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start /bin/bash");
  }
  ScriptResult result;
  auto deadline = Clock::now() + std::chrono::milliseconds(kScriptTimeoutMs);
  for (;;) {
    // Worked out afresh on each pass, so a script that keeps printing cannot stretch the limit.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      // Leaves the loop only; the killed script is still reaped below and gives exit code -1.
      result.output += "\n(timed out)";
      break;
    }
    struct pollfd p {
      out[0], POLLIN, 0
    };
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    // A poll that timed out goes back to the top, where the deadline check kills the script.
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The end of output comes only when every process holding the write end has closed it, so a
    // server left running by the script must not keep this output open.
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Each setting becomes an option and its value as two arguments: a mainCf pair "a", "b" gives "-m"
// "a=b". No shell splits them, so values may hold spaces.
std::vector<std::string> StartArgs(const std::string& root, uint16_t port, const PostfixSettings& settings) {
  std::vector<std::string> args = {"start", root, std::to_string(port)};
  for (const auto& [name, value] : settings.mainCf) args.insert(args.end(), {"-m", name + "=" + value});
  for (const auto& [name, value] : settings.smtpd) args.insert(args.end(), {"-o", name + "=" + value});
  for (const auto& line : settings.services) args.insert(args.end(), {"-M", line});
  return args;
}

}  // namespace

std::string PostfixSmtpd::Unavailable() {
  if (::geteuid() != 0) return "a private Postfix smtpd needs root (its master binds the port and drops to mail)";
  return "";
}

PostfixSmtpd::PostfixSmtpd(const PostfixSettings& settings) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarnwick-postfix-XXXXXX";
  // mkdtemp overwrites the XXXXXX in place, so tmpl holds the real folder name afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  ScriptResult started;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // The port is only known to be unused at this moment and may be taken before the server binds
    // it, so each attempt picks a new one.
    port_ = UnusedLoopbackPort();
    started = RunScript(StartArgs(root_, port_, settings));
    if (started.exitCode == 0) return;
  }
  // The destructor does not run when the constructor throws, so the folder is removed here.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
  throw std::runtime_error("private postfix smtpd did not start: " + started.output);
}

PostfixSmtpd::~PostfixSmtpd() {
  // RunScript throws when it cannot make the pipe or start bash; that must not leave a destructor,
  // and the folder is removed all the same.
  try {
    RunScript({"stop", root_});
  } catch (...) {
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string PostfixSmtpd::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> PostfixSmtpd::WaitMessages(size_t count, int timeoutMs) {
  namespace fs = std::filesystem;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Delivered files are renamed into place complete, as QUEUEID.eml.
    std::vector<std::pair<fs::file_time_type, std::string>> files;
    // Through ec, a mail folder that cannot be opened gives an empty listing instead of an
    // exception, and the next pass looks again.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_ + "/mail", ec))
      if (entry.path().extension() == ".eml") files.emplace_back(entry.last_write_time(ec), entry.path().string());
    // At the deadline the messages found so far are returned, so the result may hold fewer than
    // count; it may also hold more.
    if (files.size() >= count || Clock::now() >= deadline) {
      // Oldest first by modification time; files with the same time are ordered by path.
      std::sort(files.begin(), files.end());
      std::vector<std::string> messages;
      messages.reserve(files.size());
      for (const auto& f : files) messages.push_back(ReadFile(f.second));
      return messages;
    }
    ::poll(nullptr, 0, 20);
  }
}

std::string PostfixSmtpd::Log() const { return ReadFile(root_ + "/maillog"); }

}  // namespace tw::test
