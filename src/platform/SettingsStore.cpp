/*
 * Keeps registry-style keys and values in a text file of the kind regedit exports. A read loads
 * the whole file afresh: Split cuts it into physical lines, Parse groups those into logical
 * entries, and Meaning replays the entries into the keys and values in force. A change goes
 * through Modify, which locks the file, lets an Editor add or remove single lines, and has Save
 * put a new file in place by rename. Lines that an edit does not touch are written back byte for
 * byte, so comments, layout and encoding survive. Reads take no file lock and rely on that rename
 * to see one whole file.
 */
#include "platform/SettingsStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/Streams.h"
#include "base/StringUtils.h"
#include "base/UniqueFd.h"

namespace tw {

namespace {

// The header decides how text inside hex data is stored: two bytes a character in version 5, one
// byte in version 4. A store filled from empty gets the version 5 line.
constexpr const char* kVersion5 = "Windows Registry Editor Version 5.00";
constexpr const char* kVersion4 = "REGEDIT4";
// Brings a key to the form used for comparing and writing: trailing backslashes go and a short
// root is spelled out, so "HKLM\Software\" becomes "HKEY_LOCAL_MACHINE\Software". Other roots and
// the rest of the path stay as given.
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

// True for strict descendants only; a key is not below itself. The backslash test keeps "A\BC"
// from counting as below "A\B", and the size test must come first because it guards that index.
bool IsBelow(std::string_view path, std::string_view key) {
  return path.size() > key.size() && path[key.size()] == '\\' && SameText(path.substr(0, key.size()), key);
}

// The value 0 to 15, or -1 for a character that is no hex digit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the bytes of a hex list to out. Separators are optional and a single digit is a byte of
// its own: "0102" and "1,2" both give 01 02. When it returns false, out may already hold the bytes
// read so far.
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
    // A digit without a second one beside it counts as a whole byte. Only the digit is consumed,
    // so the character after it is judged on the next round.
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
  // The text ended before its closing quote; out holds what was read up to there.
  return false;
}

// Text types are kept as single-byte text: version 5 files hold UTF-16LE.
std::string DecodeTextBytes(const std::string& bytes, bool version4) {
  // Turns 41 00 42 00 00 00 from a version 5 file into "AB". An odd last byte is dropped and a
  // code unit above 255 becomes "?". All NULs at the end are stripped as terminators, while those
  // between the strings of a multi-string stay in the text.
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

// The reverse of DecodeTextBytes, putting back the terminators it stripped: one for a single
// string, two for a multi-string (the last string's and the list's). "A" as a version 5 string
// becomes 41 00 00 00, in version 4 just 41 00.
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

// The data of a value line ("text", dword:, hex:, hex(N):) into v.
bool ParseValueData(std::string_view rest, bool version4, RegValue& v) {
  if (!rest.empty() && rest[0] == '"') {
    size_t q = 0;
    if (!ParseQuoted(rest, q, v.text)) return false;
    v.type = kRegSz;
  } else if (StartsText("dword:", rest)) {
    int32_t d = 0;
    // The digits in the file are hexadecimal without a prefix; the added "0x" makes the conversion
    // read them so, and "dword:00000010" gives 16.
    std::string digits = "0x" + Trim(rest.substr(6));
    if (!TryStrToInt(digits, d)) return false;
    v.type = kRegDWord;
    v.dword = static_cast<uint32_t>(d);
  } else if (StartsText("hex", rest)) {
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return false;
    // What stands between "hex" and the colon: nothing for plain binary, or the type number in
    // hexadecimal within parentheses, so "hex(7):" has kind "(7)" and type 7. The length check
    // below refuses an empty "()".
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
      // A number may also be written as hex bytes, lowest byte first: 10 00 00 00 is 16.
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
  return true;
}

// Returns false when the line does not have the form name=data. On true, an empty value means a
// deletion ("name"=-), and data that cannot be decoded arrives as kRegInvalid with its source
// text. The line must not be empty, which Parse ensures by sorting out blank lines first.
bool ParseValueLine(std::string_view line, bool version4, std::string& name, std::optional<RegValue>& value) {
  size_t p = 0;
  // "@" stands for the key's default value, whose name is the empty string; name is left untouched
  // for it.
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
  if (rest == "-") {
    value.reset();
    return true;
  }
  RegValue v;
  if (!ParseValueData(rest, version4, v)) {
    // Kept as written, so that a reader can name what it could not use.
    v = RegValue{};
    v.type = kRegInvalid;
    v.text = std::string(rest);
  }
  value = v;
  return true;
}

// Escapes exactly the two characters ParseQuoted treats specially. Line breaks are not escaped, so
// ValueLines sends texts containing them down the hex path instead.
std::string QuoteText(const std::string& t) {
  std::string out = "\"";
  for (char c : t) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Takes the error number as an argument because cleanup before the call may overwrite errno.
[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
  throw ERegistryException(what + " " + path + ": " + std::strerror(err));
}

// Creates each level in turn: "/a/b" makes "/a", then "/a/b". Results of mkdir are ignored, since
// an existing folder is the normal case; a folder that is really missing shows up when StoreLock
// opens the file.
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

// The file as its owner wrote it: each physical line keeps its bytes, line
// end included, so that a write changes only the lines it adds or removes.
// Lines are also kept as single-byte text for parsing: UTF-16LE files (as
// regedit writes them) keep each code unit below 256 and show "?" for others.
enum class Encoding { kPlain, kUtf8Bom, kUtf16 };

// The two forms have separate uses: raw is what Save writes, text is what Parse reads. An edit
// that changes one must keep the other and the ended flag in step.
struct Line {
  std::string raw;   // the bytes in the file's encoding, line end included
  std::string text;  // single-byte text without the line end
  bool ended = false;
};

// The byte order mark followed by every line's raw bytes is the complete file; Save relies on
// this.
struct Document {
  Encoding encoding = Encoding::kPlain;
  std::string bom;
  std::string eol = "\n";  // the file's own line end: the first one in it
  std::vector<Line> lines;
};

// Cuts the file without losing a byte. "a\r\nb" gives a line with text "a" and raw "a\r\n", then
// an unended line "b", and the document's line end becomes "\r\n".
Document Split(const std::string& raw) {
  Document d;
  size_t p = 0;
  bool eolSeen = false;
  if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF && static_cast<unsigned char>(raw[1]) == 0xFE) {
    d.encoding = Encoding::kUtf16;
    d.bom = raw.substr(0, 2);
    p = 2;
    Line cur;
    for (; p + 1 < raw.size(); p += 2) {
      unsigned u = static_cast<unsigned char>(raw[p]) | (static_cast<unsigned char>(raw[p + 1]) << 8);
      cur.raw.append(raw, p, 2);
      if (u == '\n') {
        // The carriage return belongs to the line end, so it leaves the text but stays in raw.
        bool cr = !cur.text.empty() && cur.text.back() == '\r';
        if (cr) cur.text.pop_back();
        if (!eolSeen) d.eol = cr ? "\r\n" : "\n";
        eolSeen = true;
        cur.ended = true;
        d.lines.push_back(std::move(cur));
        cur = Line{};
        continue;
      }
      cur.text.push_back(u < 256 ? static_cast<char>(u) : '?');
    }
    if (p < raw.size()) cur.raw.append(raw, p, 1);  // an odd last byte stays as it was
    if (!cur.raw.empty()) d.lines.push_back(std::move(cur));
    return d;
  }
  if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    d.encoding = Encoding::kUtf8Bom;
    d.bom = raw.substr(0, 3);
    p = 3;
  }
  while (p < raw.size()) {
    size_t e = raw.find('\n', p);
    Line l;
    l.ended = e != std::string::npos;
    // Without a line feed the rest of the file is the line; pointing e at the last byte lets the
    // length below work for both cases.
    if (!l.ended) e = raw.size() - 1;
    l.raw = raw.substr(p, e + 1 - p);
    l.text = l.ended ? l.raw.substr(0, l.raw.size() - 1) : l.raw;
    bool cr = !l.text.empty() && l.text.back() == '\r';
    if (cr && l.ended) l.text.pop_back();
    if (l.ended && !eolSeen) {
      d.eol = cr ? "\r\n" : "\n";
      eolSeen = true;
    }
    d.lines.push_back(std::move(l));
    p = e + 1;
  }
  return d;
}

// Text in the document's encoding.
std::string Encode(const Document& d, std::string_view text) {
  // In a UTF-16LE document each byte becomes a code unit with a zero high byte, matching how Split
  // reduced such units to single bytes.
  if (d.encoding != Encoding::kUtf16) return std::string(text);
  std::string out;
  for (char c : text) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// Builds a complete line with the document's own line end. The raw form must be made before text
// is moved away.
Line NewLine(const Document& d, std::string text) {
  Line l;
  l.raw = Encode(d, text + d.eol);
  l.text = std::move(text);
  l.ended = true;
  return l;
}

// One logical line (a value may continue over several physical lines) and
// what it holds.
struct Entry {
  // Only kKey, kKeyDelete and kValue affect what the store means. An entry that fits no kind stays
  // kOther: Meaning skips it, yet its lines remain in the file.
  enum Kind { kBlank, kComment, kHeader, kKey, kKeyDelete, kValue, kOther };
  Kind kind = kOther;
  // Both ends are included and index Document::lines, so they go stale as soon as lines are
  // inserted or erased.
  size_t first = 0, last = 0;     // physical lines
  std::string key;                // kKey, kKeyDelete: its path; kValue: its key's
  std::string name;               // kValue
  std::optional<RegValue> value;  // kValue; empty for a deletion ("=-")
};

struct Parsed {
  bool version4 = false;
  std::vector<Entry> entries;
};

// Gives one entry per logical line, in file order, together covering every physical line. It never
// fails: what it cannot read becomes kOther. A file without a header line is taken as version 5.
Parsed Parse(const Document& d) {
  Parsed out;
  bool sawHeader = false;
  std::string key;
  size_t i = 0;
  while (i < d.lines.size()) {
    Entry e;
    e.first = i;
    std::string joined;
    // A line ending in "\" continues on the next (not a key line).
    for (;;) {
      std::string part = d.lines[i].text;
      // The indentation of a continuation line is layout, not data: "hex:01,\" followed by "  02"
      // joins to "hex:01,02".
      if (i > e.first) part = TrimLeft(part);
      std::string right = TrimRight(part);
      // The last physical line cannot continue, even if it ends in a backslash, which keeps the
      // index within the document.
      bool more = !right.empty() && right.back() == '\\' && right.front() != '[' && i + 1 < d.lines.size();
      if (!more) {
        joined += part;
        break;
      }
      joined += right.substr(0, right.size() - 1);
      ++i;
    }
    e.last = i++;
    std::string line = Trim(joined);
    if (line.empty()) {
      e.kind = Entry::kBlank;
    } else if (line[0] == ';') {
      e.kind = Entry::kComment;
    } else if (!sawHeader && (line == kVersion4 || line == kVersion5)) {
      sawHeader = true;
      out.version4 = line == kVersion4;
      e.kind = Entry::kHeader;
    } else if (line.front() == '[' && line.back() == ']') {
      sawHeader = true;
      std::string name = line.substr(1, line.size() - 2);
      bool deleting = !name.empty() && name[0] == '-';
      e.kind = deleting ? Entry::kKeyDelete : Entry::kKey;
      e.key = NormalizeKey(deleting ? name.substr(1) : name);
      // Clearing the current key after a deletion leaves the lines under "[-key]" without an
      // owner, so they become kOther rather than values.
      key = deleting ? std::string() : e.key;
    } else {
      sawHeader = true;
      std::string name;
      std::optional<RegValue> value;
      if (!key.empty() && ParseValueLine(line, out.version4, name, value)) {
        e.kind = Entry::kValue;
        e.key = key;
        e.name = name;
        e.value = value;
      }
    }
    out.entries.push_back(std::move(e));
  }
  return out;
}

// The store's meaning: keys in order of appearance with their values.
struct KeyValues {
  std::string path;
  std::vector<std::pair<std::string, RegValue>> values;
};

// Replays the entries from top to bottom, so later ones win. Sections naming the same key merge
// into the first, and a deletion removes only what was built up before it.
std::vector<KeyValues> Meaning(const Parsed& p) {
  std::vector<KeyValues> keys;
  auto find = [&](const std::string& path) -> KeyValues* {
    for (auto& k : keys)
      if (SameText(k.path, path)) return &k;
    return nullptr;
  };
  for (const Entry& e : p.entries) {
    if (e.kind == Entry::kKeyDelete) {
      std::erase_if(keys, [&](const KeyValues& k) { return SameText(k.path, e.key) || IsBelow(k.path, e.key); });
    } else if (e.kind == Entry::kKey) {
      if (!find(e.key)) keys.push_back(KeyValues{e.key, {}});
    } else if (e.kind == Entry::kValue) {
      KeyValues* k = find(e.key);
      if (!k) continue;
      auto it =
          std::find_if(k->values.begin(), k->values.end(), [&](const auto& v) { return SameText(v.first, e.name); });
      if (!e.value) {
        if (it != k->values.end()) k->values.erase(it);
      } else if (it != k->values.end()) {
        // A repeated value replaces the data in place and keeps the position and spelling of its
        // first appearance.
        it->second = *e.value;
      } else {
        k->values.emplace_back(e.name, *e.value);
      }
    }
  }
  return keys;
}

// The result points into keys and is valid only while that vector lives unchanged; callers keep it
// in a local variable for this reason.
const KeyValues* FindKey(const std::vector<KeyValues>& keys, std::string_view path) {
  for (const auto& k : keys)
    if (SameText(k.path, path)) return &k;
  return nullptr;
}

// The value's line or lines as regedit writes them; long hex values fold
// with a trailing "\".
std::vector<std::string> ValueLines(const std::string& name, const RegValue& r, bool version4) {
  static const char* digits = "0123456789abcdef";
  std::string prefix = (name.empty() ? std::string("@") : QuoteText(name)) + "=";
  // A quoted text must fit on one line, so one with a line break or NUL is written as hex. The
  // explicit length 3 is needed to get the NUL into the search set.
  bool plain = r.text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
  char buf[32];
  if (r.type == kRegSz && plain) return {prefix + QuoteText(r.text)};
  if (r.type == kRegDWord) {
    std::snprintf(buf, sizeof buf, "dword:%08x", r.dword);
    return {prefix + buf};
  }
  std::string bytes = r.text;
  if (r.type == kRegSz || r.type == kRegExpandSz || r.type == kRegMultiSz)
    bytes = EncodeTextBytes(r.text, version4, r.type);
  if (r.type == kRegBinary) {
    prefix += "hex:";
  } else {
    std::snprintf(buf, sizeof buf, "hex(%x):", r.type);
    prefix += buf;
  }
  std::vector<std::string> lines{prefix};
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    lines.back().push_back(digits[b >> 4]);
    lines.back().push_back(digits[b & 15]);
    if (i + 1 < bytes.size()) {
      lines.back().push_back(',');
      // Folding happens only after a comma, so the last line never ends in a backslash. A
      // continuation line starts with two spaces and grows by three characters a byte: after 25
      // bytes it has 77, reaches the limit and gets its backslash as the 78th.
      if (lines.back().size() >= 76) {
        lines.back().push_back('\\');
        lines.emplace_back("  ");
      }
    }
  }
  return lines;
}

// Reads from the descriptor's current position to the end and appends to out. On false, errno
// tells why.
bool ReadWholeFd(int fd, std::string& out) {
  char buf[kIoBlockSize];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A store that cannot be opened or read counts as empty, so readers see missing keys instead of an
// exception. No lock is taken: an open descriptor keeps showing the old file even while Save
// renames a new one over the path.
std::vector<KeyValues> Load(const std::string& path) {
  std::string raw;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || !ReadWholeFd(fd.get(), raw)) return {};
  return Meaning(Parse(Split(raw)));
}

// The store's advisory lock, taken on the file itself. A writer replaces the
// file by rename, so a lock won on a file that is no longer the one at the
// path is given up and taken again on the new one.
class StoreLock {
 public:
  // Blocks until the lock is held on the file that is at the path now, or throws. O_NOFOLLOW
  // refuses a symbolic link as the store; Save's rename would replace the link itself, not its
  // target.
  explicit StoreLock(const std::string& path) {
    for (;;) {
      // A missing store is created empty here: the write that follows fills it.
      fd_.Reset(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
      if (!fd_) Fail("Cannot lock settings store", path, errno);
      while (::flock(fd_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) Fail("Cannot lock settings store", path, errno);
      }
      struct stat held {
      }, now{};
      if (::fstat(fd_.get(), &held) != 0) Fail("Cannot lock settings store", path, errno);
      // Device and inode together identify a file. If they differ, another writer renamed a new
      // file into place during the wait, and the next round's Reset drops this descriptor and its
      // lock.
      if (::stat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) return;
    }
  }
  // Reading through this descriptor guarantees that the content comes from the very file that is
  // locked.
  int Fd() const { return fd_.get(); }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  UniqueFd fd_;  // closing it releases the lock
};

// Writes a temporary file beside the store and renames it over the path, so a reader finds the old
// content or the new, never a part. It has to be in the same folder because rename does not cross
// file systems. The caller must hold the lock, and heldFd is the locked file.
void Save(const std::string& path, int heldFd, const Document& d) {
  std::string data = d.bom;
  for (const Line& l : d.lines) data += l.raw;
  std::string tmpl = path + ".XXXXXX";
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) Fail("Cannot write settings store", path, errno);
  // The new file keeps the old one's mode and, where allowed, its owner.
  struct stat st {};
  if (::fstat(heldFd, &st) == 0) {
    // The owner is set before the mode because changing the owner can clear the set-user-ID and
    // set-group-ID bits.
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
      // Only root may give a file away; the writer's own file stays its own.
    }
    ::fchmod(fd.get(), st.st_mode & 07777);
  }
  // The error number is passed by value, evaluated before the close and unlink here can change
  // errno.
  auto fail = [&](int err) {
    fd.Reset();
    ::unlink(tmpl.c_str());
    Fail("Cannot write settings store", path, err);
  };
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that makes no progress is treated as an I/O error; otherwise the loop could go on
    // for ever.
    if (n <= 0) fail(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the store's name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) fail(errno);
  if (!fd.Close()) fail(errno);
  // From here on the lock is held on a file no longer at the path; waiting writers notice this in
  // StoreLock and start again.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    Fail("Cannot write settings store", path, err);
  }
}

// Edits of the document: each one touches only the lines it adds or removes.
class Editor {
 public:
  // Keeps a reference, so the document must outlive the editor. Entry indices and the pointers
  // into keys_ hold only until the next Reparse, which every edit that changes lines ends with.
  explicit Editor(Document& d) : d_(d) { Reparse(); }

