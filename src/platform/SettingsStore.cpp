#include "platform/SettingsStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/StringUtils.h"
#include "base/UniqueFd.h"

namespace tw {

namespace {

constexpr const char* kVersion5 = "Windows Registry Editor Version 5.00";
constexpr const char* kVersion4 = "REGEDIT4";

// Comment lines ("; ...") are kept with the key or value they stand before,
// so that rewriting the file keeps an administrator's notes.
struct Value {
  std::string name;
  RegValue value;
  std::vector<std::string> comments;
};

struct Key {
  std::string path;
  std::vector<Value> values;
  std::vector<std::string> comments;
};

// The whole store as read from the file.
struct Store {
  bool version4 = false;
  std::vector<Key> keys;
  std::vector<std::string> trailingComments;
};

std::string NormalizeKey(std::string_view key) {
  while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  std::string k(key);
  size_t sep = k.find('\\');
  std::string root = k.substr(0, sep);
  std::string rest = sep == std::string::npos ? std::string() : k.substr(sep);
  if (SameText(root, "HKLM")) root = "HKEY_LOCAL_MACHINE";
  if (SameText(root, "HKCR")) root = "HKEY_CLASSES_ROOT";
  return root + rest;
}

bool IsBelow(std::string_view path, std::string_view key) {
  return path.size() > key.size() && path[key.size()] == '\\' && SameText(path.substr(0, key.size()), key);
}

Key* FindKey(Store& s, std::string_view key) {
  for (auto& k : s.keys)
    if (SameText(k.path, key)) return &k;
  return nullptr;
}


// Converts the file's bytes to single-byte text: UTF-16LE files (as regedit
// writes them) keep each code unit below 256 and show "?" for the others.
std::string ToSingleBytes(const std::string& raw) {
  if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF && static_cast<unsigned char>(raw[1]) == 0xFE) {
    std::string out;
    out.reserve(raw.size() / 2);
    for (size_t i = 2; i + 1 < raw.size(); i += 2) {
      unsigned u = static_cast<unsigned char>(raw[i]) | (static_cast<unsigned char>(raw[i + 1]) << 8);
      out.push_back(u < 256 ? static_cast<char>(u) : '?');
    }
    return out;
  }
  if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) return raw.substr(3);
  return raw;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHexBytes(std::string_view s, std::string& out) {
  size_t p = 0;
  while (p < s.size()) {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == ',')) ++p;
    if (p >= s.size()) break;
    if (p + 1 >= s.size() && HexDigit(s[p]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(s[p])));
      ++p;
      continue;
    }
    int hi = HexDigit(s[p]), lo = HexDigit(s[p + 1]);
    if (hi < 0) return false;
    if (lo < 0) {
      out.push_back(static_cast<char>(hi));
      ++p;
      continue;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    p += 2;
  }
  return true;
}

// Parses a quoted text starting at s[p] == '"'; leaves p after the closing quote.
bool ParseQuoted(std::string_view s, size_t& p, std::string& out) {
  if (p >= s.size() || s[p] != '"') return false;
  ++p;
  while (p < s.size()) {
    char c = s[p++];
    if (c == '"') return true;
    if (c == '\\' && p < s.size()) c = s[p++];
    out.push_back(c);
  }
  return false;
}

// Text types are kept as single-byte text: version 5 files hold UTF-16LE.
std::string DecodeTextBytes(const std::string& bytes, bool version4) {
  std::string text;
  if (version4) {
    text = bytes;
  } else {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      unsigned u = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
      text.push_back(u < 256 ? static_cast<char>(u) : '?');
    }
  }
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::string EncodeTextBytes(const std::string& text, bool version4, uint32_t type) {
  std::string bytes;
  size_t terminators = type == kRegMultiSz ? 2 : 1;
  for (char c : text) {
    bytes.push_back(c);
    if (!version4) bytes.push_back('\0');
  }
  for (size_t i = 0; i < terminators; ++i) {
    bytes.push_back('\0');
    if (!version4) bytes.push_back('\0');
  }
  return bytes;
}

