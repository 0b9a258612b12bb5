/*
 * Holds the addresses and attachments of a message in lists that own their items, reads attachment
 * bytes from memory or from a file, and searches, splits and deletes raw header lines. An
 * attachment added by path keeps only the path and an opener. Its bytes flow later, when a
 * TAttachmentReader built on the item opens the file and hands them out in blocks. The header
 * routines keep no state: they work on the string list passed in, where one header may span
 * several entries.
 */
#include "message/MessageParts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/StringUtils.h"
#include "message/Addresses.h"
#include "message/ContentTypes.h"
#include "message/TransferEncodings.h"

namespace tw {

namespace {

[[noreturn]] void RaiseIndexError(int index) { throw EListError(Format("List index out of bounds (%d)", index)); }

}  // namespace

// ---- TmsMailAddress ----

TmsMailAddress::TmsMailAddress(std::string_view address, std::string_view name)
    : name_(CutShort(name)), address_(CutShort(address)) {}

void TmsMailAddress::SetName(std::string_view name) { name_ = CutShort(name); }
void TmsMailAddress::SetAddress(std::string_view address) { address_ = CutShort(address); }

void TmsMailAddress::Assign(const TmsMailAddress& source) {
  name_ = source.name_;
  address_ = source.address_;
}

void TmsMailAddress::Clear() {
  name_.clear();
  address_.clear();
}

// ---- TmsAddressList ----

TmsMailAddress& TmsAddressList::Items(int index) const {
  if (index < 0 || index >= Count()) RaiseIndexError(index);
  return *items_[static_cast<size_t>(index)];
}

TmsMailAddress& TmsAddressList::Add(std::string_view address, std::string_view name) {
  items_.push_back(std::make_unique<TmsMailAddress>(address, name));
  return *items_.back();
}

int TmsAddressList::AddItem(std::unique_ptr<TmsMailAddress> item) {
  items_.push_back(std::move(item));
  return Count() - 1;
}

void TmsAddressList::Assign(const TmsAddressList& source) {
  // Clear would empty the source too if both were the same list, leaving nothing to copy.
  if (&source == this) return;
  Clear();
  for (const auto& item : source.items_) {
    auto copy = std::make_unique<TmsMailAddress>();
    copy->Assign(*item);
    items_.push_back(std::move(copy));
  }
}

// ---- TmsAttItem ----

const char* TransferEncodingWord(uint8_t encoding) {
  switch (encoding) {
    case kTransfer7Bit: return "7bit";
    case kTransferQuotedPrintable: return "Quoted-Printable";
    case kTransfer8Bit: return "8bit";
    default: return "Base64";  // base64 carries any byte unchanged
  }
}

void TmsAttItem::SetFileName(std::string_view path) {
  fileName_ = CutShort(path);
  // An empty path leaves the content type and transfer encoding as they were.
  if (fileName_.empty()) return;
  contentType_ = CutShort(ContentTypeFromFile(fileName_));
  std::string upper = UpperCase(contentType_);
  // The choice is a starting point made from the type alone. MIME does not allow base64 or
  // quoted-printable for message/rfc822, so it starts as 7bit; the encoder's CodingOf reads the
  // bytes and picks another coding when 7-bit lines cannot carry them.
  if (upper == "TEXT/PLAIN" || upper == "TEXT/RTF" || upper == "TEXT/HTML")
    transferEncoding_ = kTransferQuotedPrintable;
  else if (upper == "MESSAGE/RFC822")
    transferEncoding_ = kTransfer7Bit;
  else
    transferEncoding_ = kTransferBase64;
}

std::string TmsAttItem::ShownFileName() const { return ExtractFileName(fileName_); }

void TmsAttItem::SetContentType(std::string_view type) { contentType_ = CutShort(type); }

void TmsAttItem::Assign(const TmsAttItem& source) {
  if (&source == this) return;
  data_.Clear();
  data_.Data() = source.data_.Data();
  // For a file attachment only the path and the opener are copied, so the copy reads the same
  // file, through the same checks, when it is written.
  sourceFile_ = source.sourceFile_;
  opener_ = source.opener_;
  contentType_ = source.contentType_;
  transferEncoding_ = source.transferEncoding_;
  fileName_ = source.fileName_;
}

UniqueFd OpenAttachmentFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw EAttachmentError("Cannot open file " + path + ": " + std::strerror(errno));
  return fd;
}

