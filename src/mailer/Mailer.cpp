#include "mailer/Mailer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "base/Format.h"
#include "base/Streams.h"
#include "base/StringUtils.h"
#include "base/UniqueFd.h"
#include "mailer/CommandRunner.h"
#include "mailer/ControlFileValues.h"
#include "mailer/FieldChecks.h"
#include "mailer/MailDate.h"
#include "mailer/MessageId.h"
#include "mailer/RelayChoice.h"
#include "mailer/RelaySettings.h"
#include "mailer/WholePair.h"
#include "mailer/Words.h"
#include "message/Addresses.h"
#include "message/BodySource.h"
#include "message/CompleteMessage.h"
#include "message/Message.h"
#include "message/RelayFit.h"
#include "platform/Files.h"
#include "platform/ProfileFile.h"
#include "platform/QueueFileOpen.h"
#include "platform/QueueLayout.h"
#include "platform/SettingsLock.h"
#include "platform/Shortage.h"
#include "transport/ConnectionCache.h"
#include "transport/SmtpClient.h"

namespace tw {

namespace {

// The design's text, then what a person can do about it.
constexpr const char* kNoSender =
    "FromAddress Property cannot be blank. The message names no sender: give one with --from "
    "(tarnwick-queue) or -f (tarnwick-sendmail).";

constexpr const char* kConnection = "Connection";
constexpr const char* kMessage = "Message";
constexpr const char* kHostDelims = ",;";
constexpr const char* kLineBreaks = "\r\n";
// Both files of a pair we write: the producers' group and the service share them.

bool StartsWithCrLf(std::string_view s) { return s.size() >= 2 && s[0] == '\r' && s[1] == '\n'; }

// Body lines held in a list, walked as a body source.
class TListBody : public TBodySource {
 public:
  explicit TListBody(TStringList lines) : lines_(std::move(lines)) {}
  bool Empty() const override { return lines_.Empty(); }
  void ForEachLine(const std::function<void(std::string_view line)>& take) const override {
    for (const std::string& line : lines_) take(line);
  }

 private:
  TStringList lines_;  // shared with the mailer's, not copied
};

// The lines of another body wrapped at the margin as they are walked. A
// source line holding CR LF, LF or CR (a list's line) breaks there first;
// lone CRs and LFs between segments separate nothing.
class TWrappedBody : public TBodySource {
 public:
  TWrappedBody(std::shared_ptr<const TBodySource> source, size_t margin)
      : source_(std::move(source)), margin_(margin) {}
  bool Empty() const override { return source_->Empty(); }
  void ForEachLine(const std::function<void(std::string_view line)>& take) const override {
    // Reused from line to line: a short line costs no allocation.
    std::string segment, line, rest;
    auto wrap = [&] {
      do {
        WrapLine(segment, margin_, line, rest);
        take(line);
        segment.swap(rest);
      } while (!segment.empty());
    };
    source_->ForEachLine([&](std::string_view left) {
      if (left.empty()) {
        take(left);
        return;
      }
      while (!left.empty()) {
        while (StartsWithCrLf(left)) {
          left.remove_prefix(2);
          take(std::string_view());
        }
        const size_t pos = WordPosition(1, left, kLineBreaks);
        if (pos == 0) break;  // only lone CR or LF left: they separate nothing
        segment = ExtractWord(1, left, kLineBreaks);
        left.remove_prefix(pos - 1 + segment.size());
        if (StartsWithCrLf(left)) left.remove_prefix(2);
        wrap();
      }
    });
  }

 private:
  std::shared_ptr<const TBodySource> source_;
  size_t margin_;
};

// The control file of a new pair, built in memory and written with one
// atomic replacement, so the service never picks up half a control file.
class TQueueWriter {
 public:
  // `reported` is the path the failure texts name.
  TQueueWriter(std::string path, std::string reported, mode_t mode)
      : path_(std::move(path)), reported_(std::move(reported)), mode_(mode) {}

  void String(const char* section, const char* key, const std::string& value) {
    if (value.empty()) return;
    Put("SSV", section, key, key, value);
  }
  void Integer(const char* section, const char* key, int64_t value) { Put("SIV", section, key, key, IntToStr(value)); }
  void Boolean(const char* section, const char* key, bool value) { Put("SBV", section, key, key, value ? "1" : "0"); }
  void Addresses(const char* list, const TmsAddressList& items) {
    for (int i = 0; i < items.Count(); ++i) {
      const std::string n = IntToStr(i + 1);
      Put("SAL", kMessage, list, std::string("N") + list + n, items.Items(i).Name());
      Put("SAL", kMessage, list, std::string("A") + list + n, items.Items(i).Address());
    }
  }
  void Lines(const char* list, const TStringList& lines) {
    for (int i = 0; i < lines.Count(); ++i) Put("STS", kMessage, list, list + IntToStr(i + 1), lines[i]);
  }
  // Writes the file; a failure is reported against the first key group
  // written, which is where writing key by key would have failed.
  void Commit() {
    if (!file_.SaveToFile(path_, mode_)) Fail(firstKind_, firstSection_, firstName_);
  }

