#include "transport/SmtpClient.h"

#include "base/StringUtils.h"
#include "message/Message.h"
#include "platform/MessagePump.h"

namespace tw {

namespace {
int ReplyClass(int32_t code) { return code / 100; }
}  // namespace

TmsSMTP::TmsSMTP() {
  DefaultPort = 25;
  LookupService = "smtp";
}

void TmsSMTP::Send() {
  accepted_ = false;
  // A link left open by an earlier transaction is never reused.
  if (Connected()) Close();
  try {
    Connect();
    SendMessage();
  } catch (const ThreadCancelled&) {
    // A cancelled thread unwinds without talking to the server again.
    Close();
    throw;
  } catch (...) {
    SayGoodbye();
    throw;
  }
  SayGoodbye();
}

void TmsSMTP::SayGoodbye() {
  try {
    Disconnect();
  } catch (const ThreadCancelled&) {
    // Cancelled while saying goodbye: the outcome is known, the thread
    // learns of its cancellation at its next wait.
  } catch (const Exception&) {
  }
  Close();
}

void TmsSMTP::Open() {
  CheckServer();
  ResetState();
  TagSocket::Open();
}

void TmsSMTP::ExpectReply(int replyClass) {
  if (ReplyClass(ReadReply()) != replyClass) throw EServerError(LastReply());
}

void TmsSMTP::Login() {
  ConnectSocket();
  ExpectReply(2);
  SendLine("HELO " + LocalName());
  if (ReplyClass(ReadReply()) != 2) {
    SendLine("HELO");
    ExpectReply(2);
  }
}

void TmsSMTP::Logout() {
  PumpMessages();
  SendLine("QUIT");
  ExpectReply(2);
}

void TmsSMTP::SendMessage() {
  if (!MailMessage) RaiseError(kMsgNoMailMessage);
  MailMessage->Validate();
  messageStream_ = std::make_unique<TTempFileStream>();
  struct Release {
    std::unique_ptr<TTempFileStream>& stream;
    ~Release() { stream.reset(); }
  } release{messageStream_};

  if (OnPrepare) OnPrepare(*this);
  MailMessage->SaveToStream(*messageStream_);
  SendEnvelope();
  SendData();
  if (OnMailSent) OnMailSent(*this);
}

void TmsSMTP::SendEnvelope() {
  if (!MailMessage) RaiseError(kMsgNoMailMessage);
  if (OnSending) OnSending(*this);
  const std::string& from = MailMessage->Sender().Address();
  if (!from.empty()) {
    SendLine(CutShort("MAIL FROM:<" + from + ">"));
    ExpectReply(2);
  }
  for (const TmsAddressList* list : {&MailMessage->Recipients(), &MailMessage->CC(), &MailMessage->BCC()}) {
    for (int i = 0; i < list->Count(); ++i) {
      const std::string address = list->Items(i).Address();
      SendLine(CutShort("RCPT TO:<" + address + ">"));
      if (ReplyClass(ReadReply()) == 2) continue;
      bool proceed = false;
      if (OnAddressRejected) OnAddressRejected(*this, address, LastReply(), proceed);
      if (!proceed) throw EServerError(LastReply());
    }
  }
  SendLine("DATA");
  ExpectReply(3);
}

void TmsSMTP::SendData() {
  // The text exists only while SendMessage runs.
  if (!MailMessage || !messageStream_) RaiseError(kMsgNoMailMessage);
  SendStream(*messageStream_, TStreamMode::smDotStuffed);
  SendLine("", true);
  SendLine(".");
  ExpectReply(2);
  accepted_ = true;
}

}  // namespace tw