  const std::vector<KeyValues>& Keys() const { return keys_; }

  // Sections of a key that still count: no later deletion of it or a parent.
  std::vector<size_t> LiveSections(const std::string& key) const {
    // Holds entry indices of section headers in file order. For [A], [-A], [A] only the last
    // header remains.
    std::vector<size_t> out;
    for (size_t i = 0; i < p_.entries.size(); ++i) {
      const Entry& e = p_.entries[i];
      if (e.kind == Entry::kKeyDelete) {
        std::erase_if(
            out, [&](size_t s) { return SameText(p_.entries[s].key, e.key) || IsBelow(p_.entries[s].key, e.key); });
      } else if (e.kind == Entry::kKey && SameText(e.key, key)) {
        out.push_back(i);
      }
    }
    return out;
  }

  // The last entry of a section that is neither blank nor a comment.
  size_t SectionEnd(size_t header) const {
    // Yields the header itself for a section without content. Leaving out trailing blanks and
    // comments puts a new value right under the existing ones and keeps a comment above the next
    // header with that header.
    size_t end = header;
    for (size_t i = header + 1; i < p_.entries.size(); ++i) {
      Entry::Kind k = p_.entries[i].kind;
      if (k == Entry::kKey || k == Entry::kKeyDelete) break;
      if (k != Entry::kBlank && k != Entry::kComment) end = i;
    }
    return end;
  }

