// The mailer object: one outgoing message's fields, the queued file pair it
// is read from and written to, the assembly of its MIME message with the
// added header lines, and delivery by SMTP with one fall-back host.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"
#include "base/StringList.h"
#include "mailer/RecipientStates.h"
#include "mailer/RelaySettings.h"
#include "message/AddressCheck.h"
#include "message/MessageParts.h"
#include "platform/ReadRights.h"

namespace tw {

class TmsMessage;
class TmsCompleteMessage;
class TmsSMTP;
class TLiveRelaySettings;
class TConnectionCache;
class TBodyFile;
class TBodySource;

// The queued file pair cannot be read or written.
TW_DECLARE_EXCEPTION(EFileError, Exception);
// The pair could not be read for want of descriptors or memory.
TW_DECLARE_EXCEPTION(EShortage, Exception);
// A message cannot be built without a sender address.
TW_DECLARE_EXCEPTION(EEmptyFromAddress, Exception);

// Cuts the first line of at most `margin` characters off `segment`, breaking
// at a blank where one is near enough and cutting a longer word at the
// margin; `rest` is what follows, without its leading blanks. A segment that
// fits keeps its trailing blanks. Margin 0 means no wrapping: the whole
// segment is the line.
void WrapLine(std::string_view segment, size_t margin, std::string& line, std::string& rest);

class TCustomMailer {
 public:
  TCustomMailer();
  ~TCustomMailer();
  TCustomMailer(const TCustomMailer&) = delete;
  TCustomMailer& operator=(const TCustomMailer&) = delete;

  // Host list: names or addresses separated by "," or ";"; only the first
  // two are ever used.
  std::string RemoteHost;
  std::string FromName;     // also the target of a network message
  std::string FromAddress;  // kNullPath ("<>"): the null sender (complete messages only)
  std::string ReplyTo;
  TmsAddressList ToAddresses;
  TmsAddressList CCAddresses;
  TmsAddressList BCCAddresses;
  // Recipients as text: entries separated by "," or ";", each an address or
  // "name|address". Never stored in the queue.
  std::string RecipientText;
  std::string CCText;
  std::string BCCText;
  std::string Subject;
  std::string Organization;
  std::string TranscriptFile;  // SMTP dialogue transcript; empty for none
  int16_t Encoding = 2;        // 2 MIME, anything else UU
  int16_t CharSet = 1;         // 2 ISO-8859-1, anything else US-ASCII
  uint8_t Priority = 3;        // 0 low, 2 high, anything else normal
  bool Urgent = false;
  std::string LastResponse;              // the last error met, also kept in the queue file
  std::string XMailerName = "Tarnwick";  // shown in the X-mailer line
  std::string DateTime;                  // used verbatim as the Date value when set
  std::string PGPPath;
  std::string PGPParams;
  int32_t TimeOut = 45;  // seconds, for the SMTP component
  bool ConfirmRead = false;
  bool ReturnReceipt = false;
  TStringList ExtraHdrs;    // complete header lines, added first
  std::string ContentType;  // used only for messages without attachments
  TStringList BodyText;
  bool WordWrap = false;
  uint16_t WordWrapLength = 70;
  TStringList Attachments;  // full paths, read while the message is written
  // An HTML file for the body: alone it is the message; beside body text the
  // two are alternatives; before attachments it is the inline first part.
  std::string HtmlFile;
  bool UseMSMailHeaders = true;
  bool UseSMTP = true;  // false: send the text as a network message
  int32_t PGPTimeOut = 45;
  bool SuppressMsgBody = true;  // transcript shows no message body
  std::string CustomCharSet;
  std::string QueueDir;   // where SaveToQueue creates new pairs
  bool UseQueue = false;  // with QueueDir: SendMail queues instead of sending
  bool RemoveXHeaders = false;
  std::string MessageSummary;  // one line about the last built message
  uint16_t SMTPPort = 0;       // replaces the SMTP default port when not 0
  int32_t MaxTimeOut = 0;      // caps TimeOut when above 0 (the service's setting)
  // After SendMail: the last host's refusal ends the message's attempts
  // (a 5xx to MAIL, DATA or the end of data, or to every recipient).
  bool PermanentFailure = false;
  // After a successful SendMail: recipients the server refused for good,
  // each "<address> <reply>"; the message went to the others.
  std::vector<std::string> RefusedRecipients;
  // The recipients' states recorded in the control file (LoadFromQueue);
  // those delivered or failed are left out of the envelope.
  std::vector<TRecipientOutcome> RecordedStates;
  // After SendMail: every envelope recipient's state, the recorded ones
  // merged with this attempt's (Now set on those it answered). Empty when
  // no host was tried because the message could not be made.
  std::vector<TRecipientOutcome> Outcomes;
  // After a failed SendMail: the process ran out of descriptors or memory
  // (a passing local problem, not the message's).
  bool Shortage = false;
  // After a failed SendMail: the pair's body file was not there.
  bool BodyMissing = false;
  // The body file's path as the service found it (in whatever letter case);
  // empty: looked for here.
  std::string BodyFile;
  // Set by the service for a pair it took at once for its whole-pair mark
  // (mailer/WholePair.h): the mark must hold on the files as opened.
  bool RequireWhole = false;
  // After a failed SendMail: RequireWhole was set and the mark no longer
  // held; the pair is to settle like any other and be tried then.
  bool Unsettled = false;
  // The host list the last send tried: the message's own, or the relay the
  // settings gave it at that attempt.
  std::string AttemptHosts;
  // The body file holds a complete message, MessageText, which is sent as
  // it stands with FromAddress and the recipient lists as its envelope; the
  // fields that compose a message are then not used for it.
  bool CompleteMessage = false;
  std::string MessageText;
  // The sender's wishes for delivery status notifications (RFC 3461), as
  // tarnwick-sendmail's -N, -R and -V give them: NOTIFY ("NEVER", or a list
  // of SUCCESS, FAILURE, DELAY), RET ("HDRS" or "FULL") and ENVID. Empty:
  // not given.
  std::string DsnNotify;
  std::string DsnRet;
  std::string DsnEnvId;
  // Set by the service: the pair's body file and attachments are read with
  // the rights of the control file's owner (see platform/ReadRights), and
  // attachments below AttachmentFolders whoever owns them.
  bool ReadAsOwner = false;
  std::vector<std::string> AttachmentFolders;
  // The relays' SMTP settings (TLS, AUTH, greeting); not owned. Without a
  // table every relay gets the built-in defaults.
  const TRelayTable* Relays = nullptr;
  // Settings that replace the table's for every relay (the command line's).
  TRelayValues RelayOverrides;
  // The settings file, looked at again at each send: with it, a message
  // whose RemoteHost is empty (its producer named no host) goes where
  // SenderRelays or RelayHost say now, and every relay's settings come
  // from the file as it is now rather than from Relays.
  std::shared_ptr<TLiveRelaySettings> RelaySource;
  // Where a send finds the connection an earlier message left open and
  // leaves its own for the next one (the service's workers set it); not
  // owned. Without it every message has a connection of its own.
  TConnectionCache* Connections = nullptr;

