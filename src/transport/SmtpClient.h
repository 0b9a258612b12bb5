// The SMTP client: delivers one message to one server in one connection with
// the minimal dialogue of RFC 821 (greeting, HELO, MAIL, one RCPT per
// address, DATA, the text, the end of data, QUIT). Every reply is judged by
// the first digit of its code; a refusal raises EServerError with the
// server's reply line.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "transport/MailBase.h"
#include "transport/TempFile.h"

namespace tw {

class TmsMessage;

// A recipient was refused; setting proceed goes on with the next one.
using TmsAddressRejectedEvent = std::function<void(TagSocket& sender, const std::string& theAddress,
                                                   const std::string& serverReply, bool& proceed)>;

class TmsSMTP : public TmsMailBase {
 public:
  TmsSMTP();

  // The message to send; not owned.
  TmsMessage* MailMessage = nullptr;

  TNotifyEvent OnPrepare;   // before the message writes its text
  TNotifyEvent OnSending;   // before the envelope commands
  TNotifyEvent OnMailSent;  // after the server accepted the message
  TmsAddressRejectedEvent OnAddressRejected;

  // The whole transaction on a new connection: Connect, SendMessage, and
  // always Disconnect. The goodbye cannot change the outcome: its errors are
  // dropped (the socket is closed all the same), so a message the server
  // accepted stays delivered and a refusal keeps its own reason.
  void Send();
  // True once the server has accepted the message data (2xx after the end
  // of data) in the last Send.
  bool Accepted() const { return accepted_; }

  void Open() override;
  void Login() override;
  void Logout() override;

  // Validation, message text, envelope and data.
  void SendMessage();
  void SendEnvelope();
  void SendData();

 private:
  // Reads a reply and raises EServerError with its last line when its class
  // (the code's first digit) is not the expected one.
  void ExpectReply(int replyClass);

  // Logout and Close with every error dropped.
  void SayGoodbye();

  // The message text; exists only while SendMessage runs.
  std::unique_ptr<TTempFileStream> messageStream_;
  bool accepted_ = false;
};

}  // namespace tw
