// Message objects: one mail message (TmsMessage) or news article
// (TmsArticle) in structured form, with the settings that steer how the MIME
// encoder writes it, its validation before sending, and the reading of its
// fields from raw header lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"
#include "base/StringList.h"
#include "message/BodySource.h"
#include "message/MessageParts.h"

namespace tw {

class TStream;
class TComposedText;

enum TMsgEncoding : uint8_t { meMIME = 0, meUU = 1 };
enum TCharSet : uint8_t { csUSASCII = 0, csISO8859 = 1 };
enum TPriority : uint8_t { ptLow = 0, ptNormal = 1, ptHigh = 2 };

TW_DECLARE_EXCEPTION(EMessageError, Exception);

// What the relay a message is written for accepts beyond 7-bit ASCII text
// in lines of at most 998 octets (RFC 6152 8BITMIME, RFC 6531 SMTPUTF8).
// A message written for no relay in particular (printed, stored) assumes
// both.
struct TRelayOffers {
  bool eightBitMime = true;
  bool smtpUtf8 = true;
};

// Texts of the mail errors raised by the message objects.
inline constexpr const char* kMsgSenderRequired = "The address of sender is required";                     // 57100
inline constexpr const char* kMsgRecipientRequired = "At least one Recipient, CC or BCC must be entered";  // 57101
inline constexpr const char* kMsgNewsgroupRequired = "Newsgroup header is required";                       // 57115
inline constexpr const char* kMsgSubjectRequired = "Subject header is required";                           // 57116

class TmsCustomMessage {
 public:
  TmsCustomMessage();
  virtual ~TmsCustomMessage();
  TmsCustomMessage(const TmsCustomMessage&) = delete;
  TmsCustomMessage& operator=(const TmsCustomMessage&) = delete;

  // Filled in place by callers.
  TmsMailAddress& Sender() { return sender_; }
  const TmsMailAddress& Sender() const { return sender_; }

  const std::string& Subject() const { return subject_; }
  void SetSubject(std::string_view subject);
  TMsgEncoding Encoding() const { return encoding_; }
  void SetEncoding(TMsgEncoding encoding) { encoding_ = encoding; }
  TCharSet CharSet() const { return charSet_; }
  void SetCharSet(TCharSet charSet) { charSet_ = charSet; }
  const std::string& CustomCharSet() const { return customCharSet_; }
  void SetCustomCharSet(std::string_view name) { customCharSet_ = name; }

  TmsHeaders& Headers() { return headers_; }
  const TmsHeaders& Headers() const { return headers_; }
  void SetHeaders(const TStringList& lines);
  TStringList& Body() { return body_; }
  const TStringList& Body() const { return body_; }
  void SetBody(const TStringList& lines) { body_.Assign(lines); }
  // A body read from its source (a queued body file) each time the message
  // is written, in place of Body(), whose lines are then not used; null:
  // Body() is the body. Cleared by Clear.
  const std::shared_ptr<const TBodySource>& BodySource() const { return bodySource_; }
  void SetBodySource(std::shared_ptr<const TBodySource> source) { bodySource_ = std::move(source); }
  // The body in force, from its source or from Body().
  bool BodyEmpty() const;
  void ForEachBodyLine(const std::function<void(std::string_view line)>& take) const;
  TmsAttList& Attachments() { return attachments_; }
  const TmsAttList& Attachments() const { return attachments_; }
  // Replaces the attachments by the items of `list`, which the message takes
  // over (`list` is left empty); the stored content type becomes
  // "multipart/mixed", or "text/plain" when no attachment is left.
  void SetAttachments(TmsAttList& list);

  // With DetermineContentType set, derives the type from body and
  // attachments and stores it; otherwise returns the stored type.
  std::string ContentType();
  // Stores the type lower-cased, cut to 255 characters.
  void SetContentType(std::string_view type);
  bool DetermineContentType() const { return determineContentType_; }
  void SetDetermineContentType(bool on) { determineContentType_ = on; }
  bool RemoveRRHeader() const { return removeRRHeader_; }
  void SetRemoveRRHeader(bool on) { removeRRHeader_ = on; }
  int Tag() const { return tag_; }
  void SetTag(int tag) { tag_ = tag; }

  // The relay the next SaveToStream writes for, set by the SMTP client once
  // it knows the server's offers; parts are encoded to suit it.
  const TRelayOffers& RelayOffers() const { return relayOffers_; }
  void SetRelayOffers(const TRelayOffers& offers) { relayOffers_ = offers; }
  // After SaveToStream: the text keeps raw 8-bit header fields, which the
  // relay takes under SMTPUTF8 only.
  bool Utf8Headers() const { return utf8Headers_; }

  // The text as it goes to a relay with RelayOffers (see
  // message/ComposedText): written when first asked for, and kept for the
  // next relay while its offers can take the same bytes, so a second host
  // gets the very text the first one got (Message-ID, Date and boundaries
  // included) without the message being written again. A caller that
  // changes the message after a send calls ForgetComposedText.
  const TComposedText& ComposedText();
  void ForgetComposedText();