  void SetValue(const std::string& key, std::string_view name, const RegValue& value) {
    std::vector<Line> lines;
    for (std::string& t : ValueLines(std::string(name), value, p_.version4)) lines.push_back(NewLine(d_, std::move(t)));
    // A value goes into a section that still counts; written into one deleted further down, it
    // would have no effect.
    std::vector<size_t> sections = LiveSections(key);
    if (sections.empty()) {
      AppendSection(key, std::move(lines));
      return;
    }
    // The line that counts is the last one naming the value.
    const Entry* last = nullptr;
    for (size_t s : sections)
      for (size_t i = s + 1; i <= SectionEnd(s); ++i)
        if (p_.entries[i].kind == Entry::kValue && SameText(p_.entries[i].name, name)) last = &p_.entries[i];
    if (last) {
      // The old and new value may take different numbers of lines, as a folded hex value does, so
      // the whole range is erased and the new lines are inserted where it began.
      size_t first = last->first, count = last->last - last->first + 1;
      bool ended = d_.lines[last->last].ended;
      if (!ended) {  // the file's last line keeps having no line end
        Line& l = lines.back();
        l.raw = Encode(d_, l.text);
        l.ended = false;
      }
      d_.lines.insert(d_.lines.erase(LineAt(first), LineAt(first + count)), lines.begin(), lines.end());
    } else {
      size_t after = p_.entries[SectionEnd(sections.back())].last;
      // An unended last line needs its line end first, or the new value would be glued onto it.
      EndLine(after);
      d_.lines.insert(LineAt(after + 1), lines.begin(), lines.end());
    }
    Reparse();
  }