 private:
  void Put(const char* kind, const char* section, const std::string& name, const std::string& key,
           const std::string& value) {
    if (firstKind_.empty()) {
      firstKind_ = kind;
      firstSection_ = section;
      firstName_ = name;
    }
    // The reader hands back at most this much of a value: a longer one
    // would come back cut (a long attachment path, say).
    if (value.size() >= kProfileBufferSize)
      throw EFileError(Format("Failure writing message to queue %s [%s, %s] %s: the value is longer than %u characters",
                              kind, section, key, reported_, static_cast<unsigned>(kProfileBufferSize - 1)));
    // The writer refuses values that would change the file's structure
    // (line breaks, for example).
    if (!file_.WriteString(section, key, value)) Fail(kind, section, name);
  }
  [[noreturn]] void Fail(const std::string& kind, const std::string& section, const std::string& name) const {
    throw EFileError("Failure writing message to queue " + kind + " [" + section + ", " + name + "] " + reported_);
  }

  std::string path_;
  std::string reported_;
  mode_t mode_;
  TProfileFile file_;
  std::string firstKind_, firstSection_, firstName_;
};

// A list is read by the numbers its keys carry: an entry left empty does
// not end it. An address entry counts while it has a name or an address,
// so a recipient written without a display name is kept.
void ReadAddresses(const TProfileFile& ini, const std::string& list, TmsAddressList& into) {
  for (int i : ProfileListNumbers(ini, kMessage, {"N" + list, "A" + list})) {
    const std::string n = IntToStr(i);
    const std::string name = ProfileReadField(ini, kMessage, "N" + list + n, kFieldShortMax);
    const std::string address = ProfileReadField(ini, kMessage, "A" + list + n, kFieldShortMax);
    if (name.empty() && address.empty()) continue;
    into.Add(address, name);
  }
}

void ReadLines(const TProfileFile& ini, const std::string& list, TStringList& into, size_t limit) {
  into.Clear();
  for (int i : ProfileListNumbers(ini, kMessage, {list})) {
    std::string line = ProfileReadField(ini, kMessage, list + IntToStr(i), limit);
    if (!line.empty()) into.Add(std::move(line));
  }
}

void AddRecipientText(const std::string& text, TmsAddressList& into) {
  if (text.empty()) return;
  const size_t count = WordCount(text, kHostDelims);
  for (size_t n = 1; n <= count; ++n) {
    const std::string entry = ExtractWord(n, text, kHostDelims);
    // Blanks around an address are the list's layout; a blank entry names
    // no one. Names stay as written.
    const bool named = entry.find('|') != std::string::npos;
    const std::string address = Trim(named ? ExtractWord(2, entry, "|") : entry);
    if (address.empty()) continue;
    into.Add(address, named ? ExtractWord(1, entry, "|") : entry);
  }
}

// An attachment must be a file that is there. Whether the producer itself
// may read it is not asked: the service may read it with its own rights
// (AttachmentFolders), and --send and --print read it anyway.
void CheckAttachment(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw EFileError("Cannot open file " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw EFileError("Cannot open file " + path + ": it is not a regular file");
}

void CopyAddresses(const TmsAddressList& from, TmsAddressList& into) {
  for (int i = 0; i < from.Count(); ++i) into.Add(from.Items(i).Address(), from.Items(i).Name());
}

}  // namespace

void WrapLine(std::string_view segment, size_t margin, std::string& line, std::string& rest) {
  const size_t len = segment.size();
  if (margin == 0 || len <= margin) {
    line.assign(segment);
    rest.clear();
    return;
  }
  // e is a 1-based position: the last character of the line.
  auto blank = [&](size_t pos) { return segment[pos - 1] == ' '; };
  size_t e = margin;
  while (e < len && !blank(e)) ++e;
  while (e > 0 && blank(e)) --e;
  if (e > margin) {
    // A word crosses the margin: break before it, or cut it when it is the
    // only word so far.
    size_t b = e;
    while (b > 0 && !blank(b)) --b;
    if (b == 0) {
      e = margin;
    } else {
      e = b;
      while (e > 0 && blank(e)) --e;
    }
  }
  size_t r = e;
  while (r < len && segment[r] == ' ') ++r;
  // Assign rest before line: segment may view either of them.
  std::string tail(segment.substr(r));
  line.assign(segment.substr(0, e));
  rest.swap(tail);
}

TCustomMailer::TCustomMailer() = default;
TCustomMailer::~TCustomMailer() = default;

std::string TCustomMailer::GetHost(uint8_t index) const {
  return ExtractWord(static_cast<size_t>(index) + 1, RemoteHost, kHostDelims);
}

void TCustomMailer::BuildBody(TStringList& body) const {
  if (!WordWrap && !bodyFile_) {
    body = BodyText;  // the lines are shared, not copied
    return;
  }
  body.Clear();
  std::vector<std::string>& lines = body.Lines();
  BodyLines()->ForEachLine([&lines](std::string_view line) { lines.emplace_back(line); });
}

std::shared_ptr<const TBodySource> TCustomMailer::BodyLines() const {
  std::shared_ptr<const TBodySource> source = bodyFile_;
  if (!source) source = std::make_shared<TListBody>(BodyText);
  if (!WordWrap) return source;
  return std::make_shared<TWrappedBody>(std::move(source), WordWrapLength);
}

void TCustomMailer::BuildBody(std::string& text) const {
  TStringList lines;
  BuildBody(lines);
  text = lines.Text();
}

bool TCustomMailer::SaveToQueue() {
  // Failure texts name the pair this mailer was loaded from (nothing for a
  // new message), not the new pair.
  std::string bodyPath, iniPath;
  try {
    // Attachments are read when the message is sent: one that is missing
    // now is refused before anything is written.
    for (const std::string& path : Attachments) CheckAttachment(path);
    if (!HtmlFile.empty()) CheckAttachment(HtmlFile);
    const std::string date = DateTime.empty() ? FormatMailDate(LocalNow()) : DateTime;
    TStringList headers = ExtraHdrs;
    // A complete message carries its own in its text.
    if (!CompleteMessage && GetHeaderValue(headers, "Message-ID").empty()) headers.Add("Message-ID: " + NewMessageId());
    // The folder's layout says who besides the producer may use the pair.
    const mode_t pairMode = QueuePairMode(QueueDir);
    struct stat bodyStatus {};
    try {
      bodyPath = CreateUniqueFile(QueueDir, "msg", pairMode);
      if (CompleteMessage) {
        // A text left in its file for sending is taken from there, byte
        // for byte.
        if (completeFile_) {
          MessageText.clear();
          completeFile_->ForEachBlock([this](std::string_view block) { MessageText.append(block); });
        }
        WriteFileSynced(bodyPath, MessageText);
      } else {
        TStringList lines;
        BuildBody(lines);
        lines.SaveToFile(bodyPath);
        SyncPath(bodyPath);
      }
      // The body as synced, for the mark written last below.
      if (::stat(bodyPath.c_str(), &bodyStatus) != 0) RaiseInOutError(errno);
    } catch (const Exception& e) {
      // The loaded pair's body, as before, then the file or folder at fault
      // and the system's reason.
      std::string where = bodyPath.empty() ? "queue folder " + QueueDir : bodyPath;
      std::string reason = e.Message();
      if (bodyPath.empty() && ::access(QueueDir.c_str(), W_OK) != 0)
        reason += std::string(" (") + std::strerror(errno) + ")";
      throw EFileError("Unable to save message body" + ChangeFileExt(queueFileName_, "tmp") + " - " + where + ": " +
                       reason);
    }

    iniPath = ChangeFileExt(bodyPath, "ini");
    TQueueWriter w(iniPath, ChangeFileExt(queueFileName_, "ini"), pairMode);
    std::lock_guard<std::recursive_mutex> lock(SettingsLock());
    w.String(kConnection, "RemoteHost", RemoteHost);
    w.Integer(kConnection, "TimeOut", TimeOut);
    w.String(kMessage, "FromName", FromName);
    w.String(kMessage, "FromAddr", FromAddress);
    w.String(kMessage, "ReplyTo", ReplyTo);
    w.String(kMessage, "Subject", Subject);
    w.String(kMessage, "LastResp", LastResponse);
    w.String(kMessage, "Organization", Organization);
    w.String(kMessage, "DateTime", date);
    w.String(kMessage, "PGPPath", PGPPath);
    w.String(kMessage, "PGPParams", PGPParams);
    w.Integer(kMessage, "PGPTimeOut", PGPTimeOut);
    w.String(kMessage, "ContentType", ContentType);
    w.String(kMessage, "CustomCharSet", CustomCharSet);
    w.Integer(kMessage, "Encoding", Encoding);
    w.Integer(kMessage, "CharSet", CharSet);
    w.Integer(kMessage, "Priority", Priority);
    w.Integer(kMessage, "WordWrapLength", WordWrapLength);
    w.Addresses("TO", ToAddresses);
    w.Addresses("CC", CCAddresses);
    w.Addresses("BCC", BCCAddresses);
    w.Lines("ExtraHdrs", headers);
    w.Lines("Attachments", Attachments);
    w.String(kMessage, "HtmlBody", HtmlFile);
    w.Boolean(kMessage, "Urgent", Urgent);
    w.Boolean(kMessage, "ConfirmRead", ConfirmRead);
    w.Boolean(kMessage, "ReturnReceipt", ReturnReceipt);
    w.Boolean(kMessage, "WordWrap", WordWrap);
    w.Boolean(kMessage, "UseMSMailHeaders", UseMSMailHeaders);
    w.Boolean(kMessage, "SuppressMsgBody", SuppressMsgBody);
    // Written only when set: composed pairs keep the format they always had.
    if (CompleteMessage) w.Boolean(kMessage, "CompleteMessage", true);
    w.String(kMessage, "DsnNotify", DsnNotify);
    w.String(kMessage, "DsnRet", DsnRet);
    w.String(kMessage, "DsnEnvId", DsnEnvId);
    // Last, so the file carries it only once everything above is in it:
    // the service takes the pair at once instead of letting it settle.
    w.String(kWholeSection, kWholeKey, WholeMarkOf(bodyStatus));
    w.Commit();
    savedQueueFile_ = iniPath;
    // The new names themselves on disk too; the pair is queued once this
    // returns. A failure here leaves a whole pair that the service may send.
    try {
      SyncPath(QueueDir);
    } catch (const Exception&) {
    }
  } catch (const Exception& e) {
    // A producer that fails removes what it wrote.
    if (!iniPath.empty()) ::unlink(iniPath.c_str());
    if (!bodyPath.empty()) ::unlink(bodyPath.c_str());
    LastResponse = e.Message();
    return false;
  }
  return true;
}

void TCustomMailer::LoadFromQueue(TBodyReading reading) {
  // Both files of the pair are the queue's own: never read through a link,
  // and only as regular files.
  TProfileFile ini;
  uid_t controlOwner = static_cast<uid_t>(-1);
  std::string controlText;
  struct stat controlStatus {};
  std::unique_lock<std::recursive_mutex> lock(SettingsLock());
  {
    QueueOpenedFile control;
    const int err = QueueOpenFile(queueFileName_, O_RDONLY, 0, control);
    if (err == ELOOP || err == kNotRegularFile) {
      throw EUnsafeFile("Cannot open file " + queueFileName_ + ": " + QueueOpenErrorText(err));
    }
    if (IsShortage(err))
      throw EShortage("Cannot open file " + queueFileName_ + ": " + std::strerror(err) + " (a local shortage)");
    // A missing file reads as all keys absent.
    if (err == 0) {
      controlText = ReadOpenedFile(control.fd.get(), queueFileName_);
      controlStatus = control.st;
      ini.SetText(controlText);
    }
    lock.unlock();
    reader_ = err == 0 ? ReaderOfControlFile(control.fd.get(), control.st) : FileReader{};
    controlOwner = err == 0 ? control.st.st_uid : static_cast<uid_t>(-1);
  }
  const bool complete = ProfileReadBool(ini, kMessage, "CompleteMessage");
  RecordedStates = ReadRecipientStates(ini);

  const std::string bodyPath = BodyFile.empty() ? ResolveNameCase(ChangeFileExt(queueFileName_, "tmp")) : BodyFile;
  QueueOpenedFile body;
  const int err = QueueOpenFile(bodyPath, O_RDONLY, 0, body);
  if (err == ELOOP || err == kNotRegularFile) {
    throw EUnsafeFile("Cannot open file " + bodyPath + ": " + QueueOpenErrorText(err));
  }
  if (IsShortage(err))
    throw EShortage("Cannot open file " + bodyPath + ": " + std::strerror(err) + " (a local shortage)");
  BodyMissing = err == ENOENT;
  if (err == 0 && ReadAsOwner) {
    // A pair is one producer's: a body of someone else's (another user's
    // queued body under this name, say) or one with a second name is not
    // this control file's to send.
    if (controlOwner != static_cast<uid_t>(-1) && body.st.st_uid != controlOwner)
      throw EReadRefused("Cannot open file " + bodyPath + ": it belongs to uid " + std::to_string(body.st.st_uid) +
                         ", its control file to uid " + std::to_string(controlOwner));
    if (body.st.st_nlink > 1) throw EReadRefused("Cannot open file " + bodyPath + ": it has more than one name");
    RequireMayRead(bodyPath, reader_, body.fd.get(), body.st);
  }
  if (err == 0 && RequireWhole && !IsWholePair(controlStatus, controlText, body.st)) {
    // Taken at once for its mark, which no longer holds on the files now
    // open: it is not read before it has settled like any other pair.
    Unsettled = true;
    throw EFileError("Unable to read message body" + bodyPath + ": it changed since it was queued");
  }
  try {
    if (err != 0) throw EFOpenError("Cannot open file " + bodyPath);
    bodyFile_.reset();
    completeFile_.reset();
    completeHeader_.clear();
    if (complete && reading == TBodyReading::kForSending && LeftInFile(body.fd.get(), bodyPath)) {
      MessageText.clear();
      BodyText.Clear();
    } else if (complete) {
      MessageText = ReadOpenedFile(body.fd.get(), bodyPath);
      BodyText.Clear();
    } else if (reading != TBodyReading::kLines) {
      // Kept open and read in blocks whenever the message is written.
      bodyFile_ = std::make_shared<TBodyFile>(std::move(body.fd), bodyPath);
      BodyText.Clear();
    } else {
      // Read as bytes: a NUL in the body is carried, not taken as its end.
      BodyText.Lines() = ReadOpenedFileByteLines(body.fd.get(), bodyPath);
    }
  } catch (const Exception&) {
    throw EFileError("Unable to read message body" + bodyPath);
  }
  CompleteMessage = complete;

  lock.lock();
  // A key that is missing takes the value a new mailer has, which is what
  // tarnwick-queue writes unless told otherwise; a value too long for its
  // field fails the pair rather than being cut.
  static const TCustomMailer kDefaults;
  const TCustomMailer& d = kDefaults;
  RemoteHost = ProfileReadField(ini, kConnection, "RemoteHost");
  TimeOut = ProfileReadInteger(ini, kConnection, "TimeOut", d.TimeOut);
  FromName = ProfileReadField(ini, kMessage, "FromName", kFieldShortMax);
  FromAddress = ProfileReadField(ini, kMessage, "FromAddr", kFieldShortMax);
  ReplyTo = ProfileReadField(ini, kMessage, "ReplyTo");
  Subject = ProfileReadField(ini, kMessage, "Subject");
  Organization = ProfileReadField(ini, kMessage, "Organization");
  LastResponse = ProfileReadString(ini, kMessage, "LastResp");
  DateTime = ProfileReadField(ini, kMessage, "DateTime");
  PGPPath = ProfileReadField(ini, kMessage, "PGPPath");
  PGPParams = ProfileReadField(ini, kMessage, "PGPParams");
  PGPTimeOut = ProfileReadInteger(ini, kMessage, "PGPTimeOut", d.PGPTimeOut);
  ContentType = ProfileReadField(ini, kMessage, "ContentType", kContentTypeMax);
  CustomCharSet = ProfileReadField(ini, kMessage, "CustomCharSet");
  // Integers keep the low bits that fit the field.
  Encoding = static_cast<int16_t>(ProfileReadInteger(ini, kMessage, "Encoding", d.Encoding));
  CharSet = static_cast<int16_t>(ProfileReadInteger(ini, kMessage, "CharSet", d.CharSet));
  Priority = static_cast<uint8_t>(ProfileReadInteger(ini, kMessage, "Priority", d.Priority));
  WordWrapLength = static_cast<uint16_t>(ProfileReadInteger(ini, kMessage, "WordWrapLength", d.WordWrapLength));
  ReadAddresses(ini, "TO", ToAddresses);
  ReadAddresses(ini, "CC", CCAddresses);
  ReadAddresses(ini, "BCC", BCCAddresses);
  ReadLines(ini, "ExtraHdrs", ExtraHdrs, kControlValueMax);
  ReadLines(ini, "Attachments", Attachments, kFieldShortMax);
  HtmlFile = ProfileReadField(ini, kMessage, "HtmlBody", kFieldShortMax);
  Urgent = ProfileReadBool(ini, kMessage, "Urgent", d.Urgent);
  ConfirmRead = ProfileReadBool(ini, kMessage, "ConfirmRead", d.ConfirmRead);
  ReturnReceipt = ProfileReadBool(ini, kMessage, "ReturnReceipt", d.ReturnReceipt);
  WordWrap = ProfileReadBool(ini, kMessage, "WordWrap", d.WordWrap);
  UseMSMailHeaders = ProfileReadBool(ini, kMessage, "UseMSMailHeaders", d.UseMSMailHeaders);
  SuppressMsgBody = ProfileReadBool(ini, kMessage, "SuppressMsgBody", d.SuppressMsgBody);
  DsnNotify = ProfileReadField(ini, kMessage, "DsnNotify", kFieldShortMax);
  DsnRet = ProfileReadField(ini, kMessage, "DsnRet", kFieldShortMax);
  DsnEnvId = ProfileReadField(ini, kMessage, "DsnEnvId", kFieldShortMax);
}

void TCustomMailer::BuildMessage(TmsMessage& msg) {
  if (FromAddress.empty()) throw EEmptyFromAddress(kNoSender);
  CheckHeaderFields(*this);
  if (ReadAsOwner) {
    // A file the producer may not read is refused here, before any
    // connection; the opener checks the file again when it is read.
    for (const std::string& path : Attachments) {
      try {
        OpenForReader(path, reader_, AttachmentFolders);
      } catch (const EReadRefused&) {
        throw;
      } catch (const Exception&) {
        // A missing file is the build's own business below.
      }
    }
    msg.Attachments().SetOpener([reader = reader_, folders = AttachmentFolders](const std::string& path) {
      return OpenForReader(path, reader, folders);
    });
  }
  // A failure (an attachment that cannot be read, say) is passed on: a
  // message is never sent short of a part.
  {
    msg.Sender().SetAddress(FromAddress);
    msg.Sender().SetName(FromName);
    AddRecipients(msg);
    CheckEnvelope(msg, NullPath::kRefused);
    msg.SetEncoding(Encoding == 2 ? meMIME : meUU);
    msg.SetCharSet(CharSet == 2 ? csISO8859 : csUSASCII);
    if (!CustomCharSet.empty()) msg.SetCustomCharSet(CustomCharSet);

    TmsHeaders& headers = msg.Headers();
    for (const std::string& line : ExtraHdrs) headers.Add(line);
    msg.SetPriority(Priority == 0 ? ptLow : Priority == 2 ? ptHigh : ptNormal);
    if (Urgent) headers.Add("Priority: urgent");
    headers.Add("Date: " + (DateTime.empty() ? FormatMailDate(LocalNow()) : DateTime));
    // A queued message brings the one made when it was queued.
    if (GetHeaderValue(headers, "Message-ID").empty()) headers.Add("Message-ID: " + NewMessageId());
    if (!Organization.empty()) headers.Add("Organization: " + Organization);

    MessageSummary = PadRight(FromAddress, 29) + " " + PadRight(Subject.substr(0, 19), 19) + " " +
                     PadRight(GetHeaderValue(headers, "Date"), 14);
    if (msg.Recipients().Count() > 0) MessageSummary += " " + msg.Recipients().Items(0).Address();

    if (ConfirmRead) headers.Add("X-Confirm-Reading-To: <" + FromAddress + ">");
    msg.SetReturnReceipt(ReturnReceipt);
    if (!ReturnReceipt) msg.SetRemoveRRHeader(false);
    if (UseMSMailHeaders) {
      headers.Add(std::string("X-MSMail-Priority: ") + (Priority == 0 ? "Low" : Priority == 2 ? "High" : "Normal"));
    }
    if (!ReplyTo.empty()) headers.Add("Reply-To: " + ReplyTo);
    msg.SetSubject(Subject);
    if (bodyFile_)
      msg.SetBodySource(BodyLines());
    else
      BuildBody(msg.Body());
    if (!HtmlFile.empty()) {
      // The names the message layouts give an HTML body: the inline first
      // part, or the alternative to the body text.
      TmsAttItem& html = msg.Attachments().AddFile(HtmlFile);
      html.SetFileName(msg.BodyEmpty() ? "_htmbody.htm" : "_alt.htm");
      html.SetContentType("text/html");
      html.SetTransferEncoding(kTransferQuotedPrintable);
    }
    // Each failure names its file ("Cannot open file ...").
    for (const std::string& path : Attachments) msg.Attachments().AddFile(path);
    if (RemoveXHeaders) {
      DeleteXHeaders(headers);
    } else {
      headers.Add("X-mailer: Velmorn 2.62 (" + XMailerName + ")");
    }
    if (!ContentType.empty() && Attachments.Count() == 0 && HtmlFile.empty()) {
      msg.SetDetermineContentType(false);
      msg.SetContentType(ContentType);
    }
  }
}

void TCustomMailer::AddRecipients(TmsMessage& msg) const {
  AddRecipientText(RecipientText, msg.Recipients());
  AddRecipientText(CCText, msg.CC());
  AddRecipientText(BCCText, msg.BCC());
  CopyAddresses(ToAddresses, msg.Recipients());
  CopyAddresses(CCAddresses, msg.CC());
  CopyAddresses(BCCAddresses, msg.BCC());
}

bool TCustomMailer::LeftInFile(int fd, const std::string& path) {
  // A descriptor of its own, read with pread: `fd` stays at its start for
  // the whole reading when the file cannot be kept after all.
  UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own) return false;
  auto file = std::make_shared<TBodyFile>(std::move(own), path);
  bool fits = true;
  bool inHeader = true;
  bool afterField = false;
  std::string header;
  file->ForEachLine([&](std::string_view line) {
    fits = fits && FitsEveryRelay(line);
    if (!inHeader) return;
    // The header block as HeaderBlock reads it: fields and their
    // continuations, up to the empty line or the first other line.
    const bool continuation = afterField && !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (line.empty() || (!continuation && !IsFieldLine(line))) {
      inHeader = false;
      return;
    }
    afterField = true;
    header.append(line);
    header += '\n';
  });
  completeFits_ = fits;
  completeFile_ = std::move(file);
  completeHeader_ = std::move(header);
  return true;
}

void TCustomMailer::BuildCompleteMessage(TmsCompleteMessage& msg) {
  if (FromAddress.empty()) throw EEmptyFromAddress(kNoSender);
  // The envelope goes into SMTP commands; the text itself is sent as it is.
  CheckHeaderFields(*this);
  msg.Sender().SetAddress(FromAddress);
  AddRecipients(msg);
  CheckEnvelope(msg, NullPath::kAllowed);
  msg.Text = completeFile_ ? std::string() : MessageText;
  msg.File = completeFile_;
  msg.FileNeedsFit = completeFile_ && !completeFits_;

  // The summary names what the text itself says, as for a composed message.
  const TStringList headers = HeaderBlock(completeFile_ ? std::string_view(completeHeader_) : MessageText);
  // Its header lines go out as they stand: none may carry a control character.
  for (int i = 0; i < headers.Count(); ++i) {
    std::string line = headers[i];
    std::replace(line.begin(), line.end(), '\r', ' ');  // line ends are the message's own business
    CheckHeaderValue("Header line " + IntToStr(i + 1), line);
  }
  std::string from = FromAddress;
  try {
    TmsMailAddress author;
    ParseAddress(GetHeaderValue(headers, "From"), author);
    if (!author.Address().empty()) from = author.Address();
  } catch (const Exception&) {
  }
  MessageSummary = PadRight(from, 29) + " " + PadRight(GetHeaderValue(headers, "Subject").substr(0, 19), 19) + " " +
                   PadRight(GetHeaderValue(headers, "Date"), 14);
  for (const TmsAddressList* list : {&msg.Recipients(), &msg.CC(), &msg.BCC()}) {
    if (list->Count() == 0) continue;
    MessageSummary += " " + list->Items(0).Address();
    break;
  }
}

bool TCustomMailer::SendMail() { return UseSMTP ? SendBySMTP() : SendNetworkMessage(); }

bool TCustomMailer::SendBySMTP() {
  std::unique_ptr<TmsSMTP> smtp;
  std::unique_ptr<TmsMessage> msg;
  PermanentFailure = false;
  RefusedRecipients.clear();
  Outcomes.clear();
  Shortage = false;
  BodyMissing = false;
  Unsettled = false;
  AttemptHosts.clear();
  try {
    msg = std::make_unique<TmsMessage>();
    // The message is made whole before any host is tried: one that cannot
    // be made (an attachment that cannot be read) fails without a word to
    // any server.
    if (!queueFileName_.empty()) LoadFromQueue(TBodyReading::kForSending);
    if (CompleteMessage) {
      auto complete = std::make_unique<TmsCompleteMessage>();
      BuildCompleteMessage(*complete);
      msg = std::move(complete);
    } else {
      BuildMessage(*msg);
    }
    smtp = std::make_unique<TmsSMTP>();
  } catch (const Exception& e) {
    LastResponse = e.Message();
    // A refused field, or a control file that cannot be read whole, never
    // gets better: no later attempt can send it.
    PermanentFailure =
        dynamic_cast<const EFieldRefused*>(&e) != nullptr || dynamic_cast<const EControlFileValue*>(&e) != nullptr;
    Shortage = dynamic_cast<const EShortage*>(&e) != nullptr || (!PermanentFailure && OutOfDescriptorsNow());
    return false;
  } catch (const std::exception& e) {
    // A thread or memory the client could not have: the host's shortage.
    LastResponse = e.what();
    Shortage = true;
    return false;
  }
  // A producer that asked for queueing gets no SMTP attempt at all.
  if (UseQueue && !QueueDir.empty()) return SaveToQueue();

  // The relay: the message's own hosts, else what the settings say now.
  const std::shared_ptr<const TRelaySnapshot> now = RelaySource ? RelaySource->Current() : nullptr;
  const TRelayTable* table = now ? &now->table : Relays;
  std::string hosts = RemoteHost;
  std::string profile;
  if (Trim(RemoteHost).empty() && now) {
    TRelayRoute route = now->RouteFor(FromAddress);
    // A notification (the null sender) that the settings give no relay goes
    // by the rule of the sender it tells, its recipient: the relay that took
    // that sender's mail.
    if (Trim(route.hosts).empty() && FromAddress == kNullPath && msg->Recipients().Count() > 0)
      route = now->RouteFor(msg->Recipients().Items(0).Address());
    if (Trim(route.hosts).empty()) {
      LastResponse = "No relay for " + FromAddress + ": RelayHost is not set in " + now->path;
      return false;
    }
    hosts = route.hosts;
    profile = route.profile;
  }
  AttemptHosts = hosts;

  // The envelope: every recipient of the lists but those settled before.
  std::vector<std::string> envelope, due;
  std::set<std::string> skip;
  for (const TmsAddressList* list : {&msg->Recipients(), &msg->CC(), &msg->BCC()})
    for (int i = 0; i < list->Count(); ++i) envelope.push_back(list->Items(i).Address());
  for (const TRecipientOutcome& o : RecordedStates)
    if (o.State != TRecipientState::kDue) skip.insert(o.Address);
  for (const std::string& a : envelope)
    if (!skip.count(a)) due.push_back(a);
  // A session kept open for the next message carries no transcript file:
  // each message's transcript is its own.
  const bool keep = Connections && Connections->Keeping() && TranscriptFile.empty();
  // Everything of this message a session needs, on a new one or a kept one.
  auto prepare = [&](TmsSMTP& session, const std::string& server) {
    session.SetWinsockLoaded(true);
    if (SMTPPort != 0) session.DefaultPort = SMTPPort;
    session.SetTimeOut(MaxTimeOut > 0 && TimeOut > MaxTimeOut ? MaxTimeOut : TimeOut);
    session.TranscriptFile = TranscriptFile;
    session.SuppressBody = SuppressMsgBody;
    session.MailMessage = msg.get();
    session.DsnNotify = DsnNotify;
    session.DsnRet = DsnRet;
    session.DsnEnvId = DsnEnvId;
    session.SkipRecipients = skip;
    session.KeepOpen = keep;
    session.Server = server;
    UseRelaySettings(session, table, profile);
  };
  std::vector<TRecipientOutcome> attempt;
  bool result = false;
  // Nobody left to send to (an attempt that settled them all was cut off
  // before its pair was finished): no host is asked.
  const uint8_t tries = due.empty() && !envelope.empty() ? 0 : 2;
  for (uint8_t host = 0; host < tries && !result; ++host) {
    // Blanks around a host belong to the list's layout ("hostA, hostB"),
    // not to the name, which would not resolve with them.
    const std::string name = Trim(ExtractWord(static_cast<size_t>(host) + 1, hosts, kHostDelims));
    if (host > 0 && name.empty()) break;
    try {
      prepare(*smtp, name);
      // The connection an earlier message left open to this relay, with
      // the same settings, carries this one too.
      if (keep)
        if (std::unique_ptr<TmsSMTP> kept = Connections->Take(smtp->ConnectionKey())) {
          prepare(*kept, name);
          smtp = std::move(kept);
        }
      smtp->Send();
      result = true;
      attempt = JudgeAttempt(*smtp, due, std::string());
    } catch (const Exception& e) {
      // The message as the failure left it: it writes itself again the
      // same way for the next host.
      LastResponse = e.Message();
      // A message this relay can never take fails for good, as a 5xx does.
      const bool unfit = dynamic_cast<const EMessageUnfit*>(&e) != nullptr;
      PermanentFailure = dynamic_cast<const EPermanentError*>(&e) != nullptr || unfit;
      attempt = JudgeAttempt(*smtp, due, LastResponse);
      if (unfit)
        for (TRecipientOutcome& o : attempt) o.State = TRecipientState::kFailed;
    }
  }
  // A failure that left every recipient due while the process could open
  // nothing was the shortage's, not the relay's.
  if (!result && !PermanentFailure && OutOfDescriptorsNow()) Shortage = true;
  Outcomes = MergeOutcomes(envelope, RecordedStates, attempt);
  for (const TRecipientOutcome& o : Outcomes)
    if (o.Now && o.State == TRecipientState::kFailed) RefusedRecipients.push_back(o.Address + " " + o.Reply);
  // The component goes first: it still refers to the message. A session
  // at rest after this message stays open for the next one.
  if (keep && result) Connections->Keep(std::move(smtp));
  smtp.reset();
  msg.reset();
  return result;
}

void TCustomMailer::UseRelaySettings(TmsSMTP& smtp, const TRelayTable* table, const std::string& profile) const {
  static const TRelayTable none;
  ApplyRelaySettings((table ? *table : none).For(smtp.HostPart(), RelayOverrides, profile), smtp);
}

bool TCustomMailer::SendNetworkMessage() {
  std::string body;
  BuildBody(body);
  // The target is outside input: it goes to the program as one argument and
  // the text on standard input, never through a shell.
  RunCommand({"smbclient", "-M", FromName, "-N"}, 0, 18, "Subject: " + Subject + "\r\n\r\n" + body);
  return true;
}

}  // namespace tw
