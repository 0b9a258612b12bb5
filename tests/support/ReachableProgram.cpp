#include "support/ReachableProgram.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

namespace tw::test {
namespace {

namespace fs = std::filesystem;

// True when others (not owner, not group) may search every folder above path
// and read and run the file itself.
bool OthersReach(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH)) return false;
  for (fs::path p = path.parent_path(); !p.empty(); p = p.parent_path()) {
    if (::stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    if (p == p.root_path()) break;
  }
  return true;
}

// The copies of this process, removed with it.
class Copies {
 public:
  ~Copies() {
    // A forked child that exits normally must not take the parent's copies.
    std::error_code ec;
    if (!folder_.empty() && ::getpid() == owner_) fs::remove_all(folder_, ec);
  }

  std::string For(const fs::path& program) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = made_.find(program);
    if (it != made_.end()) return it->second;
    if (folder_.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tw-programs-XXXXXX";
      if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
      folder_ = tmpl;
      owner_ = ::getpid();
      ::chmod(folder_.c_str(), 0755);
    }
    const fs::path copy = folder_ / program.filename();
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0755);
    if (!OthersReach(copy)) throw std::runtime_error(copy.string() + " cannot be reached by other users either");
    return made_[program] = copy.string();
  }

 private:
  std::mutex lock_;
  fs::path folder_;
  pid_t owner_ = 0;
  std::map<fs::path, std::string> made_;
};

}  // namespace

std::string ReachableProgram(const std::string& path) {
  if (OthersReach(path)) return path;
  static Copies copies;
  return copies.For(fs::absolute(path));
}

}  // namespace tw::test
