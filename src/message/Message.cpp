/*
 * Holds what mail messages and news articles have in common and what each adds, and leaves the
 * conversion to and from text to others. SaveToStream hands the message to an encoder,
 * LoadFromStream to a reader function that SetMessageReaders must have registered before.
 * ComposedText keeps the result of one writing for as long as it suits the relay's offers. The
 * derived Validate, Clear and Assign call the base version for the shared part.
 */
#include "message/Message.h"

#include <memory>

#include "base/StringUtils.h"
#include "message/Addresses.h"
#include "message/ComposedText.h"
#include "message/MimeEncoder.h"

namespace tw {

namespace {

// Set once by the decoder library's static initialiser, before main runs
// and before any thread could read it.
MessageReader messageReader = nullptr;
MessageReader articleReader = nullptr;

// Both LoadFromStream methods come through here with the reader for their kind. Without a
// registered reader this raises before the target or the stream is touched.
void Read(MessageReader reader, TmsCustomMessage& target, TStream& stream) {
  if (!reader) throw EMessageError("Reading a message text needs the MIME decoder, which this program does not hold");
  reader(target, stream);
}

// Lower case, because DeriveContentType compares the name with lower-case literals.
std::string LowerShownName(const TmsAttItem& item) { return LowerCase(item.ShownFileName()); }

// Appends one parsed address per entry of the named header.
void ReadAddresses(const TStringList& lines, std::string_view name, TmsAddressList& list) {
  TStringList entries;
  GetHeaderAddresses(lines, name, entries);
  for (const std::string& entry : entries) {
    auto address = std::make_unique<TmsMailAddress>();
    ParseAddress(entry, *address);
    list.AddItem(std::move(address));
  }
}

}  // namespace

// ---- TmsCustomMessage ----

TmsCustomMessage::TmsCustomMessage() = default;
TmsCustomMessage::~TmsCustomMessage() = default;

// Kept whole: the encoder folds a long subject rather than cutting it.
void TmsCustomMessage::SetSubject(std::string_view subject) { subject_ = subject; }

void TmsCustomMessage::SetHeaders(const TStringList& lines) {
  headers_.Assign(lines);
  ForgetOwnHeaderDeletion();
}

void TmsCustomMessage::SetAttachments(TmsAttList& list) {
  // Given its own list, the message must not clear it first, or the items would be gone before
  // they could be taken. Only the content type is then set again.
  if (&list != &attachments_) {
    attachments_.Clear();
    attachments_.TakeItems(list);
  }
  contentType_ = attachments_.Count() > 0 ? "multipart/mixed" : "text/plain";
}

std::string TmsCustomMessage::ContentType() {
  if (!determineContentType_) return contentType_;
  contentType_ = DeriveContentType();
  return contentType_;
}

// A body source, once set, stands in for body_: here and in ForEachBodyLine the stored lines are
// not looked at while it is there.
bool TmsCustomMessage::BodyEmpty() const { return bodySource_ ? bodySource_->Empty() : body_.Empty(); }

void TmsCustomMessage::ForEachBodyLine(const std::function<void(std::string_view line)>& take) const {
  if (bodySource_) {
    bodySource_->ForEachLine(take);
    return;
  }
  for (const std::string& line : body_) take(line);
}

// The kept text is checked against the relay's offers only, not against later changes to the
// message; ForgetComposedText drops it so that the next call writes it again. The old text is
// released before Compose runs, so a writing that raises leaves none behind, and two held texts
// are not in memory at once.
const TComposedText& TmsCustomMessage::ComposedText() {
  if (!composed_ || !composed_->Suits(relayOffers_)) {
    composed_.reset();
    composed_ = std::make_unique<TComposedText>(TComposedText::Compose(*this));
  }
  return *composed_;
}

void TmsCustomMessage::ForgetComposedText() { composed_.reset(); }

// The order of the tests decides. Attachments whose names all start with "_alt." give
// multipart/alternative, even a single one and even beside a body. A lone "_htmbody.htm" gives
// text/html without a body, but multipart/mixed with one. A type stored earlier counts only in the
// last case, a body without attachments.
std::string TmsCustomMessage::DeriveContentType() {
  if (encoding_ == meUU) return {};
  const int count = attachments_.Count();
  const bool noBody = BodyEmpty();
  if (count > 0) {
    bool allAlt = true;
    for (int i = 0; i < count && allAlt; ++i) allAlt = LowerShownName(attachments_.Items(i)).starts_with("_alt.");
    if (allAlt) return "multipart/alternative";
  }
  if (count == 1 && noBody) {
    std::string name = LowerShownName(attachments_.Items(0));
    if (name == "_rtfbody.rtf") return "text/rtf";
    if (name == "_htmbody.htm") return "text/html";
  }
  if (noBody) {
    if (count == 1) return attachments_.Items(0).ContentType();
    return count >= 2 ? "multipart/mixed" : "text/plain";
  }
  if (count > 0) return "multipart/mixed";
  return contentType_.empty() ? "text/plain" : contentType_;
}

void TmsCustomMessage::SetContentType(std::string_view type) { contentType_ = CutShort(LowerCase(type)); }

void TmsCustomMessage::Validate() const {
  if (sender_.Address().empty()) throw EMessageError(kMsgSenderRequired);
}

void TmsCustomMessage::Clear() {
  body_.Clear();
  bodySource_.reset();
  boundaries_.clear();
  composed_.reset();
  attachments_.Clear();
  sender_.Clear();
  headers_.Clear();
  ForgetOwnHeaderDeletion();
  subject_.clear();
  encoding_ = meMIME;
  charSet_ = csUSASCII;
  contentType_.clear();
}

// The source is not const because asking for its ContentType may derive and store a new one. The
// body source is shared rather than read, while body lines and attachments are assigned through
// their own lists.
void TmsCustomMessage::Assign(TmsCustomMessage& source) {
  if (&source == this) return;
  sender_.Assign(source.sender_);
  subject_ = source.subject_;
  encoding_ = source.encoding_;
  charSet_ = source.charSet_;
  SetHeaders(source.headers_);
  body_.Assign(source.body_);
  bodySource_ = source.bodySource_;
  attachments_.Assign(source.attachments_);
  contentType_ = CutShort(source.ContentType());
  tag_ = source.tag_;
}

// ---- TmsMessage ----

void TmsMessage::Validate() const {
  TmsCustomMessage::Validate();
  // One address that is not empty, in any of the three lists, is enough, so a message with only
  // blind copies passes.
  for (const TmsAddressList* list : {&recipients_, &cc_, &bcc_})
    for (int i = 0; i < list->Count(); ++i)
      if (!list->Items(i).Address().empty()) return;
  throw EMessageError(kMsgRecipientRequired);
}

// TComposedText calls this through the base class, once to measure and, for a long text, again at
// each sending. The bytes must come out the same each time, or WriteTo raises.
void TmsMessage::SaveToStream(TStream& stream) {
  TmsMessageEncoder encoder(*this);
  encoder.SetOutputStream(stream);
  encoder.Encode();
}

void TmsMessage::Clear() {
  TmsCustomMessage::Clear();
  cc_.Clear();
  bcc_.Clear();
  recipients_.Clear();
}

// Addresses are added to the lists already there, so a caller who wants only those of these lines
// clears the message first. A missing subject leaves the present one alone.
void TmsMessage::ReadHeaders(const TStringList& lines) {
  ParseAddress(GetHeaderValue(lines, "FROM"), Sender());
  // With the colon, so that a "Topic:" line gives no recipients.
  ReadAddresses(lines, "TO:", recipients_);
  ReadAddresses(lines, "CC:", cc_);
  ReadAddresses(lines, "BCC:", bcc_);
  if (std::string subject = GetHeaderValue(lines, "Subject"); !subject.empty()) SetSubject(subject);
  std::string priority = GetHeaderValue(lines, "X-Priority");
  // Only the exact values "1" and "5" count; "3", or no such field, gives normal priority.
  priority_ = priority == "1" ? ptHigh : priority == "5" ? ptLow : ptNormal;
  if (!GetHeaderValue(lines, "Return-receipt-to").empty()) returnReceipt_ = true;
  SetHeaders(lines);
}

// The cast picks what can be copied: from an article, the recipients, priority and receipt flag
// stay as they were. The shared part follows for either kind.
void TmsMessage::Assign(TmsCustomMessage& source) {
  if (&source == this) return;
  if (auto* message = dynamic_cast<TmsMessage*>(&source)) {
    recipients_.Assign(message->recipients_);
    cc_.Assign(message->cc_);
    bcc_.Assign(message->bcc_);
    priority_ = message->priority_;
    returnReceipt_ = message->returnReceipt_;
  } else if (auto* article = dynamic_cast<TmsArticle*>(&source)) {
    SetHeaders(article->Headers());
  }
  TmsCustomMessage::Assign(source);
}

// ---- TmsArticle ----

void TmsArticle::Validate() const {
  TmsCustomMessage::Validate();
  // The base check comes first, so a missing sender is reported before a missing newsgroup, and
  // that before a missing subject, which a mail message may lack.
  if (newsGroups_.empty()) throw EMessageError(kMsgNewsgroupRequired);
  if (Subject().empty()) throw EMessageError(kMsgSubjectRequired);
}

void TmsArticle::SaveToStream(TStream& stream) {
  TmsArticleEncoder encoder(*this);
  encoder.SetOutputStream(stream);
  encoder.Encode();
}

void TmsMessage::LoadFromStream(TStream& stream) { Read(messageReader, *this, stream); }

void TmsArticle::LoadFromStream(TStream& stream) { Read(articleReader, *this, stream); }

void SetMessageReaders(MessageReader forMessages, MessageReader forArticles) {
  messageReader = forMessages;
  articleReader = forArticles;
}

void TmsArticle::Clear() {
  TmsCustomMessage::Clear();
  newsGroups_.clear();
}

// Path, newsgroups and Message-ID are overwritten with whatever the lookup gives, whereas the
// subject is replaced only by one that is not empty.
void TmsArticle::ReadHeaders(const TStringList& lines) {
  ParseAddress(GetHeaderValue(lines, "FROM"), Sender());
  path_ = GetHeaderValue(lines, "PATH");
  newsGroups_ = GetHeaderValue(lines, "NEWSGROUPS");
  messageId_ = GetHeaderValue(lines, "MESSAGE-ID");
  if (std::string subject = GetHeaderValue(lines, "Subject"); !subject.empty()) SetSubject(subject);
  SetHeaders(lines);
}

void TmsArticle::Assign(TmsCustomMessage& source) {
  if (&source == this) return;
  // From a mail message there are no newsgroups to take, so the present ones stay.
  if (auto* article = dynamic_cast<TmsArticle*>(&source)) newsGroups_ = article->newsGroups_;
  TmsCustomMessage::Assign(source);
}

}  // namespace tw