  void EnsureKey(const std::string& key) {
    // Only the key's own section counts: a key known merely through its subkeys still gets one.
    if (LiveSections(key).empty()) AppendSection(key, {});
  }

  bool RemoveValue(const std::string& key, std::string_view name) {
    const KeyValues* k = FindKey(keys_, key);
    // Found out before Remove, which rebuilds keys_ and leaves k dangling. It tells whether the
    // value was in force, so it can be false although lines are removed, as when a "=-" line
    // follows the value.
    bool had =
        k && std::any_of(k->values.begin(), k->values.end(), [&](const auto& v) { return SameText(v.first, name); });
    // Every live line that sets the value is collected; removing just the last would bring an
    // earlier one back into force. Deletion lines stay.
    std::vector<std::pair<size_t, size_t>> ranges;
    for (size_t s : LiveSections(key))
      for (size_t i = s + 1; i <= SectionEnd(s); ++i) {
        const Entry& e = p_.entries[i];
        if (e.kind == Entry::kValue && e.value && SameText(e.name, name)) ranges.emplace_back(e.first, e.last);
      }
    Remove(ranges);
    return had;
  }

  // Removes every section of the key and its subkeys, with the comments
  // just before each and the blank line that separated it from the line above.
  bool RemoveKey(const std::string& key) {
    bool had = std::any_of(keys_.begin(), keys_.end(),
                           [&](const KeyValues& k) { return SameText(k.path, key) || IsBelow(k.path, key); });
    std::vector<std::pair<size_t, size_t>> ranges;
    // Looks at all sections, including those a later deletion already cancelled, while "[-key]"
    // lines are left in place.
    for (size_t i = 0; i < p_.entries.size(); ++i) {
      const Entry& e = p_.entries[i];
      if (e.kind != Entry::kKey || !(SameText(e.key, key) || IsBelow(e.key, key))) continue;
      // Moves up over the comments directly above the header, then over at most one blank line. It
      // cannot run into the previous section's range, because SectionEnd stops before trailing
      // blanks and comments.
      size_t from = i;
      while (from > 0 && p_.entries[from - 1].kind == Entry::kComment) --from;
      if (from > 0 && p_.entries[from - 1].kind == Entry::kBlank) --from;
      ranges.emplace_back(p_.entries[from].first, p_.entries[SectionEnd(i)].last);
    }
    Remove(ranges);
    return had;
  }

