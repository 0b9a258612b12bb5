// The connection a send worker keeps open between its messages: one SMTP
// session at rest after an accepted message, handed to the next message
// whose relay and connection settings are the same (the session's
// ConnectionKey), until it has carried its most messages or has waited its
// idle time. A session that does not fit the next message is said goodbye
// to (QUIT) before that message opens its own.
//
// A cache belongs to one thread (its worker); nothing in it is shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tw {

class TmsSMTP;

class TConnectionCache {
 public:
  using Clock = std::chrono::steady_clock;

  // maxMessages: the most messages one connection carries (below 1: one
  // each, nothing is kept); idle: how long a kept session waits for its
  // next message.
  TConnectionCache(int32_t maxMessages, std::chrono::milliseconds idle);
  ~TConnectionCache();
  TConnectionCache(const TConnectionCache&) = delete;
  TConnectionCache& operator=(const TConnectionCache&) = delete;

  // The kept session for this key when it may carry another message, taken
  // out of the cache; nullptr when there is none. A kept session for
  // another key, or one past its idle time, is said goodbye to.
  std::unique_ptr<TmsSMTP> Take(const std::string& key);
  // Keeps the session when it is ready for more and below the most
  // messages; any other is said goodbye to (and so is a session kept before).
  void Keep(std::unique_ptr<TmsSMTP> session);
  // Whether a session of a message should stay open after it: keeping is on.
  bool Keeping() const { return maxMessages_ > 1; }
  // Says goodbye to the kept session once its idle time is over. Returns the
  // milliseconds until that (0 when nothing is kept).
  int64_t CloseIdle();
  // Says goodbye to the kept session now.
  void CloseAll();
  bool Holding() const { return static_cast<bool>(session_); }

 private:
  int32_t maxMessages_;
  std::chrono::milliseconds idle_;
  std::unique_ptr<TmsSMTP> session_;
  std::string key_;
  Clock::time_point keptAt_{};
};

}  // namespace tw
