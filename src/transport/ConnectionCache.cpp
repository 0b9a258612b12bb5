/*
 * Holds at most one SMTP session between sends: Keep stores it with its key and time, Take moves
 * it out, and CloseAll ends it with QUIT.
 */
#include "transport/ConnectionCache.h"

#include "transport/SmtpClient.h"

namespace tw {

TConnectionCache::TConnectionCache(int32_t maxMessages, std::chrono::milliseconds idle)
    : maxMessages_(maxMessages), idle_(idle) {}

TConnectionCache::~TConnectionCache() { CloseAll(); }

std::unique_ptr<TmsSMTP> TConnectionCache::Take(const std::string& key) {
  CloseIdle();
  if (!session_) return nullptr;
  if (key_ != key || !session_->ReadyForMore()) {
    CloseAll();
    return nullptr;
  }
  key_.clear();
  return std::move(session_);
}

void TConnectionCache::Keep(std::unique_ptr<TmsSMTP> session) {
  CloseAll();
  if (!session) return;
  // With maxMessages_ 3, a session that has carried 2 is kept; one that has carried 3 quits.
  if (!Keeping() || !session->ReadyForMore() || session->MessagesOnConnection() >= maxMessages_) {
    session->Quit();
    return;
  }
  // The message it carried is gone once its mailer is; nothing of it stays.
  session->MailMessage = nullptr;
  session->TokenSource = nullptr;
  // Read before the move below, which leaves session null.
  key_ = session->ConnectionKey();
  session_ = std::move(session);
  keptAt_ = Clock::now();
}

int64_t TConnectionCache::CloseIdle() {
  if (!session_) return 0;
  // With idle_ 5000 and 1200 ms waited, left is 3800; under 1 ms truncates to 0.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(keptAt_ + idle_ - Clock::now()).count();
  if (left > 0) return left;
  CloseAll();
  return 0;
}

void TConnectionCache::CloseAll() {
  if (session_) session_->Quit();
  session_.reset();
  key_.clear();
}

}  // namespace tw
