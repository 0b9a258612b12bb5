/*
 * Moves bytes between callers, memory and files. The exact transfers and whole-stream copies rest
 * on the virtual Read, Write and Seek, so they serve both kinds of stream. The file stream gathers
 * small writes in wbuf_, and until they are flushed the descriptor's offset lags behind the
 * logical position by that many bytes. A writer that must learn of a failed write has to call
 * Flush before the stream is destroyed, because closing drops the error.
 */
#include "base/Streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/Exception.h"

namespace tw {

// Finds the size by seeking to the end and then restores the caller's position. Both streams below
// override it with a direct query.
int64_t TStream::Size() {
  int64_t pos = Position();
  int64_t size = Seek(0, SeekOrigin::End);
  Seek(pos, SeekOrigin::Begin);
  return size;
}

void TStream::ReadBuffer(void* buffer, size_t n) {
  char* p = static_cast<char*>(buffer);
  while (n > 0) {
    // Read may return fewer bytes than asked for before the end, so only a count of 0 ends the
    // loop early.
    size_t got = Read(p, n);
    if (got == 0) throw EReadError("Stream read error");
    p += got;
    n -= got;
  }
}

void TStream::WriteBuffer(const void* buffer, size_t n) {
  // Write is called once and not repeated: an override must take all n bytes, and a smaller count
  // means failure.
  if (n && Write(buffer, n) != n) throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  // The extra byte keeps the buffer from being empty when the source is. A count of 300000 takes
  // two passes, of 262145 and 37855 bytes.
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(count, int64_t{256} * 1024)) + 1);
  int64_t left = count;
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    source.ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    left -= static_cast<int64_t>(n);
  }
  return count;
}

