// The class library's string list: ordered lines of byte text. Its text form
// joins lines with CR LF; reading a text splits at CR LF, lone CR and lone LF,
// a final line break adds no empty line and a NUL byte ends the text.
//
// Copies share their lines until one of them changes, so a list handed on
// (a body text becoming a message's body) costs no copy per line. Changing
// a shared list first takes a private copy; copies may live in different
// threads.
#pragma once

#include <atomic>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

class TStream;

class TStringList {
 public:
  TStringList() = default;
  TStringList(std::initializer_list<std::string> lines);
  TStringList(const TStringList& other) noexcept;
  TStringList(TStringList&& other) noexcept : shared_(other.shared_) { other.shared_ = nullptr; }
  TStringList& operator=(const TStringList& other) noexcept;
  TStringList& operator=(TStringList&& other) noexcept;
  ~TStringList() { Release(); }

  int Count() const { return static_cast<int>(Read().size()); }
  bool Empty() const { return Read().empty(); }
  // Checked access: raises EStringListError "List index out of bounds (%d)".
  const std::string& Strings(int index) const;
  std::string& Strings(int index);
  const std::string& operator[](int index) const { return Strings(index); }
  std::string& operator[](int index) { return Strings(index); }

  int Add(std::string line);
  void Insert(int index, std::string line);
  void Delete(int index);
  void Clear();
  void Assign(const TStringList& other) { *this = other; }
  void AddStrings(const TStringList& other);
  int IndexOf(std::string_view line) const;  // ASCII case-insensitive; -1 when absent

  // Every line followed by CR LF.
  std::string Text() const;
  void SetText(std::string_view text);

  void LoadFromStream(TStream& stream);  // from the current position to the end
  void SaveToStream(TStream& stream) const;
  void LoadFromFile(const std::string& path);
  void SaveToFile(const std::string& path) const;

  // The non-const forms make the list's lines its own first.
  std::vector<std::string>& Lines() { return Write(); }
  const std::vector<std::string>& Lines() const { return Read(); }
  auto begin() { return Write().begin(); }
  auto end() { return Write().end(); }
  auto begin() const { return Read().begin(); }
  auto end() const { return Read().end(); }
  bool operator==(const TStringList& other) const { return Read() == other.Read(); }

 private:
  struct Shared {
    std::atomic<long> refs{1};
    std::vector<std::string> lines;
  };

  const std::vector<std::string>& Read() const;
  std::vector<std::string>& Write();
  void Release() noexcept;

  Shared* shared_ = nullptr;  // null while the list is empty and never written
};

// Splits a text into lines by the rule above, looking at each byte once.
std::vector<std::string> SplitLines(std::string_view text);
// The same for byte data such as a message body: a NUL byte is kept as part
// of its line instead of ending the text.
std::vector<std::string> SplitByteLines(std::string_view text);

// The lines of a text that comes in blocks of any size (a file read piece by
// piece), by SplitByteLines' rule, each handed to the caller as it is found
// and never kept: a line within one block is a view into that block, one
// that runs across blocks is gathered in a buffer the walker reuses.
class TByteLineWalker {
 public:
  // How a NUL byte counts: as part of its line (byte data), or as the end
  // of the text, the bytes before it in its line being the last line (text,
  // by SplitLines' rule).
  enum class Nul { kKept, kEndsText };
  explicit TByteLineWalker(Nul nul = Nul::kKept) : nulEnds_(nul == Nul::kEndsText) {}

  // Calls take(std::string_view line) for every line the bytes complete.
  template <typename Take>
  void Add(std::string_view bytes, Take&& take);
  // Hands out the last line when the text does not end with a line break;
  // the walker is empty again.
  template <typename Take>
  void Finish(Take&& take);

 private:
  std::string open_;      // the start of a line that runs past the last block
  bool afterCr_ = false;  // the last block ended with CR: a leading LF is its pair
  bool nulEnds_ = false;
  bool ended_ = false;  // a NUL ended the text: whatever follows is dropped
};

// SplitByteLines for a text that comes in blocks of any size, such as a file
// read piece by piece, so the whole text is never held beside its lines.
class TByteLineSplitter {
 public:
  void Reserve(size_t lines) { lines_.reserve(lines); }
  void Add(std::string_view bytes);
  // The lines of all the bytes added; the splitter is empty again.
  std::vector<std::string> Finish();

 private:
  std::vector<std::string> lines_;
  TByteLineWalker walker_;
};

// The first CR, LF or NUL byte in [from, to), or to when there is none.
// Each byte is looked at once, several at a time where the machine allows.
const char* FindLineBreak(const char* from, const char* to);
// The same, stopping also at the first byte over 127.
const char* FindLineBreakOrHighByte(const char* from, const char* to);

template <typename Take>
void TByteLineWalker::Add(std::string_view bytes, Take&& take) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  // An empty block between a CR and its LF keeps them a pair.
  if (ended_ || p == end) return;
  if (afterCr_ && *p == '\n') ++p;
  afterCr_ = false;
  while (p < end) {
    const char* e = FindLineBreak(p, end);
    if (!nulEnds_)
      while (e != end && *e == '\0') e = FindLineBreak(e + 1, end);
    if (e == end) {
      open_.append(p, e);
      return;
    }
    if (*e == '\0') {
      open_.append(p, e);
      ended_ = true;
      return;
    }
    if (open_.empty()) {
      take(std::string_view(p, static_cast<size_t>(e - p)));
    } else {
      open_.append(p, e);
      take(std::string_view(open_));
      open_.clear();
    }
    p = e + 1;
    if (*e == '\r') {
      if (p == end)
        afterCr_ = true;
      else if (*p == '\n')
        ++p;
    }
  }
}

template <typename Take>
void TByteLineWalker::Finish(Take&& take) {
  // A text that does not end with a line break ends with its last line.
  if (!open_.empty()) take(std::string_view(open_));
  open_.clear();
  afterCr_ = false;
  ended_ = false;
}

}  // namespace tw