bool ParseValueLine(std::string_view line, bool version4, std::string& name, std::optional<RegValue>& value) {
  size_t p = 0;
  if (line[0] == '@') {
    p = 1;
  } else if (!ParseQuoted(line, p, name)) {
    return false;
  }
  while (p < line.size() && line[p] == ' ') ++p;
  if (p >= line.size() || line[p] != '=') return false;
  ++p;
  while (p < line.size() && line[p] == ' ') ++p;
  std::string_view rest = line.substr(p);
  RegValue v;
  if (rest == "-") {
    value.reset();
    return true;
  }
  if (!rest.empty() && rest[0] == '"') {
    size_t q = 0;
    if (!ParseQuoted(rest, q, v.text)) return false;
    v.type = kRegSz;
  } else if (StartsText("dword:", rest)) {
    int32_t d = 0;
    std::string digits = "0x" + Trim(rest.substr(6));
    if (!TryStrToInt(digits, d)) return false;
    v.type = kRegDWord;
    v.dword = static_cast<uint32_t>(d);
  } else if (StartsText("hex", rest)) {
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view kind = rest.substr(3, colon - 3);
    uint32_t type = kRegBinary;
    if (!kind.empty()) {
      if (kind.size() < 3 || kind.front() != '(' || kind.back() != ')') return false;
      int32_t t = 0;
      if (!TryStrToInt("0x" + std::string(kind.substr(1, kind.size() - 2)), t)) return false;
      type = static_cast<uint32_t>(t);
    }
    std::string bytes;
    if (!ParseHexBytes(rest.substr(colon + 1), bytes)) return false;
    v.type = type;
    if (type == kRegSz || type == kRegExpandSz || type == kRegMultiSz) {
      v.text = DecodeTextBytes(bytes, version4);
    } else if (type == kRegDWord && bytes.size() >= 4) {
      v.dword = static_cast<uint32_t>(static_cast<unsigned char>(bytes[0])) |
                static_cast<uint32_t>(static_cast<unsigned char>(bytes[1])) << 8 |
                static_cast<uint32_t>(static_cast<unsigned char>(bytes[2])) << 16 |
                static_cast<uint32_t>(static_cast<unsigned char>(bytes[3])) << 24;
    } else {
      v.text = bytes;
    }
  } else {
    return false;
  }
  value = v;
  return true;
}

Store Parse(const std::string& raw) {
  Store s;
  std::string text = ToSingleBytes(raw);
  std::vector<std::string> lines;
  {
    size_t p = 0;
    std::string pending;
    bool continuing = false;
    while (p <= text.size()) {
      size_t e = text.find('\n', p);
      if (e == std::string::npos) e = text.size();
      std::string line = text.substr(p, e - p);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      p = e + 1;
      if (continuing) line = TrimLeft(line);
      std::string right = TrimRight(line);
      bool more = !right.empty() && right.back() == '\\' && !(right.size() >= 2 && right.front() == '[');
      if (more) {
        pending += right.substr(0, right.size() - 1);
        continuing = true;
        continue;
      }
      pending += line;
      lines.push_back(std::move(pending));
      pending.clear();
      continuing = false;
      if (e == text.size()) break;
    }
  }
  bool sawHeader = false;
  Key* current = nullptr;
  bool deleting = false;
  std::vector<std::string> pending;  // comment lines waiting for their key or value
  auto take = [&](std::vector<std::string>& to) {
    to.insert(to.end(), pending.begin(), pending.end());
    pending.clear();
  };
  for (const auto& l : lines) {
    std::string line = Trim(l);
    if (line.empty()) continue;
    if (line[0] == ';') {
      pending.push_back(line);
      continue;
    }
    if (!sawHeader) {
      sawHeader = true;
      if (line == kVersion4) {
        s.version4 = true;
        continue;
      }
      if (line == kVersion5) continue;
    }
    if (line.front() == '[' && line.back() == ']') {
      std::string name = line.substr(1, line.size() - 2);
      deleting = !name.empty() && name[0] == '-';
      if (deleting) {
        std::string path = NormalizeKey(name.substr(1));
        std::erase_if(s.keys, [&](const Key& k) { return SameText(k.path, path) || IsBelow(k.path, path); });
        current = nullptr;
        continue;
      }
      std::string path = NormalizeKey(name);
      current = FindKey(s, path);
      if (!current) {
        s.keys.push_back(Key{path, {}, {}});
        current = &s.keys.back();
      }
      take(current->comments);
      continue;
    }
    if (!current || deleting) continue;
    std::string name;
    std::optional<RegValue> value;
    if (!ParseValueLine(line, s.version4, name, value)) continue;
    auto it = std::find_if(current->values.begin(), current->values.end(),
                           [&](const Value& v) { return SameText(v.name, name); });
    if (!value) {
      if (it != current->values.end()) current->values.erase(it);
    } else if (it != current->values.end()) {
      it->value = *value;
      take(it->comments);
    } else {
      current->values.push_back(Value{name, *value, {}});
      take(current->values.back().comments);
    }
  }
  take(s.trailingComments);
  return s;
}

