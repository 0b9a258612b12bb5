// The tarnwick program itself in its debug run: started as a user would,
// stopped by a signal, with its texts on standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/TempDir.h"

// Runs the built program as a child process and compares its whole standard output and exit code
// with fixed expectations. Each test writes a registry file into a temporary folder, and Start
// spawns the program with a pipe on its standard output and that file named in the environment.
// Child then owns the process and the read end, gathering output in one growing text that
// ReadUntil searches and Wait completes. Wait must come before the text is compared, since it
// collects the last lines.
extern char** environ;

namespace tw {
namespace {

using namespace std::chrono;
using test::TempDir;
using test::WriteFile;

const std::string kProgram = std::string(TARNWICK_BINARY_DIR) + "/src/delivery/tarnwick";

struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string text;

  // Reads standard output until `want` shows up or the time runs out.
  bool ReadUntil(const std::string& want, milliseconds limit) {
    auto end = steady_clock::now() + limit;
    while (text.find(want) == std::string::npos) {
      auto left = duration_cast<milliseconds>(end - steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{out, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the loop head, where the remaining time
      // decides.
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[512];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return text.find(want) != std::string::npos;
      text.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Exit code, or -1 when the program did not end normally within the limit.
  int Wait(milliseconds limit) {
    auto end = steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      // No expected text contains \x01, so this just drains the pipe for up to 20 ms, which keeps
      // the child from blocking on a full pipe.
      ReadUntil("\x01", milliseconds(20));
    }
    // Picks up what the child wrote between the last drain and its exit.
    ReadUntil("\x01", milliseconds(50));
    pid = -1;
    // Death by an unhandled signal also gives -1, so a 0 after SIGTERM proves the program ended by
    // itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
};

void Start(Child& c, const std::string& registry) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    // Inherited settings are dropped so that the caller's environment cannot change the result.
    if (v.rfind("TARNWICK_", 0) != 0 && v.rfind("NOTIFY_SOCKET=", 0) != 0) env.push_back(v);
  }
  env.push_back("TARNWICK_REGISTRY=" + registry);
  std::vector<char*> envp;
  // The pointers refer into env, which must not grow from here on.
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string arg = "-DEBUG";
  char* argv[] = {const_cast<char*>(kProgram.c_str()), arg.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicate lacks O_CLOEXEC, so only standard output survives the exec, not the original
  // pipe ends.
  posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
  ASSERT_EQ(posix_spawn(&c.pid, kProgram.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's write end closed, read can report end of file once the child is gone.
  close(p[1]);
  c.out = p[0];
}

std::string Settings(const std::string& quePath) {
  std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fenholt\\Kestra]\n";
  if (!quePath.empty()) text += "\"QuePath\"=\"" + quePath + "\"\n";
  return text;
}

class TarnwickProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kProgram.c_str(), X_OK) != 0) FAIL() << kProgram << " is not built";
  }
};

TEST_F(TarnwickProgram, DebugRunEndsCleanlyOnInterruptAndTerminate) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "queue").c_str(), 0755), 0);
    WriteFile(dir / "registry.reg", Settings(dir / "queue"));
    // Declared after dir and so destroyed first: a program still running is killed before its
    // folder object goes.
    Child c;
    Start(c, dir / "registry.reg");
    ASSERT_TRUE(c.ReadUntil("Tarnwick Service Started\n", milliseconds(5000))) << c.text;
    kill(c.pid, sig);
    EXPECT_EQ(c.Wait(milliseconds(5000)), 0);
    EXPECT_EQ(c.text,
              "Starting Tarnwick\nPress <Ctrl>-Break to terminate\nTarnwick Service Started\n"
              "Stopping Tarnwick\nTarnwick Service Stopped\n");
  }
}

TEST_F(TarnwickProgram, DebugRunWithoutQueueFolderRefusesAndEnds) {
  TempDir dir;
  WriteFile(dir / "registry.reg", Settings(""));
  Child c;
  Start(c, dir / "registry.reg");
  // The refusal also exits with 0, so only the text tells it apart.
  EXPECT_EQ(c.Wait(milliseconds(5000)), 0);
  EXPECT_EQ(c.text,
            "Starting Tarnwick\nPress <Ctrl>-Break to terminate\n"
            "Tarnwick could not start. QueuePath has not been set. Run Brivel to configure Tarnwick.\n");
}

}  // namespace
}  // namespace tw
