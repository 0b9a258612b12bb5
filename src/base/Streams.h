// Byte streams of the class library: the abstract stream, the memory stream
// and the (buffered) file stream. Every descriptor is owned by its stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/UniqueFd.h"

namespace tw {

// The block in which files, pipes and sockets are read and written: few
// system calls per copy, and small enough for a buffer on the stack.
inline constexpr size_t kIoBlockSize = 64 * 1024;

enum class SeekOrigin { Begin, Current, End };

class TStream {
 public:
  virtual ~TStream() = default;
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  // Reads up to n bytes; returns the number read (0 at the end).
  virtual size_t Read(void* buffer, size_t n) = 0;
  // Writes n bytes; returns the number written.
  virtual size_t Write(const void* buffer, size_t n) = 0;
  virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;
  virtual void SetSize(int64_t size) = 0;

  int64_t Position() { return Seek(0, SeekOrigin::Current); }
  void SetPosition(int64_t pos) { Seek(pos, SeekOrigin::Begin); }
  virtual int64_t Size();

  // Exact transfers: raise EReadError "Stream read error" / EWriteError
  // "Stream write error" when fewer bytes move.
  void ReadBuffer(void* buffer, size_t n);
  void WriteBuffer(const void* buffer, size_t n);
  void WriteString(std::string_view s) { WriteBuffer(s.data(), s.size()); }
  // Copies count bytes from source; count 0 copies all of source from its start.
  int64_t CopyFrom(TStream& source, int64_t count);
  // The rest of the stream from the current position.
  std::string ReadRest();
};

class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string data) : data_(std::move(data)) {}

  size_t Read(void* buffer, size_t n) override;
  size_t Write(const void* buffer, size_t n) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  void SetSize(int64_t size) override;
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }

  void Clear();
  void LoadFromFile(const std::string& path);  // EFOpenError on failure
  void SaveToFile(const std::string& path);    // EFCreateError on failure
  void LoadFromStream(TStream& source);        // whole source from its start
  void SaveToStream(TStream& target);
  const std::string& Data() const { return data_; }
  std::string& Data() { return data_; }
  void Reserve(size_t n) { data_.reserve(n); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

enum class FileMode { Create, OpenRead, OpenWrite, OpenReadWrite };

// A file stream with a write buffer, so that line-by-line writers do not pay
// one system call per line. Reads, seeks and size queries flush it first.
class TFileStream : public TStream {
 public:
  // Create makes a new empty file (or truncates); raises EFCreateError
  // "Cannot create file %s" or EFOpenError "Cannot open file %s".
  TFileStream(const std::string& path, FileMode mode);
  ~TFileStream() override;

  size_t Read(void* buffer, size_t n) override;
  size_t Write(const void* buffer, size_t n) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  void SetSize(int64_t size) override;
  int64_t Size() override;

  void Flush();  // raises EWriteError when the buffered bytes cannot be written
  const std::string& FileName() const { return path_; }
  int Handle() const { return fd_.get(); }

 protected:
  void CloseFile();  // flushes (errors ignored) and closes

 private:
  std::string path_;
  UniqueFd fd_;
  std::string wbuf_;
};

}  // namespace tw