 private:
  std::vector<Line>::iterator LineAt(size_t i) { return d_.lines.begin() + static_cast<std::ptrdiff_t>(i); }

  // Must follow any insertion or erasure of lines, because entries refer to lines by index.
  void Reparse() {
    p_ = Parse(d_);
    keys_ = Meaning(p_);
  }

  // Gives a line without a line end (the file's last) the file's own.
  void EndLine(size_t i) {
    Line& l = d_.lines[i];
    if (l.ended) return;
    l.raw += Encode(d_, d_.eol);
    l.ended = true;
  }

  // A new key goes at the end, after a blank line of its own, as regedit
  // lays keys out; removing a key takes that line again.
  void AppendSection(const std::string& key, std::vector<Line> values) {
    std::vector<Line> add;
    // True for no lines at all and for blank lines only. Such a file is started over with a
    // version 5 header, which fits the values passed in: without a header they were formatted as
    // version 5.
    bool empty = std::all_of(d_.lines.begin(), d_.lines.end(), [](const Line& l) { return Trim(l.text).empty(); });
    if (empty) {
      d_.lines.clear();
      add.push_back(NewLine(d_, kVersion5));
    } else {
      // There is at least one line here, as a document without lines took the other branch.
      EndLine(d_.lines.size() - 1);
    }
    add.push_back(NewLine(d_, ""));
    add.push_back(NewLine(d_, "[" + key + "]"));
    for (Line& l : values) add.push_back(std::move(l));
    d_.lines.insert(d_.lines.end(), add.begin(), add.end());
    Reparse();
  }

