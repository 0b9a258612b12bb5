// The temporary file stream the SMTP client writes the message text into
// before sending it.
#pragma once

#include <cstdint>
#include <string>

#include "base/Streams.h"

namespace tw {

namespace detail {
// Creates the unique temporary file and removes it again when destroyed; the
// file stream below is built on top of it so the file goes after the stream
// has closed it, and also when opening the stream fails.
class TempFileName {
 public:
  TempFileName();
  ~TempFileName();
  TempFileName(const TempFileName&) = delete;
  TempFileName& operator=(const TempFileName&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};
}  // namespace detail

// A read-write file stream over a new file "ms" + six random characters +
// ".tmp" in $TMPDIR or /tmp, created exclusively with mode 0600 and deleted
// when the stream is destroyed (a failure to delete is ignored). Raises
// EFCreateError "Cannot create file %s" with the system's reason when no
// file can be created.
class TTempFileStream : private detail::TempFileName, public TFileStream {
 public:
  TTempFileStream();
  ~TTempFileStream() override;

  // Truncating to the size the file already has is skipped: on ext4 a file
  // truncated to 0 is flushed to disk when closed, which would cost a
  // disk write for every message written into a new, empty stream.
  void SetSize(int64_t size) override;
  size_t Write(const void* buffer, size_t n) override;

  // True when a byte over 127 was written since the file was last emptied
  // (also when a later truncation cut it away), so that choosing BODY=8BITMIME
  // needs no second reading of the text.
  bool HighBytesWritten() const { return highBytes_; }

 private:
  bool highBytes_ = false;
};

}  // namespace tw
