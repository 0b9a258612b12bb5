/*
 * Runs a program to its end with its input, output and errors in files of a temporary folder, then
 * reads the two output files into the outcome. The shorter RunCommand hands an empty list of
 * changes to the longer one, which builds the environment, spawns the child and polls for its exit
 * until the time limit.
 */
#include "support/Command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/TempDir.h"

extern char** environ;

namespace tw::test {

namespace {

// Without a '=' the whole entry is the name: "A=b=c" and "A" both give "A".
std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

CommandOutcome RunCommand(const std::vector<std::string>& argv, const std::string& input, const std::string& cwd,
                          int timeoutMs) {
  return RunCommand(argv, input, cwd, {}, timeoutMs);
}

CommandOutcome RunCommand(const std::vector<std::string>& argv, const std::string& input, const std::string& cwd,
                          const std::vector<std::string>& env, int timeoutMs) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    bool replaced = false;
    for (const auto& x : env) replaced = replaced || NameOf(x) == NameOf(v);
    if (!replaced) entries.push_back(v);
  }
  for (const auto& x : env) {
    // A bare name has done its work above, by keeping the inherited variable out.
    if (x.find('=') != std::string::npos) entries.push_back(x);
  }
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  for (auto& v : entries) envp.push_back(v.data());
  envp.push_back(nullptr);

  // Input and outputs go through files, so a large output never blocks the child.
  TempDir io;
  WriteFile(io / "in", input);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, (io / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Takes effect before the program is executed, so a relative argv[0] is looked up from cwd.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  CommandOutcome o;
  if (rc != 0) {
    o.err = "spawn failed";
    return o;
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // With WNOHANG, 0 means that the child still runs.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A child ended by a signal gives -1, but what it wrote until then is still returned.
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = ReadFile(io / "out");
  o.err = ReadFile(io / "err");
  return o;
}

}  // namespace tw::test
