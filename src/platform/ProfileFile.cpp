#include "platform/ProfileFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "base/Streams.h"
#include "base/StringUtils.h"
#include "base/UniqueFd.h"
#include "platform/Files.h"

namespace tw {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool IsBlankLine(std::string_view s) { return TrimBlanks(s).empty(); }

// The name of a section header line, or nullopt when the line is no header.
std::optional<std::string_view> HeaderName(std::string_view line) {
  std::string_view t = TrimBlanks(line);
  if (t.empty() || t[0] != '[') return std::nullopt;
  t.remove_prefix(1);
  size_t close = t.find(']');
  if (close != std::string_view::npos) t = t.substr(0, close);
  return TrimBlanks(t);
}

// The key of a key line, or nullopt for comments and lines without "=".
std::optional<std::string_view> KeyName(std::string_view line) {
  std::string_view t = TrimBlanks(line);
  if (t.empty() || t[0] == ';') return std::nullopt;
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return TrimBlanks(t.substr(0, eq));
}

std::string ValueOf(std::string_view line) {
  std::string_view v = TrimBlanks(line.substr(line.find('=') + 1));
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

// The stored form of a value: quoted when the reading rules would change it.
std::string StoredValue(std::string_view value) {
  bool quote = false;
  if (!value.empty()) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    quote = blank(value.front()) || blank(value.back()) ||
            (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front());
  }
  std::string out;
  out.reserve(value.size() + 2);
  if (quote) out.push_back('"');
  out.append(value);
  if (quote) out.push_back('"');
  return out;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string Cut(std::string_view s, size_t bufferSize) {
  size_t limit = bufferSize == 0 ? 0 : bufferSize - 1;
  return std::string(s.substr(0, std::min(limit, s.size())));
}

using Fd = UniqueFd;

std::string TempNameBeside(const std::string& path) {
  static thread_local std::mt19937_64 rng{
      std::random_device{}() ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".~%08X", static_cast<unsigned>(rng()));
  // Hidden and not ending in the control files' extension, so a folder scan
  // never takes it for a queued message.
  return folder + "." + name + suffix;
}

}  // namespace

void TProfileFile::AddLine(std::string text, std::string eol) {
  if (auto name = HeaderName(text)) {
    Section s;
    s.header = true;
    sectionIndex_.emplace(LowerCase(*name), sections_.size());
    s.lines.push_back({std::move(text), std::move(eol)});
    sections_.push_back(std::move(s));
    return;
  }
  if (sections_.empty()) sections_.emplace_back();  // the preamble
  Section& s = sections_.back();
  if (s.header) {
    if (auto key = KeyName(text)) s.keys.emplace(LowerCase(*key), s.lines.size());
  }
  s.lines.push_back({std::move(text), std::move(eol)});
}

void TProfileFile::SetText(std::string_view text) {
  sections_.clear();
  sectionIndex_.clear();
  sections_.emplace_back();
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = lf == std::string_view::npos ? text : text.substr(0, lf);
    std::string eol;
    if (lf != std::string_view::npos) {
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
        eol = "\r\n";
      } else {
        eol = "\n";
      }
      text.remove_prefix(lf + 1);
    } else {
      text = {};
    }
    AddLine(std::string(line), std::move(eol));
  }
}

std::string TProfileFile::Text() const {
  std::string out;
  for (const auto& s : sections_) {
    for (const auto& l : s.lines) {
      out += l.text;
      out += l.eol;
    }
  }
  return out;
}

bool TProfileFile::LoadFromFile(const std::string& path) {
  SetText({});
  // Never through a link, and never waiting on a pipe left under the name.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > kProfileMaxFileSize) {
      errno = EFBIG;
      return false;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  SetText(data);
  return true;
}

TProfileFile::Section* TProfileFile::FindSection(std::string_view section) {
  auto it = sectionIndex_.find(LowerCase(section));
  return it == sectionIndex_.end() ? nullptr : &sections_[it->second];
}

const TProfileFile::Section* TProfileFile::FindSection(std::string_view section) const {
  auto it = sectionIndex_.find(LowerCase(section));
  return it == sectionIndex_.end() ? nullptr : &sections_[it->second];
}

