// The small value classes a mail message is built from: addresses and
// address lists, attachments and attachment lists, the list of extra header
// lines, and the routines that look up, split and delete headers by name in
// any list of raw header lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"
#include "base/Streams.h"
#include "base/StringList.h"
#include "base/UniqueFd.h"

namespace tw {

// One display name and one mailbox address, each at most 255 characters.
class TmsMailAddress {
 public:
  TmsMailAddress() = default;
  TmsMailAddress(std::string_view address, std::string_view name);

  const std::string& Name() const { return name_; }
  void SetName(std::string_view name);
  const std::string& Address() const { return address_; }
  void SetAddress(std::string_view address);

  void Assign(const TmsMailAddress& source);
  void Clear();

 private:
  std::string name_;
  std::string address_;
};

// Ordered list that owns its items; duplicates allowed.
class TmsAddressList {
 public:
  TmsAddressList() = default;
  TmsAddressList(const TmsAddressList&) = delete;
  TmsAddressList& operator=(const TmsAddressList&) = delete;

  int Count() const { return static_cast<int>(items_.size()); }
  // Raises EListError "List index out of bounds (%d)".
  TmsMailAddress& Items(int index) const;
  // Address first, name second; both cut to 255 characters.
  TmsMailAddress& Add(std::string_view address, std::string_view name);
  // The list takes the item over; returns its index.
  int AddItem(std::unique_ptr<TmsMailAddress> item);
  void Clear() { items_.clear(); }
  // Replaces the content by copies of the source's items.
  void Assign(const TmsAddressList& source);

 private:
  std::vector<std::unique_ptr<TmsMailAddress>> items_;
};

// How an attachment's bytes are written, and the word after
// "Content-Transfer-Encoding: " for each.
enum : uint8_t {
  kTransfer7Bit = 0,             // "7bit"
  kTransferBase64 = 1,           // "Base64"
  kTransferQuotedPrintable = 2,  // "Quoted-Printable"
  kTransfer8Bit = 3,             // "8bit": an attached message with 8-bit bytes, for a relay with 8BITMIME
};
const char* TransferEncodingWord(uint8_t encoding);

// An attachment file cannot be opened or read while the message is built
// or written; the text names the file and the system's reason.
TW_DECLARE_EXCEPTION(EAttachmentError, EFOpenError);

// Opens an attachment file for reading; raises EAttachmentError "Cannot open
// file PATH: REASON". Attachment files are opened here unless their list
// has an opener of its own.
UniqueFd OpenAttachmentFile(const std::string& path);

// How attachment files are opened: by default OpenAttachmentFile; a service
// reading for a producer sets one that checks the producer's rights on the
// opened file. The opener raises when the file may not be read.
using AttachmentOpener = std::function<UniqueFd(const std::string& path)>;

// One attachment: where it came from, its MIME type, its transfer encoding
// and its bytes: held in memory (Data), or read from its source file while
// the message is written, in blocks, never whole.
class TmsAttItem {
 public:
  TmsAttItem() = default;
  TmsAttItem(const TmsAttItem&) = delete;
  TmsAttItem& operator=(const TmsAttItem&) = delete;

  TMemoryStream& Data() { return data_; }
  const TMemoryStream& Data() const { return data_; }
  // The file the bytes come from instead of Data; empty for in-memory bytes.
  const std::string& SourceFile() const { return sourceFile_; }
  void SetSourceFile(std::string path) { sourceFile_ = std::move(path); }
  // Opens the source file (OpenAttachmentFile when none is set).
  const AttachmentOpener& Opener() const { return opener_; }
  void SetOpener(AttachmentOpener opener) { opener_ = std::move(opener); }
  UniqueFd OpenSource() const;

  const std::string& FileName() const { return fileName_; }
  // Stores the path (cut to 255 characters); a non-empty path also derives
  // ContentType and TransferEncoding from the path's extension.
  void SetFileName(std::string_view path);
  // The name shown in the message: the part after the last "/" or "\".
  std::string ShownFileName() const;

  const std::string& ContentType() const { return contentType_; }
  void SetContentType(std::string_view type);
  uint8_t TransferEncoding() const { return transferEncoding_; }
  void SetTransferEncoding(uint8_t encoding) { transferEncoding_ = encoding; }

  // Copies the bytes (or the source file's name), then type, encoding and
  // file name as stored; nothing is derived.
  void Assign(const TmsAttItem& source);

 private:
  TMemoryStream data_;
  std::string sourceFile_;
  AttachmentOpener opener_;
  std::string fileName_;
  std::string contentType_;
  uint8_t transferEncoding_ = kTransfer7Bit;
};

// Ordered list that owns its attachments.
class TmsAttList {
 public:
  TmsAttList() = default;
  TmsAttList(const TmsAttList&) = delete;
  TmsAttList& operator=(const TmsAttList&) = delete;

  int Count() const { return static_cast<int>(items_.size()); }
  // Raises EListError "List index out of bounds (%d)".
  TmsAttItem& Items(int index) const;
  int AddItem(std::unique_ptr<TmsAttItem> item);
  // Adds the file at `path` as the item's source file, with the list's
  // opener: it is opened once to check that it can be read, and read only
  // when the message is written. Raises EAttachmentError naming the file
  // (or what the opener raises); the list is then unchanged.
  TmsAttItem& AddFile(std::string_view path);
  using FileOpener = AttachmentOpener;
  void SetOpener(FileOpener opener) { opener_ = std::move(opener); }
  const FileOpener& Opener() const { return opener_; }
  void Clear() { items_.clear(); }
  void Assign(const TmsAttList& source);
  // Moves every item of `source` to the end of this list.
  void TakeItems(TmsAttList& source);

 private:
  std::vector<std::unique_ptr<TmsAttItem>> items_;
  FileOpener opener_;
};

// Reads an attachment's bytes from their start in blocks: from its source
// file or from its Data. Raises EAttachmentError naming the file when the
// file cannot be opened or read.
class TAttachmentReader {
 public:
  explicit TAttachmentReader(const TmsAttItem& item);
  // Up to n bytes; 0 at the end.
  size_t Read(char* buffer, size_t n);
  // How many bytes there are, when known beforehand (in-memory bytes, or a
  // regular file's size).
  std::optional<int64_t> Length() const;
  // Back to the first byte.
  void Rewind();

 private:
  const TmsAttItem& item_;
  UniqueFd fd_;
  size_t memoryPos_ = 0;
};

// The extra header lines of a message, one text line per entry; continuation
// entries begin with a blank or a tab.
using TmsHeaders = TStringList;

// The value of the first header called `name` (compared without regard to
// ASCII case, the colon included), continuation lines joined by single
// blanks, cut to 255 characters and with encoded words decoded. Content-Type
// and X-UIDL values come back whole and undecoded. Empty when absent.
std::string GetHeaderValue(const TStringList& headers, std::string_view name);
// Fills `result` with the comma-separated entries of every line that starts
// with `name`, and of the colon-less lines that follow each; commas inside
// double quotes of a header's first line do not separate.
void GetHeaderAddresses(const TStringList& headers, std::string_view name, TStringList& result);
// Deletes the first header called `name` with its continuation lines.
void DeleteHeader(TStringList& headers, std::string_view name);
// Deletes every header whose name begins with "X-", with continuation lines.
void DeleteXHeaders(TStringList& headers);

}  // namespace tw