std::string QuoteText(const std::string& t) {
  std::string out = "\"";
  for (char c : t) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string HexLine(const std::string& prefix, const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out = prefix;
  size_t col = out.size();
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
    col += 2;
    if (i + 1 < bytes.size()) {
      out.push_back(',');
      ++col;
      if (col >= 76) {  // regedit folds long hex values with a trailing "\"
        out += "\\\r\n  ";
        col = 2;
      }
    }
  }
  return out;
}

std::string Serialize(const Store& s) {
  std::string out = s.version4 ? kVersion4 : kVersion5;
  out += "\r\n\r\n";
  auto comments = [&](const std::vector<std::string>& lines) {
    for (const auto& c : lines) out += c + "\r\n";
  };
  for (const auto& k : s.keys) {
    comments(k.comments);
    out += "[" + k.path + "]\r\n";
    for (const auto& v : k.values) {
      comments(v.comments);
      std::string prefix = (v.name.empty() ? std::string("@") : QuoteText(v.name)) + "=";
      const RegValue& r = v.value;
      bool plain = r.text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
      char kind[16];
      std::snprintf(kind, sizeof kind, "hex(%x):", r.type);
      if (r.type == kRegSz && plain) {
        out += prefix + QuoteText(r.text);
      } else if (r.type == kRegDWord) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", r.dword);
        out += prefix + buf;
      } else if (r.type == kRegSz || r.type == kRegExpandSz || r.type == kRegMultiSz) {
        out += HexLine(prefix + kind, EncodeTextBytes(r.text, s.version4, r.type));
      } else if (r.type == kRegBinary) {
        out += HexLine(prefix + "hex:", r.text);
      } else {
        out += HexLine(prefix + kind, r.text);
      }
      out += "\r\n";
    }
    out += "\r\n";
  }
  comments(s.trailingComments);
  return out;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

Store Load(const std::string& path) {
  std::string raw;
  if (!ReadWholeFile(path, raw)) return Store{};
  return Parse(raw);
}

[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
  throw ERegistryException(what + " " + path + ": " + std::strerror(err));
}

void MakeFolders(const std::string& folder) {
  if (folder.empty()) return;
  std::string partial;
  size_t p = 0;
  while (p != std::string::npos) {
    p = folder.find('/', p + 1);
    partial = folder.substr(0, p);
    if (!partial.empty()) ::mkdir(partial.c_str(), 0755);
  }
}

// Holds the store's advisory lock: a lock file beside it, because the store
// itself is replaced by rename and a lock on the old file would not count.
class StoreLock {
 public:
  explicit StoreLock(const std::string& path) {
    std::string lockPath = path + ".lock";
    fd_.Reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd_) Fail("Cannot lock settings store", lockPath, errno);
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) Fail("Cannot lock settings store", lockPath, errno);
    }
  }
  // Closing the descriptor releases the lock.
  ~StoreLock() = default;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  UniqueFd fd_;
};