bool TProfileFile::SectionExists(std::string_view section) const { return FindSection(section) != nullptr; }

std::vector<std::string> TProfileFile::KeyNames(std::string_view section) const {
  std::vector<std::string> names;
  if (const Section* s = FindSection(section)) {
    names.reserve(s->keys.size());
    for (const auto& entry : s->keys) names.push_back(entry.first);
  }
  return names;
}

std::optional<std::string> TProfileFile::Find(std::string_view section, std::string_view key) const {
  const Section* s = FindSection(section);
  if (!s) return std::nullopt;
  auto it = s->keys.find(LowerCase(key));
  if (it == s->keys.end()) return std::nullopt;
  return ValueOf(s->lines[it->second].text);
}

std::string TProfileFile::ReadString(std::string_view section, std::string_view key, std::string_view def,
                                     size_t bufferSize) const {
  auto v = Find(section, key);
  return Cut(v ? std::string_view(*v) : def, bufferSize);
}

bool TProfileFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  if (section.empty() || key.empty() || HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value) ||
      section.find(']') != std::string_view::npos || key.find('=') != std::string_view::npos ||
      TrimBlanks(key).empty() || TrimBlanks(key).front() == ';' || TrimBlanks(key).front() == '[' ||
      TrimBlanks(section) != section || TrimBlanks(key) != key) {
    return false;
  }
  std::string stored = StoredValue(value);
  Section* s = FindSection(section);
  if (!s) {
    // A new section at the end, after a blank line when the file has text.
    Section& last = sections_.back();
    bool empty = sections_.size() == 1 && last.lines.empty();
    if (!last.lines.empty() && last.lines.back().eol.empty()) last.lines.back().eol = "\r\n";
    if (!empty) {
      if (!IsBlankLine(last.lines.back().text)) last.lines.push_back({"", "\r\n"});
    }
    AddLine("[" + std::string(section) + "]", "\r\n");
    AddLine(std::string(key) + "=" + stored, "\r\n");
    return true;
  }
  auto it = s->keys.find(LowerCase(key));
  if (it != s->keys.end()) {
    Line& l = s->lines[it->second];
    l.text = l.text.substr(0, l.text.find('=') + 1) + stored;
    return true;
  }
  // After the section's last non-blank line, so blank separators stay in front
  // of the next section. Only blank lines move, so the key index stays valid.
  size_t at = s->lines.size();
  while (at > 1 && IsBlankLine(s->lines[at - 1].text)) --at;
  if (s->lines[at - 1].eol.empty()) s->lines[at - 1].eol = "\r\n";
  s->lines.insert(s->lines.begin() + static_cast<std::ptrdiff_t>(at), Line{std::string(key) + "=" + stored, "\r\n"});
  s->keys.emplace(LowerCase(key), at);
  return true;
}

namespace {

// The copy of a rewrite in place beside the file: ".<name>.~keep".
std::string KeptCopyName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return folder + "." + (slash == std::string::npos ? path : path.substr(slash + 1)) + kKeptCopySuffix;
}

// Writes text over the opened file from its start and cuts it there.
bool OverwriteOpened(int fd, const std::string& text) {
  if (::lseek(fd, 0, SEEK_SET) != 0 || !WriteAll(fd, text)) return false;
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) return false;
  return ::fsync(fd) == 0;
}

// Rewrites an existing file through its own descriptor, keeping its inode,
// owner and mode: used when a replacement could not be given back to the
// file's owner. The new text is first written, whole and synced, to a copy
// of this process's own beside the file, so a rewrite cut short (a crash, a
// full disk) is finished from it (FinishKeptRewrites) instead of leaving
// half a file; the copy goes once the file itself is on disk.
bool RewriteInPlace(const std::string& path, const struct stat& seen, const std::string& text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino || !S_ISREG(st.st_mode)) {
    errno = EAGAIN;  // swapped since it was looked at
    return false;
  }
  const std::string copy = KeptCopyName(path);
  ::unlink(copy.c_str());  // a copy of someone else's under that name is never written into
  Fd kept(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (kept.get() < 0 || !OverwriteOpened(kept.get(), text) || !kept.Close()) {
    const int err = errno;
    ::unlink(copy.c_str());
    errno = err;
    return false;
  }
  if (!OverwriteOpened(fd.get(), text) || !fd.Close()) return false;  // the copy stays to finish it
  ::unlink(copy.c_str());
  return true;
}

}  // namespace