  const std::string& QueueFileName() const { return queueFileName_; }
  void SetQueueFileName(std::string path) { queueFileName_ = std::move(path); }

  // Host number index + 1 of RemoteHost exactly as written, blanks included;
  // empty when there are fewer hosts.
  std::string GetHost(uint8_t index) const;

  // The body lines, wrapped when WordWrap is set, replacing `body`.
  void BuildBody(TStringList& body) const;
  // The same lines as one text, each followed by CR LF.
  void BuildBody(std::string& text) const;

  // Writes the message as a new pair in QueueDir: the body file written and
  // synced, then the control file by atomic replacement, then the folder
  // synced. False with the reason in LastResponse when that fails (a
  // missing attachment, a value the reader would cut), and nothing is left
  // behind. Raises nothing. Attachment files are checked but not read; the
  // Date (now, unless DateTime is set) and a Message-ID (unless ExtraHdrs
  // has one) are made here and stored, so every attempt sends the same ones.
  bool SaveToQueue();
  // The control file of the pair the last successful SaveToQueue wrote.
  const std::string& SavedQueueFile() const { return savedQueueFile_; }
  // How LoadFromQueue takes a composed pair's body: as lines into BodyText,
  // or kept as the opened file, whose lines the message reads in blocks each
  // time it is written (BodyText stays empty), so that a body costs a block
  // of memory whatever its size and number of lines.
  // kForSending is kFromFile, and a complete message is left in its file
  // too (MessageText then stays empty), fitted for its relay as it is read.
  enum class TBodyReading { kLines, kFromFile, kForSending };
  // Reads the pair named by QueueFileName; raises EFileError when the body
  // file cannot be read, EUnsafeFile when either file is a link or not a
  // regular file, and with ReadAsOwner EReadRefused when the control file's
  // owner may not read the body file. Address lists are appended to, every
  // other field is replaced.
  void LoadFromQueue(TBodyReading reading = TBodyReading::kLines);

  // Fills an empty message from the fields and builds MessageSummary.
  // Raises EEmptyFromAddress for a blank FromAddress, EFieldRefused (see
  // mailer/FieldChecks) for a field holding a line break or another control
  // character or an address that is no usable path, EReadRefused for an attachment the control
  // file's owner may not read (with ReadAsOwner), and EFileError naming an
  // attachment that cannot be read; any failure is passed on.
  void BuildMessage(TmsMessage& msg);

  // Fills an empty complete message from MessageText and the envelope and
  // builds MessageSummary from the text's own From, Subject and Date.
  // Raises EEmptyFromAddress for a blank FromAddress and EFieldRefused for
  // an envelope address that is no usable path (the null sender "<>" is).
  void BuildCompleteMessage(TmsCompleteMessage& msg);

  // Delivers (or queues, or sends as network message). True on success;
  // false with the reason in LastResponse.
  bool SendMail();

 private:
  // The recipient texts, then the lists, into the message's lists.
  void AddRecipients(TmsMessage& msg) const;
  bool SendBySMTP();
  bool SendNetworkMessage();
  // The relay settings for the client's Server, from `table` (or the
  // built-in defaults), the relay key `profile` standing in for the host's.
  void UseRelaySettings(TmsSMTP& smtp, const TRelayTable* table, const std::string& profile) const;

  // The body's lines as the message takes them: the body file or BodyText,
  // wrapped when WordWrap is set.
  std::shared_ptr<const TBodySource> BodyLines() const;
  // Leaves a complete message in its opened body file (completeFile_,
  // completeHeader_), noting whether the text needs no fitting for any
  // relay (completeFits_); false, and nothing kept, when the file cannot be
  // read again.
  bool LeftInFile(int fd, const std::string& path);

  std::string queueFileName_;
  std::string savedQueueFile_;
  // The body file of the pair LoadFromQueue read with kFromFile.
  std::shared_ptr<const TBodySource> bodyFile_;
  // A complete message LoadFromQueue left in its file (kForSending), and
  // the lines of its header block, each ended by LF.
  std::shared_ptr<const TBodyFile> completeFile_;
  std::string completeHeader_;
  bool completeFits_ = true;
  FileReader reader_;  // the control file's owner, from LoadFromQueue
};

}  // namespace tw