UniqueFd TmsAttItem::OpenSource() const { return opener_ ? opener_(sourceFile_) : OpenAttachmentFile(sourceFile_); }

// The item is kept by reference and must outlive the reader. An unset fd_ is what tells the other
// methods to use the item's Data.
TAttachmentReader::TAttachmentReader(const TmsAttItem& item) : item_(item) {
  if (!item_.SourceFile().empty()) fd_ = item_.OpenSource();
}

size_t TAttachmentReader::Read(char* buffer, size_t n) {
  if (!fd_) {
    const std::string& data = item_.Data().Data();
    // The inner min keeps the unsigned subtraction from wrapping if Data has shrunk below
    // memoryPos_. With 10 bytes, memoryPos_ 8 and n 4, k is 2, and the next call returns 0.
    const size_t k = std::min(n, data.size() - std::min(memoryPos_, data.size()));
    std::copy_n(data.data() + memoryPos_, k, buffer);
    memoryPos_ += k;
    return k;
  }
  for (;;) {
    const ssize_t k = ::read(fd_.get(), buffer, n);
    // A read may give fewer than n bytes before the end, so only 0 means the end; callers that
    // need full blocks call again, as FillBlock does.
    if (k >= 0) return static_cast<size_t>(k);
    if (errno == EINTR) continue;
    throw EAttachmentError("Cannot read file " + item_.SourceFile() + ": " + std::strerror(errno));
  }
}