  void Remove(std::vector<std::pair<size_t, size_t>> ranges) {
    // Ranges include both ends and must not overlap. Erasing from the back keeps the line numbers
    // of the ranges still to come valid.
    std::sort(ranges.begin(), ranges.end());
    for (auto it = ranges.rbegin(); it != ranges.rend(); ++it)
      d_.lines.erase(LineAt(it->first), LineAt(it->second + 1));
    if (!ranges.empty()) Reparse();
  }

  Document& d_;
  Parsed p_;
  std::vector<KeyValues> keys_;
};

// Runs one change as a locked read, edit and write: the lock is taken before reading and held
// until after Save, so no other writer using it can slip in between and have its change lost. If
// change throws, nothing is saved. The file is rewritten even when the change altered no line.
template <typename F>
auto Modify(const std::string& path, F change) {
  MakeFolders(ExtractFilePath(path));
  StoreLock lock(path);
  std::string raw;
  if (!ReadWholeFd(lock.Fd(), raw)) Fail("Cannot read settings store", path, errno);
  Document d = Split(raw);
  Editor editor(d);
  auto result = change(editor);
  Save(path, lock.Fd(), d);
  return result;
}

}  // namespace

// The environment variable wins when it is set and not empty.
std::string TRegistry::DefaultPath() {
  const char* env = std::getenv("TARNWICK_REGISTRY");
  return env && *env ? std::string(env) : std::string(kDefaultSettingsPath);
}

