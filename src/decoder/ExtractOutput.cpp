#include "decoder/ExtractOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/Exception.h"
#include "base/StringUtils.h"
#include "base/UniqueFd.h"
#include "platform/Files.h"

namespace tw {

namespace {

// Extracted bytes are written in blocks of this size.
constexpr size_t kWriteBlock = size_t{256} * 1024;

}  // namespace

std::unique_ptr<TFileStream> NewTempStream() {
  const std::string dir = TempFolder();
  std::string path = dir + "/tarnwick-decode.XXXXXX";
  {
    // Made here only for its unique name; the stream opens it again.
    const UniqueFd made(::mkostemp(path.data(), O_CLOEXEC));
    if (!made) throw EInOutError(errno, "Cannot create a temporary file in " + dir + ": " + std::strerror(errno));
  }
  auto stream = std::make_unique<TFileStream>(path, FileMode::OpenReadWrite);
  // Unnamed from now on: the file goes with the stream, also when killed.
  ::unlink(path.c_str());
  return stream;
}

void TSpool::Write(std::string_view bytes) {
  memory_.append(bytes);
  if (memory_.size() < kMemoryMax) return;
  if (!file_) file_ = NewTempStream();
  file_->WriteBuffer(memory_.data(), memory_.size());
  memory_.clear();
}

void TSpool::Clear() {
  memory_.clear();
  if (file_) {
    file_->SetSize(0);
    file_->SetPosition(0);
  }
}

void TSpool::ReadBack(const std::function<void(std::string_view)>& sink) {
  if (file_) {
    file_->SetPosition(0);
    std::string block(kMemoryMax, '\0');
    for (size_t n; (n = file_->Read(block.data(), block.size())) > 0;) sink(std::string_view(block.data(), n));
  }
  if (!memory_.empty()) sink(memory_);
}

void TSpooledBody::WriteHeld() {
  if (haveLast_) {
    spool_.Write(last_);
    spool_.Write("\n");
  }
  for (; empties_ > 0; --empties_) spool_.Write("\n");
  haveLast_ = false;
}

void TSpooledBody::Add(std::string_view line) {
  ++count_;
  if (line.empty()) {
    ++empties_;
    return;
  }
  WriteHeld();
  last_.assign(line);
  haveLast_ = true;
}

void TSpooledBody::Clear() {
  spool_.Clear();
  count_ = 0;
  haveLast_ = false;
  empties_ = 0;
}

bool TSpooledBody::LastIs(std::string_view text) const {
  if (empties_ > 0) return text.empty();
  // A line before a line taken back is spooled already; the decoder never
  // asks about it.
  return haveLast_ && last_ == text;
}

void TSpooledBody::DeleteLast() {
  if (empties_ > 0)
    --empties_;
  else if (haveLast_)
    haveLast_ = false;
  else
    return;
  --count_;
}

void TSpooledBody::ForEach(const std::function<void(std::string_view)>& sink) {
  WriteHeld();
  // Body lines hold no line feed: each one ends with one in the spool.
  std::string open;
  spool_.ReadBack([&](std::string_view block) {
    for (size_t p = 0; p < block.size();) {
      const size_t e = block.find('\n', p);
      if (e == std::string_view::npos) {
        open.append(block.substr(p));
        return;
      }
      if (open.empty()) {
        sink(block.substr(p, e - p));
      } else {
        open.append(block.substr(p, e - p));
        sink(open);
        open.clear();
      }
      p = e + 1;
    }
  });
}

TExtractOutput::TExtractOutput(const std::string& dir) {
  if (!dir.empty()) folder_ = std::make_unique<TExtractFolder>(dir);
}

TExtractOutput::~TExtractOutput() = default;

TPartBytes& TExtractOutput::BeginAttachment(std::unique_ptr<TmsAttItem> item) {
  current_ = TDecodedPart{};
  current_.fileName = item->FileName();
  current_.shownName = item->ShownFileName();
  current_.contentType = item->ContentType();
  current_.transferEncoding = item->TransferEncoding();
  // Alternatives are never attachments: the first is the alternative body,
  // later ones (a third version of the text) are left out.
  current_.alternative = LowerCase(current_.shownName).starts_with("_alt.");
  buffer_.clear();
  if (folder_ && !current_.alternative && error_.empty()) {
    std::string path;
    fd_ = folder_->Create(SafeFileName(current_.shownName), path);
    if (fd_)
      current_.path = path;
    else
      Fail(path, errno);
  }
  return *this;
}

void TExtractOutput::Write(std::string_view bytes) {
  current_.size += bytes.size();
  if (!fd_) return;
  if (buffer_.empty() && bytes.size() >= kWriteBlock) {
    if (!WriteAll(fd_.get(), bytes)) Fail(current_.path, errno);
    return;
  }
  buffer_.append(bytes);
  if (buffer_.size() >= kWriteBlock) FlushFile();
}

void TExtractOutput::FlushFile() {
  if (fd_ && !WriteAll(fd_.get(), buffer_)) Fail(current_.path, errno);
  buffer_.clear();
}

void TExtractOutput::Fail(const std::string& path, int err) {
  if (error_.empty()) error_ = path + ": " + std::strerror(err);
  // A file not written whole is not reported as extracted.
  if (path == current_.path) current_.path.clear();
  fd_.Reset();
}

void TExtractOutput::EndAttachment() {
  FlushFile();
  if (fd_ && !fd_.Close()) Fail(current_.path, errno);
  fd_.Reset();
  parts_.push_back(std::move(current_));
}

void TExtractOutput::DropAttachment() {
  // A part that could not be decoded leaves no file behind.
  fd_.Reset();
  buffer_.clear();
  if (!current_.path.empty()) ::unlink(current_.path.c_str());
}

}  // namespace tw
