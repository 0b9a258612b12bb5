/*
 * Makes one pass over the queue folder and returns what it did as log lines. Interrupted control
 * file rewrites are finished first, so that the pass judges the folder with those control files in
 * place. The listing then deletes stale temporaries as it meets them and only collects the names
 * of bodies without a control file. These are moved afterwards, through a single opening of the
 * failure folder.
 */
#include "delivery/QueueCleanup.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/Format.h"
#include "base/StringUtils.h"
#include "base/UniqueFd.h"
#include "platform/Files.h"
#include "platform/ProfileFile.h"
#include "platform/QueueFileOpen.h"
#include "platform/SettingsLock.h"

namespace tw {

namespace {

// True only when something stands before the suffix: ".tmp" alone does not end with ".tmp" here.
bool EndsWithNoCase(const std::string& name, const char* suffix) {
  const std::string s(suffix);
  return name.size() > s.size() && SameText(name.substr(name.size() - s.size()), s);
}

// ".<name>.ini.~<hex digits>": what the control file writer leaves when it
// is cut off between creating its temporary and the rename.
bool IsControlTemporary(const std::string& name) {
  // For ".msg1.ini.~1a2f" the last ".~" is at index 9: "1a2f" must be all hex digits, and the
  // ".msg1.ini" before it must end in ".ini". Nothing after the "~" means no match.
  if (name.size() < 2 || name[0] != '.') return false;
  const size_t tilde = name.rfind(".~");
  if (tilde == std::string::npos || tilde + 2 == name.size()) return false;
  for (size_t i = tilde + 2; i < name.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return EndsWithNoCase(name.substr(0, tilde), ".ini");
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::vector<std::string> CleanQueueFolder(const std::string& folder, const std::string& failedFolder, std::time_t now) {
  std::vector<std::string> lines;
  // A control file rewrite cut short is finished before anything reads it.
  {
    // Held only while the rewrites are finished, not during the listing and the moves.
    std::lock_guard<std::recursive_mutex> lock(SettingsLock());
    for (const std::string& path : FinishKeptRewrites(folder))
      lines.push_back(Format("Finished the rewrite of %s from its kept copy", path));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return lines;
  std::vector<std::string> orphans;
  while (struct dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    const std::string path = folder + "/" + name;
    struct stat st {};
    // Folders are passed over, and so is a file that vanished since it was listed.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // A file time ahead of the clock makes the age negative, so such a file is left alone until
    // the clock has passed it by the full limit.
    const std::time_t age = now - st.st_mtime;
    if (IsControlTemporary(name)) {
      if (age >= kStaleTemporarySeconds) ::unlink(path.c_str());
    } else if (name[0] != '.' && EndsWithNoCase(name, ".tmp") && age >= kOrphanBodySeconds &&
               !Exists(ResolveNameCase(ChangeFileExt(path, "ini")))) {
      // The control file was looked for in any letter case, so a body whose partner differs only
      // in case does not get here.
      orphans.push_back(name);
    }
  }
  if (orphans.empty()) return lines;
  UniqueFd failed;
  // An error here is kept and used for each orphan below, so every body left behind gets its own
  // line.
  int err = OpenTrustedFolder(failedFolder, failed);
  for (const auto& name : orphans) {
    const std::string from = folder + "/" + name;
    const int moved = err == 0 ? MoveIntoFolder(from, failed.get(), name) : err;
    if (moved == 0) {
      lines.push_back(Format("Moved %s to %s: no control file for 24 hours", from, failedFolder + "/" + name));
    } else {
      // Negative codes are the folder check's own and have no system message; positive ones are
      // errno values.
      lines.push_back(
          Format("Unable to move %s to %s: %s", from, failedFolder + "/" + name,
                 moved < 0 ? TrustedOpenErrorText(failedFolder, moved) : std::system_category().message(moved)));
    }
  }
  return lines;
}

}  // namespace tw