// Only remembers the path; nothing is opened or cached, so each call sees the file as it is at
// that moment.
TRegistry::TRegistry(std::string path) : path_(std::move(path)) {}

// A key also exists when only something below it has a section: "[A\B]" alone makes "A" exist.
bool TRegistry::KeyExists(std::string_view key) const {
  std::string k = NormalizeKey(key);
  for (const auto& e : Load(path_))
    if (SameText(e.path, k) || IsBelow(e.path, k)) return true;
  return false;
}

// Gives no value when the file, the key or the name is missing. Data that could not be decoded is
// still returned, with type kRegInvalid, so callers must check the type.
std::optional<RegValue> TRegistry::ReadValue(std::string_view key, std::string_view name) const {
  auto keys = Load(path_);
  const KeyValues* k = FindKey(keys, NormalizeKey(key));
  if (!k) return std::nullopt;
  for (const auto& v : k->values)
    if (SameText(v.first, name)) return v.second;
  return std::nullopt;
}

std::vector<std::string> TRegistry::SubKeys(std::string_view key) const {
  std::string k = NormalizeKey(key);
  std::vector<std::string> out;
  for (const auto& e : Load(path_)) {
    if (!IsBelow(e.path, k)) continue;
    // Cuts the path down to the direct child: for key "A", the entry "A\B\C" yields "B\C" and then
    // "B". The check below lists a child once however many sections lie under it.
    std::string child = e.path.substr(k.size() + 1);
    child = child.substr(0, child.find('\\'));
    bool known = false;
    for (const auto& o : out) known = known || SameText(o, child);
    if (!known) out.push_back(child);
  }
  return out;
}

