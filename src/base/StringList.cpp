#include "base/StringList.h"

#include "base/Exception.h"
#include "base/Streams.h"
#include "base/StringUtils.h"

namespace tw {

const std::string& TStringList::Strings(int index) const {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
  return lines_[static_cast<size_t>(index)];
}

std::string& TStringList::Strings(int index) {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
  return lines_[static_cast<size_t>(index)];
}

int TStringList::Add(std::string line) {
  lines_.push_back(std::move(line));
  return Count() - 1;
}

void TStringList::Insert(int index, std::string line) {
  if (index < 0 || index > Count()) RaiseListIndexError(index);
  lines_.insert(lines_.begin() + index, std::move(line));
}

void TStringList::Delete(int index) {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
  lines_.erase(lines_.begin() + index);
}

void TStringList::AddStrings(const TStringList& other) {
  lines_.insert(lines_.end(), other.lines_.begin(), other.lines_.end());
}

int TStringList::IndexOf(std::string_view line) const {
  for (size_t i = 0; i < lines_.size(); ++i)
    if (SameText(lines_[i], line)) return static_cast<int>(i);
  return -1;
}

std::string TStringList::Text() const {
  size_t total = 0;
  for (const auto& l : lines_) total += l.size() + 2;
  std::string out;
  out.reserve(total);
  for (const auto& l : lines_) {
    out += l;
    out += "\r\n";
  }
  return out;
}

std::vector<std::string> SplitLines(std::string_view text) {
  size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  std::vector<std::string> out;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find_first_of("\r\n", p);
    if (e == std::string_view::npos) {
      out.emplace_back(text.substr(p));
      break;
    }
    out.emplace_back(text.substr(p, e - p));
    p = e + 1;
    if (text[e] == '\r' && p < text.size() && text[p] == '\n') ++p;
  }
  return out;
}

void TStringList::SetText(std::string_view text) { lines_ = SplitLines(text); }

void TStringList::LoadFromStream(TStream& stream) { SetText(stream.ReadRest()); }

void TStringList::SaveToStream(TStream& stream) const { stream.WriteString(Text()); }

void TStringList::LoadFromFile(const std::string& path) {
  TFileStream f(path, FileMode::OpenRead);
  LoadFromStream(f);
}

void TStringList::SaveToFile(const std::string& path) const {
  TFileStream f(path, FileMode::Create);
  SaveToStream(f);
  f.Flush();
}

}  // namespace tw
