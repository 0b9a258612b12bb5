// The class library's string list: ordered lines of byte text. Its text form
// joins lines with CR LF; reading a text splits at CR LF, lone CR and lone LF,
// a final line break adds no empty line and a NUL byte ends the text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tw {

class TStream;

class TStringList {
 public:
  TStringList() = default;
  TStringList(std::initializer_list<std::string> lines) : lines_(lines) {}

  int Count() const { return static_cast<int>(lines_.size()); }
  bool Empty() const { return lines_.empty(); }
  // Checked access: raises EStringListError "List index out of bounds (%d)".
  const std::string& Strings(int index) const;
  std::string& Strings(int index);
  const std::string& operator[](int index) const { return Strings(index); }
  std::string& operator[](int index) { return Strings(index); }

  int Add(std::string line);
  void Insert(int index, std::string line);
  void Delete(int index);
  void Clear() { lines_.clear(); }
  void Assign(const TStringList& other) { lines_ = other.lines_; }
  void AddStrings(const TStringList& other);
  int IndexOf(std::string_view line) const;  // ASCII case-insensitive; -1 when absent

  // Every line followed by CR LF.
  std::string Text() const;
  void SetText(std::string_view text);

  void LoadFromStream(TStream& stream);  // from the current position to the end
  void SaveToStream(TStream& stream) const;
  void LoadFromFile(const std::string& path);
  void SaveToFile(const std::string& path) const;

  std::vector<std::string>& Lines() { return lines_; }
  const std::vector<std::string>& Lines() const { return lines_; }
  auto begin() { return lines_.begin(); }
  auto end() { return lines_.end(); }
  auto begin() const { return lines_.begin(); }
  auto end() const { return lines_.end(); }
  bool operator==(const TStringList& other) const = default;

 private:
  std::vector<std::string> lines_;
};

// Splits a text into lines by the rule above, looking at each byte once.
std::vector<std::string> SplitLines(std::string_view text);
// The same for byte data such as a message body: a NUL byte is kept as part
// of its line instead of ending the text.
std::vector<std::string> SplitByteLines(std::string_view text);

// The first CR, LF or NUL byte in [from, to), or to when there is none.
// Each byte is looked at once, eight at a time where the machine allows.
const char* FindLineBreak(const char* from, const char* to);

}  // namespace tw
