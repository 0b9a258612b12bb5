// Errors of the transport and the message texts, by number, that the socket
// and the SMTP client raise: the socket's own texts (57000-57012), the SMTP
// client's "MailMessage property must be assigned" (57102) and the WinSock
// error table (10000-11004). These texts reach the activity log unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/Exception.h"

namespace tw {

// The socket library is missing, not loaded, or lacks a function.
TW_DECLARE_EXCEPTION(EWinsockDLLError, Exception);
// Every error raised by the socket's RaiseError: error numbers and checks.
TW_DECLARE_EXCEPTION(ESocketError, Exception);
// A server reply outside the expected class; the text is the reply line.
TW_DECLARE_EXCEPTION(EServerError, Exception);
// A refusal that ends the message's attempts: 5xx to MAIL, DATA or the end
// of data, or to every recipient (552 to RCPT excepted).
TW_DECLARE_EXCEPTION(EPermanentError, EServerError);
// The SMTP client stops a session by a rule of its own (AUTH without TLS,
// a message over the server's size limit); the text names the relay.
TW_DECLARE_EXCEPTION(ESmtpSessionError, Exception);
// A wait of the socket ran out of time: "Operation timed out".
TW_DECLARE_EXCEPTION(ETimedOutError, Exception);
// A wait of the socket ended by Cancel: "Operation has been canceled".
TW_DECLARE_EXCEPTION(ECanceledError, Exception);

// Message numbers of the transport.
constexpr uint32_t kMsgTimedOut = 57000;
constexpr uint32_t kMsgCanceled = 57001;
constexpr uint32_t kMsgServerRequired = 57002;
constexpr uint32_t kMsgInvalidVersion = 57003;
constexpr uint32_t kMsgResolveError = 57004;
constexpr uint32_t kMsgNotConnected = 57008;
constexpr uint32_t kMsgFunctionNotFound = 57010;  // "Function %s not found"
constexpr uint32_t kMsgNotLoaded = 57011;
constexpr uint32_t kMsgWinsockNotFound = 57012;
constexpr uint32_t kMsgNoMailMessage = 57102;

// WinSock error numbers the transport raises by name.
constexpr uint32_t kWsaEWouldBlock = 10035;
constexpr uint32_t kWsaEConnReset = 10054;
constexpr uint32_t kWsaHostNotFound = 11001;

// The text of a message number; nothing when the table has none.
std::optional<std::string> TransportMessageText(uint32_t number);

// The text the socket raises for an error number: the table's text, or
// "Error #" followed by the decimal number.
std::string SocketErrorText(uint32_t number);

}  // namespace tw
