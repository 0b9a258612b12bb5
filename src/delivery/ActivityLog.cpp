#include "delivery/ActivityLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "base/Dates.h"
#include "base/Exception.h"
#include "base/UniqueFd.h"
#include "delivery/Settings.h"
#include "platform/QueueFileOpen.h"
#include "service/Service.h"

namespace tw {

namespace {

// Mode of a new log: the service writes, its group (operators) reads.
constexpr mode_t kLogMode = 0640;

// The log file, opened for appending: a new one gets kLogMode exactly; an
// existing one must be the administrator's (root's or the service's user's,
// a link of theirs followed to a regular file) and never one a producer
// made, so that the lines cannot be sent into another file.
UniqueFd OpenLog(const std::string& path) {
  QueueOpenedFile f;
  int err = QueueOpenFile(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, kLogMode, f);
  if (err == 0) {
    ::fchmod(f.fd.get(), kLogMode);
    return std::move(f.fd);
  }
  if (err == EEXIST || err == ELOOP || err == kNotRegularFile) err = OpenTrustedFile(path, O_WRONLY | O_APPEND, 0, f);
  if (err == ELOOP || err == kNotRegularFile || err == kNotTrusted) {
    throw EUnsafeFile("Cannot open file " + path + ": " + TrustedOpenErrorText(path, err));
  }
  if (err != 0) RaiseInOutError(err);
  return std::move(f.fd);
}

// The debug run shows every line on the console as well.
void EchoOnConsole(const std::string& line) {
  auto& services = ServiceList();
  if (!services.empty() && services.front()->DebugMode) ShowText(line);
}

// The log stays open between lines for as long as its name is the entry
// that was checked when it was opened (the same file, or the same link of
// the same owner to the same file): a line then costs a look at the name
// instead of an open with every check. A name that is anything else now
// (the file rotated, removed or replaced, a link made anew) is opened
// again, checks and all. Process-wide like the log itself; guarded by
// LogLock.
struct KeptLog {
  std::string path;
  UniqueFd fd;
  struct stat entry {};  // the name itself (lstat)
  struct stat file {};   // what the descriptor has open
};

KeptLog& Kept() {
  static KeptLog kept;
  return kept;
}

bool SameEntry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_uid == b.st_uid &&
         (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

bool StillLeadsThere(const KeptLog& kept, const std::string& path) {
  struct stat entry {};
  if (!kept.fd || kept.path != path || ::lstat(path.c_str(), &entry) != 0 || !SameEntry(entry, kept.entry))
    return false;
  if (!S_ISLNK(entry.st_mode)) return true;
  struct stat file {};
  return ::stat(path.c_str(), &file) == 0 && file.st_dev == kept.file.st_dev && file.st_ino == kept.file.st_ino;
}

int LogDescriptor(const std::string& path) {
  KeptLog& kept = Kept();
  if (StillLeadsThere(kept, path)) return kept.fd.get();
  kept.fd = UniqueFd();
  UniqueFd fd = OpenLog(path);
  struct stat entry {
  }, file{};
  // Looked at after the open: if the name changed in between, the next
  // line finds it different and opens it again.
  if (::fstat(fd.get(), &file) != 0 || ::lstat(path.c_str(), &entry) != 0) RaiseInOutError(errno);
  kept.path = path;
  kept.fd = std::move(fd);
  kept.entry = entry;
  kept.file = file;
  return kept.fd.get();
}

// Appends one line; the caller holds LogLock.
void AppendLine(const std::string& path, const std::string& text) {
  const int fd = LogDescriptor(path);
  // One write per line, so other programs appending to the file never cut
  // into it either.
  std::string line = FormatLogStamp(LocalNow()) + "  " + EscapeControls(text) + "\r\n";
  std::string_view rest(line);
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // Opened again for the next line: whatever failed may have passed.
      Kept().fd = UniqueFd();
      RaiseInOutError(err);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Once it is in the file, so the console never shows a line the log lacks.
  line.resize(line.size() - 2);
  EchoOnConsole(line);
}

void HandToEventLog(const std::string& text) {
  auto& services = ServiceList();
  if (!services.empty()) services.front()->LogEvent(ekError, text);
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7F) {
      out += c;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::recursive_mutex& LogLock() {
  static std::recursive_mutex lock;
  return lock;
}

void WriteLog(const std::string& text, EventKind kind) {
  const uint8_t mode = LogMode;
  if (mode == kLogEvents) {
    if (kind != ekError) return;
    std::lock_guard<std::recursive_mutex> guard(LogLock());
    HandToEventLog(text);
    return;
  }
  const std::string path = QuePath + "/spoolrun.log";
  std::lock_guard<std::recursive_mutex> guard(LogLock());
  if (mode != kLogBoth) {
    AppendLine(path, text);
    return;
  }
  // Both: a failing file must not cost the error its event.
  std::exception_ptr fileError;
  try {
    AppendLine(path, text);
  } catch (const Exception&) {
    fileError = std::current_exception();
  }
  if (kind == ekError) HandToEventLog(text);
  if (fileError) std::rethrow_exception(fileError);
}

}  // namespace tw
