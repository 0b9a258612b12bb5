#include "base/StringList.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/Exception.h"
#include "base/Streams.h"
#include "base/StringUtils.h"

namespace tw {

TStringList::TStringList(std::initializer_list<std::string> lines) { Write().assign(lines); }

TStringList::TStringList(const TStringList& other) noexcept : shared_(other.shared_) {
  if (shared_) shared_->refs.fetch_add(1, std::memory_order_relaxed);
}

TStringList& TStringList::operator=(const TStringList& other) noexcept {
  if (this == &other) return *this;
  if (other.shared_) other.shared_->refs.fetch_add(1, std::memory_order_relaxed);
  Release();
  shared_ = other.shared_;
  return *this;
}

TStringList& TStringList::operator=(TStringList&& other) noexcept {
  if (this != &other) {
    Release();
    shared_ = other.shared_;
    other.shared_ = nullptr;
  }
  return *this;
}

void TStringList::Release() noexcept {
  // The last owner deletes; acq_rel orders every other owner's reads before it.
  if (shared_ && shared_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared_;
  shared_ = nullptr;
}

const std::vector<std::string>& TStringList::Read() const {
  static const std::vector<std::string> kNone;
  return shared_ ? shared_->lines : kNone;
}

std::vector<std::string>& TStringList::Write() {
  if (!shared_) {
    shared_ = new Shared;
  } else if (shared_->refs.load(std::memory_order_acquire) != 1) {
    // Acquire: the other owners' reads of the lines happen before a sole
    // owner changes them in place.
    auto* own = new Shared;
    own->lines = shared_->lines;
    Release();
    shared_ = own;
  }
  return shared_->lines;
}

const std::string& TStringList::Strings(int index) const {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
  return Read()[static_cast<size_t>(index)];
}

std::string& TStringList::Strings(int index) {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
  return Write()[static_cast<size_t>(index)];
}

int TStringList::Add(std::string line) {
  Write().push_back(std::move(line));
  return Count() - 1;
}

void TStringList::Insert(int index, std::string line) {
  if (index < 0 || index > Count()) RaiseListIndexError(index);
  auto& lines = Write();
  lines.insert(lines.begin() + index, std::move(line));
}

void TStringList::Delete(int index) {
  if (index < 0 || index >= Count()) RaiseListIndexError(index);
  auto& lines = Write();
  lines.erase(lines.begin() + index);
}

void TStringList::Clear() {
  if (shared_ && shared_->refs.load(std::memory_order_acquire) == 1)
    shared_->lines.clear();
  else
    Release();
}

void TStringList::AddStrings(const TStringList& other) {
  if (other.Empty()) return;
  // `other` may be this list, whose lines Write() may replace: a second
  // reference keeps them alive (a count, not a copy of the lines).
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
  const TStringList keep = other;
  auto& lines = Write();
  lines.insert(lines.end(), keep.Read().begin(), keep.Read().end());
}

int TStringList::IndexOf(std::string_view line) const {
  const auto& lines = Read();
  for (size_t i = 0; i < lines.size(); ++i)
    if (SameText(lines[i], line)) return static_cast<int>(i);
  return -1;
}

std::string TStringList::Text() const {
  const auto& lines = Read();
  size_t total = 0;
  for (const auto& l : lines) total += l.size() + 2;
  std::string out;
  out.reserve(total);
  for (const auto& l : lines) {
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

// The first CR, LF or NUL in [p, to), and with kHigh also the first byte over
// 127: sixteen bytes at a time where SSE2 is there, else eight.
template <bool kHigh>
const char* FindStop(const char* p, const char* to) {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), zero = _mm_setzero_si128();
  for (; to - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, zero), _mm_cmpeq_epi8(v, cr)), _mm_cmpeq_epi8(v, lf));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if constexpr (kHigh) mask |= static_cast<unsigned>(_mm_movemask_epi8(v));
    if (mask != 0) return p + std::countr_zero(mask);
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    for (; to - p >= 8; p += 8) {
      uint64_t w;
      std::memcpy(&w, p, sizeof w);
      uint64_t hits = ZeroBytes(w) | ZeroBytes(w ^ (kOnes * '\r')) | ZeroBytes(w ^ (kOnes * '\n'));
      if constexpr (kHigh) hits |= w & kHighs;
      if (hits != 0) return p + std::countr_zero(hits) / 8;
    }
  }
  while (p < to && !IsLineBreak(*p) && !(kHigh && static_cast<unsigned char>(*p) > 127)) ++p;
  return p;
}

}  // namespace

const char* FindLineBreak(const char* from, const char* to) { return FindStop<false>(from, to); }

const char* FindLineBreakOrHighByte(const char* from, const char* to) { return FindStop<true>(from, to); }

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

void TByteLineSplitter::Add(std::string_view bytes) {
  walker_.Add(bytes, [this](std::string_view line) { lines_.emplace_back(line); });
}

std::vector<std::string> TByteLineSplitter::Finish() {
  walker_.Finish([this](std::string_view line) { lines_.emplace_back(line); });
  std::vector<std::string> lines;
  lines.swap(lines_);
  return lines;
}

std::vector<std::string> SplitByteLines(std::string_view text) {
  // Room for a line per LF up front: a large body would otherwise move its
  // lines through a dozen ever larger arrays.
  size_t breaks = 0;
  const char* const end = text.data() + text.size();
  for (const char* q = text.data(); q < end && (q = static_cast<const char*>(std::memchr(q, '\n', end - q))); ++q)
    ++breaks;
  TByteLineSplitter split;
  split.Reserve(breaks + 1);
  split.Add(text);
  return split.Finish();
}

void TStringList::SetText(std::string_view text) { Write() = SplitLines(text); }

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