void Save(const std::string& path, const Store& s) {
  std::string data = Serialize(s);
  std::string tmpl = path + ".XXXXXX";
  UniqueFd fd(::mkstemp(tmpl.data()));
  if (!fd) Fail("Cannot write settings store", path, errno);
  struct stat st {};
  ::fchmod(fd.get(), ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      fd.Reset();
      ::unlink(tmpl.c_str());
      Fail("Cannot write settings store", path, err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0 || !fd.Close()) {
    int err = errno;
    ::unlink(tmpl.c_str());
    Fail("Cannot write settings store", path, err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    Fail("Cannot write settings store", path, err);
  }
}

template <typename F>
auto Modify(const std::string& path, F change) {
  MakeFolders(ExtractFilePath(path));
  StoreLock lock(path);
  Store s = Load(path);
  auto result = change(s);
  Save(path, s);
  return result;
}

Key& EnsureKey(Store& s, const std::string& key) {
  if (Key* k = FindKey(s, key)) return *k;
  s.keys.push_back(Key{key, {}, {}});
  return s.keys.back();
}

}  // namespace

std::string TRegistry::DefaultPath() {
  const char* env = std::getenv("TARNWICK_REGISTRY");
  return env && *env ? std::string(env) : std::string(kDefaultSettingsPath);
}

TRegistry::TRegistry(std::string path) : path_(std::move(path)) {}

bool TRegistry::KeyExists(std::string_view key) const {
  std::string k = NormalizeKey(key);
  Store s = Load(path_);
  for (const auto& e : s.keys)
    if (SameText(e.path, k) || IsBelow(e.path, k)) return true;
  return false;
}

std::optional<RegValue> TRegistry::ReadValue(std::string_view key, std::string_view name) const {
  Store s = Load(path_);
  const Key* k = FindKey(s, NormalizeKey(key));
  if (!k) return std::nullopt;
  for (const auto& v : k->values)
    if (SameText(v.name, name)) return v.value;
  return std::nullopt;
}

std::vector<std::string> TRegistry::SubKeys(std::string_view key) const {
  std::string k = NormalizeKey(key);
  Store s = Load(path_);
  std::vector<std::string> out;
  for (const auto& e : s.keys) {
    if (!IsBelow(e.path, k)) continue;
    std::string child = e.path.substr(k.size() + 1);
    child = child.substr(0, child.find('\\'));
    bool known = false;
    for (const auto& o : out) known = known || SameText(o, child);
    if (!known) out.push_back(child);
  }
  return out;
}

std::vector<std::string> TRegistry::ValueNames(std::string_view key) const {
  Store s = Load(path_);
  std::vector<std::string> out;
  if (const Key* k = FindKey(s, NormalizeKey(key)))
    for (const auto& v : k->values) out.push_back(v.name);
  return out;
}

void TRegistry::CreateKey(std::string_view key) {
  std::string k = NormalizeKey(key);
  Modify(path_, [&](Store& s) {
    EnsureKey(s, k);
    return 0;
  });
}

void TRegistry::WriteValue(std::string_view key, std::string_view name, const RegValue& value) {
  std::string k = NormalizeKey(key);
  Modify(path_, [&](Store& s) {
    Key& e = EnsureKey(s, k);
    for (auto& v : e.values) {
      if (SameText(v.name, name)) {
        v.value = value;
        return 0;
      }
    }
    e.values.push_back(Value{std::string(name), value, {}});
    return 0;
  });
}

void TRegistry::WriteString(std::string_view key, std::string_view name, std::string_view text) {
  RegValue v;
  v.type = kRegSz;
  v.text = std::string(text);
  WriteValue(key, name, v);
}

void TRegistry::WriteExpandString(std::string_view key, std::string_view name, std::string_view text) {
  RegValue v;
  v.type = kRegExpandSz;
  v.text = std::string(text);
  WriteValue(key, name, v);
}

void TRegistry::WriteDWord(std::string_view key, std::string_view name, uint32_t value) {
  RegValue v;
  v.type = kRegDWord;
  v.dword = value;
  WriteValue(key, name, v);
}

bool TRegistry::DeleteValue(std::string_view key, std::string_view name) {
  std::string k = NormalizeKey(key);
  return Modify(path_, [&](Store& s) {
    Key* e = FindKey(s, k);
    if (!e) return false;
    return std::erase_if(e->values, [&](const Value& v) { return SameText(v.name, name); }) > 0;
  });
}

bool TRegistry::DeleteKey(std::string_view key) {
  std::string k = NormalizeKey(key);
  return Modify(path_, [&](Store& s) {
    return std::erase_if(s.keys, [&](const Key& e) { return SameText(e.path, k) || IsBelow(e.path, k); }) > 0;
  });
}

}  // namespace tw