std::optional<int64_t> TAttachmentReader::Length() const {
  if (!fd_) return static_cast<int64_t>(item_.Data().Data().size());
  struct stat st {};
  // For a pipe or device st_size does not tell how much can be read, so the length counts as
  // unknown.
  if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

void TAttachmentReader::Rewind() {
  memoryPos_ = 0;
  // A source that cannot seek, such as a pipe, raises here.
  if (fd_ && ::lseek(fd_.get(), 0, SEEK_SET) < 0)
    throw EAttachmentError("Cannot read file " + item_.SourceFile() + ": " + std::strerror(errno));
}

// ---- TmsAttList ----

TmsAttItem& TmsAttList::Items(int index) const {
  if (index < 0 || index >= Count()) RaiseIndexError(index);
  return *items_[static_cast<size_t>(index)];
}

int TmsAttList::AddItem(std::unique_ptr<TmsAttItem> item) {
  items_.push_back(std::move(item));
  return Count() - 1;
}

TmsAttItem& TmsAttList::AddFile(std::string_view path) {
  auto item = std::make_unique<TmsAttItem>();
  item->SetFileName(path);
  // The full path is kept here, while SetFileName cuts its copy to 255 characters, so a longer
  // path still opens.
  item->SetSourceFile(std::string(path));
  item->SetOpener(opener_);
  // Opened before the item joins the list, so a failure leaves the list unchanged. The returned
  // descriptor is closed at once.
  item->OpenSource();
  items_.push_back(std::move(item));
  return *items_.back();
}

// Each copied item keeps its own opener; this list's opener, used by later AddFile calls, is not
// replaced.
void TmsAttList::Assign(const TmsAttList& source) {
  if (&source == this) return;
  Clear();
  for (const auto& item : source.items_) {
    auto copy = std::make_unique<TmsAttItem>();
    copy->Assign(*item);
    items_.push_back(std::move(copy));
  }
}

void TmsAttList::TakeItems(TmsAttList& source) {
  if (&source == this) return;
  for (auto& item : source.items_) items_.push_back(std::move(item));
  // The moves leave null pointers behind, which must not stay in the source list.
  source.items_.clear();
}

// ---- header lines ----

namespace {

bool IsContinuation(const std::string& line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

std::string WithColon(std::string_view name) {
  std::string key(name);
  // The colon makes the whole name match: "To:" does not find a line starting with "Topic:".
  if (key.empty() || key.back() != ':') key += ':';
  return key;
}

// The line's text after its first colon and the one character that follows
// it (normally the separating blank).
std::string AfterColon(const std::string& line, size_t colon) {
  // For the line "To:" the colon is at 2 and the size is 3, so 4 <= 3 fails and the result is
  // empty; substr beyond the end would throw.
  return colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
}

// Index of the first line that begins with `key` (ASCII case ignored), or -1.
int FindHeader(const TStringList& headers, std::string_view key) {
  for (int i = 0; i < headers.Count(); ++i)
    if (StartsText(key, headers[i])) return i;
  return -1;
}

void DeleteWithContinuations(TStringList& headers, int index) {
  // Deleting moves the following line to the same index, so index is not advanced.
  headers.Delete(index);
  while (index < headers.Count() && IsContinuation(headers[index])) headers.Delete(index);
}

// Adds the comma-separated entries of `value` to `result`. With
// `protectQuotes`, commas between double quotes do not separate.
void SplitAddresses(std::string_view value, bool protectQuotes, TStringList& result) {
  size_t start = 0;
  bool quoted = false;
  // Commas are looked for before encoded words are decoded, so a comma that appears only by
  // decoding does not split an entry. The quote state starts anew with each call.
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (protectQuotes && c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      result.Add(DecodeHeaderWords(CutShort(Trim(value.substr(start, i - start)))));
      start = i + 1;
    }
  }
  // Text after the last comma is the final entry; "a,b," gives two entries, since start then
  // equals the size.
  if (start < value.size()) result.Add(Trim(DecodeHeaderWords(CutShort(Trim(value.substr(start))))));
}

}  // namespace

std::string GetHeaderValue(const TStringList& headers, std::string_view name) {
  if (headers.Empty()) return {};
  std::string key = WithColon(name);
  int i = FindHeader(headers, key);
  if (i < 0) return {};
  const std::string& line = headers[i];
  std::string value = Trim(AfterColon(line, line.find(':')));
  for (++i; i < headers.Count() && IsContinuation(headers[i]); ++i) {
    value += ' ';
    value += Trim(headers[i]);
  }
  std::string_view bare = std::string_view(key).substr(0, key.size() - 1);
  // Returned before the cut to 255 characters, which could take the boundary parameter off a long
  // Content-Type.
  if (SameText(bare, "Content-Type") || SameText(bare, "X-UIDL")) return value;
  return DecodeHeaderWords(CutShort(value));
}

// `result` must be a different list from `headers`, as it is cleared first. `name` is matched as
// given, with no colon added, so a caller who wants exactly one header name includes the colon.
void GetHeaderAddresses(const TStringList& headers, std::string_view name, TStringList& result) {
  result.Clear();
  int n = headers.Count();
  int i = 0;
  while (i < n) {
    const std::string& line = headers[i];
    if (!StartsText(name, line)) {
      ++i;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) return;
    SplitAddresses(AfterColon(line, colon), true, result);
    // Lines without a colon continue the same header.
    for (++i; i < n && headers[i].find(':') == std::string::npos; ++i) SplitAddresses(headers[i], false, result);
  }
}

void DeleteHeader(TStringList& headers, std::string_view name) {
  if (headers.Empty()) return;
  int i = FindHeader(headers, WithColon(name));
  // Only the first match goes, so calling again removes the next header of that name; the
  // encoder's DeleteOwnHeaders guards against this when a message is written twice.
  if (i >= 0) DeleteWithContinuations(headers, i);
}

void DeleteXHeaders(TStringList& headers) {
  // Each pass searches from the top and removes at least one line, so the loop ends once no line
  // starts with "X-".
  for (int i; (i = FindHeader(headers, "X-")) >= 0;) DeleteWithContinuations(headers, i);
}

}  // namespace tw
