// A message's text as it goes to a relay, without a copy of it on disk: a
// text of at most kSpoolBlockBytes is written once and held in memory; a
// longer one is measured by writing it into a stream that only counts (its
// size for SIZE, whether it holds bytes over 127 for BODY=8BITMIME, whether
// it ends with a line break) and is written again from the message's parts,
// block by block, each time it is sent. Every writing of a message gives the
// same bytes (the message keeps its Date, Message-ID and boundaries), and a
// sending that gives other bytes than were measured (an attachment changed
// meanwhile) raises before the end of the data is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/Streams.h"
#include "message/Message.h"

namespace tw {

// The longest text held in memory, in bytes: a send worker holds at most one.
constexpr size_t kSpoolBlockBytes = 256 * 1024;

// A write-only stream that counts what is written and keeps its first
// `keep` bytes: its size, whether a byte over 127 was among them, and whether
// it ended with CR LF. Seeks report the size; moving to the start and
// truncating to 0 starts it afresh, as an encoder does before it writes a
// message.
class TMeasureStream : public TStream {
 public:
  explicit TMeasureStream(size_t keep) : keep_(keep) {}

  size_t Read(void* buffer, size_t n) override;
  size_t Write(const void* buffer, size_t n) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  void SetSize(int64_t size) override;
  int64_t Size() override { return size_; }

  // Counts `n` bytes of 7-bit text that does not end with CR LF (base64
  // lines) without being handed them, where none of them would be kept: the
  // text runs past `keep` with them. False, and nothing counted, when they
  // would be kept, or when the stream passes its bytes on.
  virtual bool SkipUnkept(int64_t n);

  // The first `keep` bytes written, or fewer after a SkipUnkept: a start of
  // the text all the same.
  const std::string& Kept() const { return kept_; }
  std::string TakeKept() { return std::move(kept_); }
  bool HighBytes() const { return high_; }
  bool EndsWithLineBreak() const { return last_[0] == '\r' && last_[1] == '\n'; }

 private:
  size_t keep_;
  std::string kept_;
  int64_t size_ = 0;
  bool high_ = false;
  char last_[2] = {0, 0};
  bool rewound_ = false;  // moved back to the start, to be emptied
  bool gap_ = false;      // bytes were skipped: nothing more is kept
};

class TComposedText {
 public:
  // Writes `message` for its RelayOffers (raising what its writing raises:
  // EAttachmentError, EMessageUnfit...).
  static TComposedText Compose(TmsCustomMessage& message);

  int64_t Size() const { return size_; }
  bool HighBytes() const { return high_; }
  bool EndsWithLineBreak() const { return endsWithBreak_; }
  // The text keeps raw 8-bit header fields (it relies on SMTPUTF8).
  bool Utf8Headers() const { return utf8Headers_; }
  // Held in memory rather than written again at each sending.
  bool Held() const { return held_; }
  // Whether a relay with `offers` can take these very bytes: all can, but
  // one without 8BITMIME (or SMTPUTF8) when the text was written for a relay
  // that had it and its bytes rely on it.
  bool Suits(const TRelayOffers& offers) const;

  // Writes the text into `out`: the held bytes, or the message written
  // again. Raises EMessageError when that gives other bytes than were
  // measured.
  void WriteTo(TmsCustomMessage& message, TStream& out) const;

 private:
  TRelayOffers offers_;
  int64_t size_ = 0;
  bool high_ = false;
  bool endsWithBreak_ = false;
  bool utf8Headers_ = false;
  bool held_ = false;
  std::string text_;  // when held
};

}  // namespace tw