  // Raises EMessageError when the message cannot be sent.
  virtual void Validate() const;
  // Writes the complete message text from the stream's start.
  virtual void SaveToStream(TStream& stream) = 0;
  // Parses a complete message text from the stream (the MIME decoder).
  virtual void LoadFromStream(TStream& stream) = 0;
  // Empties the message; CustomCharSet, DetermineContentType and
  // RemoveRRHeader stay.
  virtual void Clear();
  // Sets the fields from raw header lines and keeps the lines as Headers.
  virtual void ReadHeaders(const TStringList& lines) = 0;
  // Deep copy. The source's ContentType is read (and may be stored there).
  virtual void Assign(TmsCustomMessage& source);

 protected:
  // The stored type as it is, without derivation.
  const std::string& StoredContentType() const { return contentType_; }
  void SetUtf8Headers(bool on) { utf8Headers_ = on; }
  // Headers replaced as a whole: the encoder deletes its own headers from
  // them again, even where the new lines equal those it left last time.
  void ForgetOwnHeaderDeletion() { headersAfterOwnDeletion_.reset(); }

 private:
  friend class TmsCustomEncoder;
  std::string DeriveContentType();

  TmsMailAddress sender_;
  std::string subject_;
  TMsgEncoding encoding_ = meMIME;
  TCharSet charSet_ = csUSASCII;
  std::string customCharSet_;
  TmsHeaders headers_;
  TStringList body_;
  TmsAttList attachments_;
  std::string contentType_ = "text/plain";
  bool determineContentType_ = true;
  bool removeRRHeader_ = false;
  int tag_ = 0;
  TRelayOffers relayOffers_;
  bool utf8Headers_ = false;
  // Headers as the encoder left them after deleting the ones it writes
  // itself; while they are unchanged, a second write deletes nothing more.
  std::optional<TStringList> headersAfterOwnDeletion_;
  // Whether that deletion took a Return-Receipt-To header too.
  bool ownDeletionTookReceipt_ = false;
  std::shared_ptr<const TBodySource> bodySource_;
  // The multipart boundaries drawn when the message was first written, in
  // the order the encoder asked for them: every later write uses them
  // again, so that each writing of the message gives the same bytes.
  std::vector<std::string> boundaries_;
  std::unique_ptr<TComposedText> composed_;
};

// A mail message.
class TmsMessage : public TmsCustomMessage {
 public:
  TmsMessage() = default;

  TmsAddressList& Recipients() { return recipients_; }
  const TmsAddressList& Recipients() const { return recipients_; }
  void SetRecipients(const TmsAddressList& list) { recipients_.Assign(list); }
  TmsAddressList& CC() { return cc_; }
  const TmsAddressList& CC() const { return cc_; }
  void SetCC(const TmsAddressList& list) { cc_.Assign(list); }
  // Envelope only: never written as a header line.
  TmsAddressList& BCC() { return bcc_; }
  const TmsAddressList& BCC() const { return bcc_; }
  void SetBCC(const TmsAddressList& list) { bcc_.Assign(list); }
  bool ReturnReceipt() const { return returnReceipt_; }
  void SetReturnReceipt(bool on) { returnReceipt_ = on; }
  TPriority Priority() const { return priority_; }
  void SetPriority(TPriority priority) { priority_ = priority; }

  void Validate() const override;
  void SaveToStream(TStream& stream) override;
  // Reads with the registered message reader (see SetMessageReaders).
  void LoadFromStream(TStream& stream) override;
  void Clear() override;
  void ReadHeaders(const TStringList& lines) override;
  void Assign(TmsCustomMessage& source) override;

 private:
  TmsAddressList recipients_;
  TmsAddressList cc_;
  TmsAddressList bcc_;
  bool returnReceipt_ = false;
  TPriority priority_ = ptNormal;
};

// A news article.
class TmsArticle : public TmsCustomMessage {
 public:
  TmsArticle() = default;

  const std::string& NewsGroups() const { return newsGroups_; }
  void SetNewsGroups(std::string_view groups) { newsGroups_ = groups; }
  // Read from an article's "Message-ID" and "Path" header lines.
  const std::string& MessageId() const { return messageId_; }
  void SetMessageId(std::string_view id) { messageId_ = id; }
  const std::string& Path() const { return path_; }
  void SetPath(std::string_view path) { path_ = path; }

  void Validate() const override;
  void SaveToStream(TStream& stream) override;
  // Reads with the registered article reader (see SetMessageReaders).
  void LoadFromStream(TStream& stream) override;
  void Clear() override;
  void ReadHeaders(const TStringList& lines) override;
  void Assign(TmsCustomMessage& source) override;

 private:
  std::string newsGroups_;
  std::string messageId_;
  std::string path_;
};

// Parses a complete message text into a message object.
using MessageReader = void (*)(TmsCustomMessage& target, TStream& stream);

// The MIME decoder library registers its readers here when a program links
// it, so the message classes stay writers only and programs that never read
// mail back (the set-group-ID sendmail front end) carry no decoder. Without
// a registered reader LoadFromStream raises EMessageError.
void SetMessageReaders(MessageReader messageReader, MessageReader articleReader);

}  // namespace tw