std::string TStream::ReadRest() {
  std::string out;
  char buf[kIoBlockSize];
  for (;;) {
    size_t n = Read(buf, sizeof buf);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// ---- TMemoryStream ----

size_t TMemoryStream::Read(void* buffer, size_t n) {
  // Seek may leave pos_ past the end; the test also keeps the subtraction below from wrapping
  // around.
  if (pos_ >= data_.size()) return 0;
  n = std::min(n, data_.size() - pos_);
  std::memcpy(buffer, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

size_t TMemoryStream::Write(const void* buffer, size_t n) {
  if (n == 0) return 0;
  if (pos_ == data_.size()) {
    data_.append(static_cast<const char*>(buffer), n);
  } else {
    // Overwrites from pos_ on and grows the data only for what sticks out. After a seek past the
    // end, resize fills the gap with zero bytes.
    if (pos_ + n > data_.size()) data_.resize(pos_ + n);
    std::memcpy(data_.data() + pos_, buffer, n);
  }
  pos_ += n;
  return n;
}

int64_t TMemoryStream::Seek(int64_t offset, SeekOrigin origin) {
  int64_t base = origin == SeekOrigin::Begin     ? 0
                 : origin == SeekOrigin::Current ? static_cast<int64_t>(pos_)
                                                 : static_cast<int64_t>(data_.size());
  int64_t target = base + offset;
  if (target < 0) target = 0;
  pos_ = static_cast<size_t>(target);
  return target;
}

void TMemoryStream::SetSize(int64_t size) {
  data_.resize(static_cast<size_t>(size));
  if (pos_ > data_.size()) pos_ = data_.size();
}

void TMemoryStream::Clear() {
  data_.clear();
  pos_ = 0;
}

void TMemoryStream::LoadFromFile(const std::string& path) {
  TFileStream f(path, FileMode::OpenRead);
  LoadFromStream(f);
}

void TMemoryStream::SaveToFile(const std::string& path) {
  TFileStream f(path, FileMode::Create);
  SaveToStream(f);
  // Flushing here lets a write error reach the caller; the destructor would swallow it.
  f.Flush();
}

void TMemoryStream::LoadFromStream(TStream& source) {
  source.SetPosition(0);
  int64_t size = source.Size();
  // The old content is replaced before the read, so it is already lost if ReadBuffer raises.
  data_.resize(static_cast<size_t>(size));
  if (size > 0) source.ReadBuffer(data_.data(), data_.size());
  pos_ = 0;
}

// Writes all the data whatever pos_ is, and leaves pos_ alone.
void TMemoryStream::SaveToStream(TStream& target) { target.WriteBuffer(data_.data(), data_.size()); }

// ---- TFileStream ----

TFileStream::TFileStream(const std::string& path, FileMode mode) : path_(path) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case FileMode::Create: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case FileMode::OpenRead: flags |= O_RDONLY; break;
    // Unlike Create, this neither makes a missing file nor truncates an existing one; writing
    // starts over the old bytes at offset 0.
    case FileMode::OpenWrite: flags |= O_WRONLY; break;
    case FileMode::OpenReadWrite: flags |= O_RDWR; break;
  }
  fd_.Reset(::open(path.c_str(), flags, 0666));
  if (!fd_) {
    // The reason is taken first, since later calls may change errno.
    std::string reason = std::strerror(errno);
    if (mode == FileMode::Create) throw EFCreateError("Cannot create file " + path + ": " + reason);
    throw EFOpenError("Cannot open file " + path + ": " + reason);
  }
  if (mode != FileMode::OpenRead) wbuf_.reserve(kIoBlockSize);
}

TFileStream::~TFileStream() { CloseFile(); }

void TFileStream::CloseFile() {
  if (!fd_) return;
  try {
    Flush();
  } catch (const Exception&) {
    // The stream is going away; callers that care flush first themselves.
  }
  fd_.Reset();
}

void TFileStream::Flush() {
  size_t done = 0;
  while (done < wbuf_.size()) {
    ssize_t n = ::write(fd_.get(), wbuf_.data() + done, wbuf_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Drops the bytes already written, so that a later Flush goes on after them instead of
      // writing them twice.
      wbuf_.erase(0, done);
      throw EWriteError("Stream write error");
    }
    done += static_cast<size_t>(n);
  }
  wbuf_.clear();
}

size_t TFileStream::Read(void* buffer, size_t n) {
  Flush();
  for (;;) {
    ssize_t got = ::read(fd_.get(), buffer, n);
    if (got < 0 && errno == EINTR) continue;
    return got < 0 ? 0 : static_cast<size_t>(got);
  }
}

size_t TFileStream::Write(const void* buffer, size_t n) {
  // Older buffered bytes must reach the file before the new ones, or the order would break. With
  // 65000 bytes held, 1000 more exceed the 65536 limit: the buffer is flushed and the 1000 start a
  // new one.
  if (wbuf_.size() + n > kIoBlockSize) {
    try {
      Flush();
    } catch (const EWriteError&) {
      // Turns the exception into a short count, which WriteBuffer reports as EWriteError.
      return 0;
    }
    // A block this large gains nothing from the buffer and goes straight to the file.
    if (n >= kIoBlockSize) {
      const char* p = static_cast<const char*>(buffer);
      size_t done = 0;
      while (done < n) {
        ssize_t w = ::write(fd_.get(), p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
      }
      return done;
    }
  }
  wbuf_.append(static_cast<const char*>(buffer), n);
  return n;
}

int64_t TFileStream::Seek(int64_t offset, SeekOrigin origin) {
  // Asking for the position does not flush, so a writer may call Position often and keep its
  // buffering. With the descriptor at 65536 and 100 bytes held, the answer is 65636.
  if (origin == SeekOrigin::Current && offset == 0 && !wbuf_.empty()) {
    off_t cur = ::lseek(fd_.get(), 0, SEEK_CUR);
    return cur < 0 ? -1 : static_cast<int64_t>(cur) + static_cast<int64_t>(wbuf_.size());
  }
  // The held bytes belong at the old offset, and a seek from the end has to count them.
  Flush();
  int whence = origin == SeekOrigin::Begin ? SEEK_SET : origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(fd_.get(), static_cast<off_t>(offset), whence);
  return static_cast<int64_t>(r);
}

void TFileStream::SetSize(int64_t size) {
  Flush();
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) throw EWriteError("Stream write error");
}

int64_t TFileStream::Size() {
  // fstat sees only what has been written, so the held bytes go out first.
  Flush();
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace tw
