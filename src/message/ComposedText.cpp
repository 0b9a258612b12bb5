#include "message/ComposedText.h"

#include <algorithm>
#include <cstring>

#include "base/Exception.h"

namespace tw {

namespace {

bool AnyHighByte(const unsigned char* p, size_t n) {
  // Eight bytes at a time, OR-ed together: one test of the top bits at the end.
  uint64_t bits = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    bits |= w;
  }
  for (; i < n; ++i) bits |= p[i];
  return (bits & 0x8080808080808080ull) != 0;
}

// Passes every byte on to `out`, measuring it on the way.
class TCheckedStream : public TMeasureStream {
 public:
  explicit TCheckedStream(TStream& out) : TMeasureStream(0), out_(out) {}
  size_t Write(const void* buffer, size_t n) override {
    out_.WriteBuffer(buffer, n);
    return TMeasureStream::Write(buffer, n);
  }
  bool SkipUnkept(int64_t) override { return false; }

 private:
  TStream& out_;
};

}  // namespace

size_t TMeasureStream::Read(void*, size_t) { throw EReadError("Stream read error: the stream is write-only"); }

size_t TMeasureStream::Write(const void* buffer, size_t n) {
  if (rewound_) throw EWriteError("Stream write error: the stream can only be emptied, not overwritten");
  if (n == 0) return 0;
  const auto* p = static_cast<const unsigned char*>(buffer);
  if (!high_) high_ = AnyHighByte(p, n);
  if (!gap_ && kept_.size() < keep_) kept_.append(reinterpret_cast<const char*>(p), std::min(n, keep_ - kept_.size()));
  if (n >= 2) {
    last_[0] = static_cast<char>(p[n - 2]);
    last_[1] = static_cast<char>(p[n - 1]);
  } else {
    last_[0] = last_[1];
    last_[1] = static_cast<char>(p[0]);
  }
  size_ += static_cast<int64_t>(n);
  return n;
}

bool TMeasureStream::SkipUnkept(int64_t n) {
  if (rewound_ || n <= 0 || size_ + n <= static_cast<int64_t>(keep_)) return false;
  size_ += n;
  gap_ = true;
  // Base64 ends with a letter, a digit or "=": anything but CR LF.
  last_[0] = last_[1] = '=';
  return true;
}

int64_t TMeasureStream::Seek(int64_t offset, SeekOrigin origin) {
  // Only where the writing stands can be asked for (or "moved to").
  const int64_t at = origin == SeekOrigin::Begin ? offset : size_ + offset;
  if (at == size_) return size_;
  // Back to the start only to empty it (an encoder starting its message).
  if (at != 0) throw EWriteError("Stream write error: the stream cannot seek");
  rewound_ = true;
  return 0;
}

void TMeasureStream::SetSize(int64_t size) {
  if (size == size_) {
    rewound_ = false;
    return;
  }
  if (size != 0) throw EWriteError("Stream write error: the stream cannot be cut");
  rewound_ = false;
  kept_.clear();
  size_ = 0;
  high_ = false;
  gap_ = false;
  last_[0] = last_[1] = 0;
}

TComposedText TComposedText::Compose(TmsCustomMessage& message) {
  TComposedText text;
  text.offers_ = message.RelayOffers();
  TMeasureStream measure(kSpoolBlockBytes);
  message.SaveToStream(measure);
  text.size_ = measure.Size();
  text.high_ = measure.HighBytes();
  text.endsWithBreak_ = measure.EndsWithLineBreak();
  text.utf8Headers_ = message.Utf8Headers();
  text.held_ = measure.Size() <= static_cast<int64_t>(kSpoolBlockBytes);
  if (text.held_) text.text_ = measure.TakeKept();
  return text;
}

bool TComposedText::Suits(const TRelayOffers& offers) const {
  if (offers_.eightBitMime && !offers.eightBitMime && high_) return false;
  if (offers_.smtpUtf8 && !offers.smtpUtf8 && utf8Headers_) return false;
  return true;
}

void TComposedText::WriteTo(TmsCustomMessage& message, TStream& out) const {
  if (held_) {
    out.WriteString(text_);
    return;
  }
  // Written for the offers it was measured for, whatever they are now.
  const TRelayOffers now = message.RelayOffers();
  message.SetRelayOffers(offers_);
  TCheckedStream checked(out);
  try {
    message.SaveToStream(checked);
  } catch (...) {
    message.SetRelayOffers(now);
    throw;
  }
  message.SetRelayOffers(now);
  if (checked.Size() != size_ || checked.HighBytes() != high_ || checked.EndsWithLineBreak() != endsWithBreak_)
    throw EMessageError("The message changed while it was sent: it now makes " + std::to_string(checked.Size()) +
                        " bytes where " + std::to_string(size_) +
                        " were announced (an attachment or the body file was changed meanwhile)");
}

}  // namespace tw