bool TProfileFile::SaveToFile(const std::string& path, std::optional<mode_t> newFileMode) const {
  struct stat st {};
  // The file itself, never what a link at its name points to.
  bool exists = ::lstat(path.c_str(), &st) == 0;
  if (exists) {
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return false;
    }
    // The read-only attribute of Windows: no write bit at all. Also honours
    // the ordinary permission check for non-privileged processes.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(path.c_str(), W_OK) != 0) {
      errno = EACCES;
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      errno = EINVAL;
      return false;
    }
    // A replacement would belong to us, and we cannot give it back: keep
    // the owner by writing the file itself.
    if (::geteuid() != 0 && st.st_uid != ::geteuid()) return RewriteInPlace(path, st, Text());
  } else if (errno != ENOENT) {
    return false;
  }
  std::string tmp;
  int raw = -1;
  // Private while it is written; its final mode is set before the rename.
  const mode_t tmpMode = exists || newFileMode ? 0600 : 0666;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    tmp = TempNameBeside(path);
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, tmpMode);
    if (raw < 0 && errno != EEXIST) return false;
  }
  if (raw < 0) return false;
  Fd fd(raw);
  auto fail = [&tmp]() {
    int err = errno;
    ::unlink(tmp.c_str());
    errno = err;
    return false;
  };
  // As root the file goes back to its owner; otherwise it is ours already,
  // and the group is kept where we may.
  if (exists && ::fchown(fd.get(), ::geteuid() == 0 ? st.st_uid : static_cast<uid_t>(-1), st.st_gid) != 0 &&
      ::geteuid() == 0) {
    return fail();
  }
  if (exists && ::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail();
  if (!exists && newFileMode && ::fchmod(fd.get(), *newFileMode) != 0) return fail();
  if (!WriteAll(fd.get(), Text())) return fail();
  if (::fsync(fd.get()) != 0) return fail();
  if (!fd.Close()) return fail();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail();
  return true;
}

std::vector<std::string> FinishKeptRewrites(const std::string& folder) {
  std::vector<std::string> done;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return done;
  std::vector<std::string> names;
  while (const struct dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    const size_t suffix = std::strlen(kKeptCopySuffix);
    if (n.size() > suffix + 1 && n[0] == '.' && n.compare(n.size() - suffix, suffix, kKeptCopySuffix) == 0)
      names.push_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) {
    const std::string copy = folder + "/" + n;
    const std::string path = folder + "/" + n.substr(1, n.size() - 1 - std::strlen(kKeptCopySuffix));
    Fd kept(::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat cs {
    }, ps{};
    // Only a copy this process's user made counts; anyone else's is left alone.
    if (kept.get() < 0 || ::fstat(kept.get(), &cs) != 0 || !S_ISREG(cs.st_mode) || cs.st_uid != ::geteuid() ||
        cs.st_nlink != 1)
      continue;
    std::string text;
    char buf[kIoBlockSize];
    ssize_t got;
    while ((got = ::read(kept.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(got));
    if (got < 0) continue;
    Fd target(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (target.get() >= 0 && ::fstat(target.get(), &ps) == 0 && S_ISREG(ps.st_mode) && ps.st_nlink == 1 &&
        OverwriteOpened(target.get(), text) && target.Close())
      done.push_back(path);
    ::unlink(copy.c_str());
  }
  return done;
}

std::string ReadProfileString(const std::string& file, std::string_view section, std::string_view key,
                              std::string_view def, size_t bufferSize) {
  TProfileFile f;
  f.LoadFromFile(file);
  return f.ReadString(section, key, def, bufferSize);
}

bool WriteProfileString(const std::string& file, std::string_view section, std::string_view key,
                        std::string_view value) {
  TProfileFile f;
  if (!f.LoadFromFile(file) && errno != ENOENT) return false;
  if (!f.WriteString(section, key, value)) {
    errno = EINVAL;
    return false;
  }
  return f.SaveToFile(file);
}

}  // namespace tw