// The default value appears as an empty name. A missing key and a key without values both give an
// empty list.
std::vector<std::string> TRegistry::ValueNames(std::string_view key) const {
  auto keys = Load(path_);
  std::vector<std::string> out;
  if (const KeyValues* k = FindKey(keys, NormalizeKey(key)))
    for (const auto& v : k->values) out.push_back(v.first);
  return out;
}

void TRegistry::CreateKey(std::string_view key) {
  std::string k = NormalizeKey(key);
  Modify(path_, [&](Editor& e) {
    e.EnsureKey(k);
    // Modify stores what the change returns and hands it on, so a change with nothing to report
    // returns a dummy 0.
    return 0;
  });
}

// Creates the folders, the file and the key where they are missing; throws ERegistryException when
// the store cannot be locked, read or written.
void TRegistry::WriteValue(std::string_view key, std::string_view name, const RegValue& value) {
  std::string k = NormalizeKey(key);
  Modify(path_, [&](Editor& e) {
    e.SetValue(k, name, value);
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

// Returns true only if the value was in force before the call.
bool TRegistry::DeleteValue(std::string_view key, std::string_view name) {
  // Nothing to delete from a store that is not there: no empty file is made.
  if (::access(path_.c_str(), F_OK) != 0 && errno == ENOENT) return false;
  std::string k = NormalizeKey(key);
  return Modify(path_, [&](Editor& e) { return e.RemoveValue(k, name); });
}

bool TRegistry::DeleteKey(std::string_view key) {
  // Checked before Modify, because taking its lock would create the file.
  if (::access(path_.c_str(), F_OK) != 0 && errno == ENOENT) return false;
  std::string k = NormalizeKey(key);
  // Takes the subkeys along, and returns true if the key or anything below it was in force.
  return Modify(path_, [&](Editor& e) { return e.RemoveKey(k); });
}

}  // namespace tw
