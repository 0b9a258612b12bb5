#include "mailer/WholePair.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/Format.h"
#include "base/UniqueFd.h"

namespace tw {

namespace {

// A control file larger than this is no pair of ours; it settles.
constexpr size_t kMaxControlBytes = 1 << 20;

// The last line of text without its line break, and the one before the
// mark's line that opens a section; empty when there is none.
void LastLines(const std::string& text, std::string& last, std::string& section) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
  start = start == std::string::npos ? 0 : start + 1;
  last.assign(text, start, end - start);
  // The section header nearest above the last line.
  section.clear();
  size_t pos = start;
  while (pos > 0) {
    size_t lineEnd = pos - 1;  // the '\n' ending the previous line
    size_t lineStart = text.rfind('\n', lineEnd == 0 ? 0 : lineEnd - 1);
    lineStart = lineStart == std::string::npos || lineEnd == 0 ? 0 : lineStart + 1;
    std::string line = text.substr(lineStart, lineEnd - lineStart);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      section = line;
      return;
    }
    pos = lineStart;
  }
}

bool ReadSmall(int fd, std::string& text) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxControlBytes) return false;
  }
}

}  // namespace

std::string WholeMarkOf(const struct stat& body) {
  return Format("%u.%d.%d.%d", static_cast<uint64_t>(body.st_ino), static_cast<int64_t>(body.st_size),
                static_cast<int64_t>(body.st_ctim.tv_sec), static_cast<int64_t>(body.st_ctim.tv_nsec));
}

bool IsWholePair(const struct stat& ctl, const std::string& ctlText, const struct stat& body) {
  if (!S_ISREG(ctl.st_mode) || !S_ISREG(body.st_mode)) return false;
  if (ctl.st_nlink != 1 || body.st_nlink != 1) return false;
  if (ctl.st_uid != body.st_uid) return false;
  if ((ctl.st_mode & S_IWOTH) != 0 || (body.st_mode & S_IWOTH) != 0) return false;
  std::string last, section;
  LastLines(ctlText, last, section);
  return section == std::string("[") + kWholeSection + "]" &&
         last == std::string(kWholeKey) + "=" + WholeMarkOf(body);
}

bool IsWholePair(const std::string& controlPath, const std::string& bodyPath) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  UniqueFd ctl(::open(controlPath.c_str(), flags));
  if (!ctl) return false;
  struct stat cs {}, bs {};
  if (::fstat(ctl.get(), &cs) != 0 || !S_ISREG(cs.st_mode)) return false;
  if (::lstat(bodyPath.c_str(), &bs) != 0) return false;
  std::string text;
  if (!ReadSmall(ctl.get(), text)) return false;
  return IsWholePair(cs, text, bs);
}

}  // namespace tw
