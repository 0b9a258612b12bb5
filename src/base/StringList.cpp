#include "base/StringList.h"

#include <bit>
#include <cstdint>
#include <cstring>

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

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// High bit set in every byte of w that is zero; bits above the first such
// byte may be set falsely, the lowest one is always right.
constexpr uint64_t ZeroBytes(uint64_t w) { return (w - kOnes) & ~w & kHighs; }

bool IsLineBreak(char c) { return c == '\r' || c == '\n' || c == '\0'; }

}  // namespace

const char* FindLineBreak(const char* from, const char* to) {
  const char* p = from;
  if constexpr (std::endian::native == std::endian::little) {
    for (; to - p >= 8; p += 8) {
      uint64_t w;
      std::memcpy(&w, p, sizeof w);
      uint64_t hits = ZeroBytes(w) | ZeroBytes(w ^ (kOnes * '\r')) | ZeroBytes(w ^ (kOnes * '\n'));
      if (hits != 0) return p + std::countr_zero(hits) / 8;
    }
  }
  while (p < to && !IsLineBreak(*p)) ++p;
  return p;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* e = FindLineBreak(p, end);
    if (e == end || *e == '\0') {
      // The text ends at its end or at its first NUL byte.
      if (e > p) out.emplace_back(p, e);
      break;
    }
    out.emplace_back(p, e);
    p = e + 1;
    if (*e == '\r' && p < end && *p == '\n') ++p;
  }
  return out;
}

std::vector<std::string> SplitByteLines(std::string_view text) {
  std::vector<std::string> out;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* e = FindLineBreak(p, end);
    while (e != end && *e == '\0') e = FindLineBreak(e + 1, end);
    out.emplace_back(p, e);
    if (e == end) break;
    p = e + 1;
    if (*e == '\r' && p < end && *p == '\n') ++p;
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
