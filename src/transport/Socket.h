// The socket component: one TCP client connection over IPv4 or IPv6, in the
// clear or under TLS. It resolves the server to every address it has and
// tries each in turn, sends lines and streams, reads reply lines, starts TLS
// on the open connection, bounds every wait by its time counter, turns every
// failure into a typed error with a fixed text, and records an optional
// transcript of the dialogue.
//
// The socket is non-blocking; every wait is a poll() on it (and on the
// thread's cancel signal) until the event or the counter's deadline. A socket
// belongs to the thread that uses it; nothing here is shared between threads
// except the process-wide local host name.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Streams.h"
#include "base/StringList.h"
#include "base/UniqueFd.h"
#include "transport/SocketErrors.h"
#include "transport/TimeCounter.h"

namespace tw {

class TStream;
class TagSocket;
class TTlsSession;
struct TTlsOptions;

using TNotifyEvent = std::function<void(TagSocket& sender)>;
// Fired before an error is raised; for ESocketError the handler may replace msg.
using TmsErrorEvent = std::function<void(TagSocket& sender, std::string& msg)>;
// Progress of SendStream: percentage and bytes of the stream sent so far.
using TmsProgressEvent = std::function<void(TagSocket& sender, int perc, int64_t transferred)>;

// The local host name as gethostname gave it at first use; empty when that failed.
const std::string& CachedLocalName();
// The resolver's canonical name (AI_CANONNAME) of that host name, looked up
// once per process on a helper thread that may take at most 3 seconds; the
// host name itself when the lookup fails or runs out.
const std::string& CanonicalLocalName();
// That name for texts that must name a host: "localhost" when there is none.
std::string FullyQualifiedHostName();
// Starts that look-up without waiting for it, so that it runs while other
// work goes on.
void StartCanonicalNameLookup();

// The most a whole reply (continuation lines included) may hold, in bytes.
constexpr size_t kMaxReplyBytes = size_t{64} * 1024;
// The reason given when the server closes the connection instead of replying.
inline constexpr const char* kClosedByRemote = "Connection closed by remote host";

// How SendStream treats the bytes of the stream.
enum class TStreamMode {
  smUnchanged,  // every byte as it is
  // Message data: a "." is put before every line that begins with ".", and
  // the caller sends the end-of-data line next.
  smDotStuffed,
};

class TagSocket {
  friend class TSocketDataWriter;

 public:
  TagSocket();
  virtual ~TagSocket();
  TagSocket(const TagSocket&) = delete;
  TagSocket& operator=(const TagSocket&) = delete;

  // Server host, optionally followed by ":" and a port number; an address in
  // brackets ("[2001:db8::1]:2525", "[192.0.2.1]") may carry a port too.
  std::string Server;
  // Port used when Server names none and the service lookup fails.
  uint16_t DefaultPort = 0;
  // The transcript records "Message body suppressed." instead of the data.
  bool SuppressBody = true;
  // File that receives the transcript when the socket is destroyed; empty
  // means no transcript is kept.
  std::string TranscriptFile;

  TNotifyEvent OnOpen, OnClosing, OnClosed, OnCancel;
  TmsErrorEvent OnError;
  TmsProgressEvent OnProgress;

  // Seconds every wait may take; kept in the time counter.
  int32_t TimeOut() const { return counter_.TimeOut; }
  void SetTimeOut(int32_t seconds) { counter_.TimeOut = seconds; }

  // The process-wide socket binding: setting false unloads it for everyone.
  bool WinsockLoaded() const;
  void SetWinsockLoaded(bool value);

  // Resolves host and port and creates the socket; fires OnOpen first.
  virtual void Open();
  // Connects to the resolved address; a refused or failed connection ends
  // the wait at once with its own error and leaves no socket.
  void ConnectSocket();
  // Reads one line (without its line end) and returns its reply code; -1 for
  // a line without one, and -1 with an empty line when the server closed the
  // connection before a whole line came (the socket is then closed). A line
  // is cut at 1024 bytes and the rest of it dropped.
  int32_t ReadLine(std::string& line);
  // Reads a whole reply (continuation lines such as "250-first" included)
  // into LastReply and returns the code of its first line. The reply ends
  // with a line of its code followed by a blank, or of the code alone. The
  // whole reply must come within the time-out and within kMaxReplyBytes:
  // otherwise the connection is closed with ETimedOutError, or ESocketError
  // naming the server. A connection the server closes before a reply raises
  // ESocketError with kClosedByRemote.
  int32_t ReadReply();
  // The same within a wait of its own, in seconds.
  int32_t ReadReply(int32_t seconds);
  // Sends the text and CR LF.
  void SendLine(const std::string& text);
  // Sends the lines, each with CR LF, in one write (a pipelined group of
  // commands); the transcript shows each. A line holding CR or LF refuses
  // the whole group before anything is sent.
  void SendLines(const std::vector<std::string>& lines);
  // As SendLine; the transcript records `shown` instead of the text, so that
  // no secret reaches it.
  void SendSecretLine(const std::string& text, const std::string& shown);
  // Starts TLS on the connected socket (bytes the server sent before are
  // dropped) and completes the handshake within the time-out. A failure
  // closes the socket and raises ETlsError with its reason.
  void StartTls(const TTlsOptions& options);
  bool TlsActive() const { return tls_ != nullptr; }
  // Protocol version and cipher of the TLS session; empty in the clear.
  std::string TlsDescription() const;
  // The TLS handshake resumed an earlier session of the same server.
  bool TlsResumed() const;
  // The local end of the connection as an address literal: "[192.0.2.1]"
  // or "[IPv6:2001:db8::1]"; empty when not connected.
  std::string LocalAddressLiteral() const;
  // The address connected to (or last tried), as text.
  const std::string& RemoteAddressText() const { return remoteText_; }
  // Sends every byte of the stream from its start in chunks of 64 KiB,
  // with OnProgress after each chunk and once more with (0, 0) at the end.
  void SendStream(TStream& stream, TStreamMode mode = TStreamMode::smUnchanged);
  virtual void Close();
  // Abandons the current wait and closes; the wait raises ECanceledError.
  virtual void Cancel();
  // Clears the per-connection flags; belongs before each new connection.
  virtual void ResetState();
  // The integer value of the line's first three characters; -1 when they
  // do not form a number.
  virtual int32_t ReplyCode(const std::string& line);

  bool Connected() const { return static_cast<bool>(fd_); }
  // Raises ESocketError with the text of the number (after OnError); a
  // number of 0 raises nothing. Error 10054 closes the socket first.
  void RaiseError(uint32_t number);
  // "Server property is required" when Server is empty.
  void CheckServer();
  std::string HostPart() const;
  int32_t PortPart() const;

  const std::string& LastReply() const { return lastReply_; }
  // Every line of the last reply ReadReply read, in order.
  const std::vector<std::string>& ReplyLines() const { return replyLines_; }
  const std::string& LocalName() const { return localName_; }
  // Server address in network byte order (0 for an IPv6 address) and port in
  // host byte order, as found by Open and then connected to.
  uint32_t RemoteAddress() const { return remoteAddress_; }
  uint16_t Port() const { return port_; }
  bool Canceled() const { return canceled_; }
  bool PeerClosed() const { return peerClosed_; }
  const TStringList& Transcript() const { return transcript_; }
  int SocketHandle() const { return fd_.get(); }

 protected:
  // Service for the port lookup; empty means none ("smtp" in the SMTP client).
  std::string LookupService;

  // As SendLine; with moreFollows the line may wait in the kernel for the
  // next line sent without it, so that both leave in one segment.
  void SendLine(const std::string& text, bool moreFollows);
  void SendLine(const std::string& text, bool moreFollows, const std::string* shown);

  // Refuses a command line holding CR or LF (ESocketError).
  static void CheckCommandLine(const std::string& text, const std::string* shown);
  // Sends the bytes within one time-out count.
  void SendData(const std::string& data, bool moreFollows);
  [[noreturn]] void RaiseTimedOut();
  [[noreturn]] void RaiseCanceled();
  // The dot-stuffing state of message data between its chunks.
  struct TDataChunks {
    bool lineStart = true;
    std::string stuffed;
  };
  // Sends one chunk of SendStream's (or a TSocketDataWriter's) data.
  void SendChunk(const char* buf, size_t n, TStreamMode mode, TDataChunks& state);
  // Raises when the last wait timed out or was cancelled.
  void RaiseIfStopped();
  // Adds a line of the client's own to the transcript (when one is kept).
  void AddTranscript(std::string entry);

 public:
  // A host lookup in progress (its helper and the waiting socket share it).
  struct Lookup;

 private:
  void GetLocalName();
  void ResolveHost();
  void ResolvePort();
  void CreateSocket();
  void CreateSocket(int family);
  // One connection attempt; leaves connectDone_ or asyncFailed_ or the
  // counter's time-out set.
  void ConnectTo(const sockaddr_storage& address);
  // Closes the descriptor (and TLS) without events.
  void CloseDescriptor();
  int SocketFamily() const;
  // One read or write of the plain socket or of TLS, as recv and send
  // answer; with EAGAIN, waitFor says which readiness to poll for.
  ssize_t Receive(char* buf, size_t size, short& waitFor);
  ssize_t Transmit(const char* data, size_t size, int flags, short& waitFor);
  // Raises the error of a failed read or write: TLS's own reason, or the
  // system error's number.
  [[noreturn]] void RaiseIoError(int err);
  void AbandonLookup();
  // Polls the socket for the events until they come, the count runs out,
  // Cancel is called or the socket is gone; returns the events seen or 0.
  short WaitSocket(short events);
  // Sends all bytes within the running count; returns false when the wait
  // ended by time-out or Cancel.
  bool SendAll(const char* data, size_t size, bool restartOnProgress, bool moreFollows);
  void Fire(const TNotifyEvent& event);
  // The pending error of the socket as a WinSock number (0 when none).
  uint32_t PendingError();
  // Starts the count of one wait: the reply's deadline while a reply is
  // read, else a fresh time-out.
  void StartWaitCount();

  UniqueFd fd_;
  TTimeCounter counter_;
  std::shared_ptr<Lookup> lookup_;  // pending host lookup
  uint32_t remoteAddress_ = 0;
  std::vector<sockaddr_storage> addresses_;  // of the server, from Open
  std::string remoteText_;
  std::unique_ptr<TTlsSession> tls_;
  std::string localName_;
  uint16_t port_ = 0;
  TStringList transcript_;
  std::string lastReply_;
  std::vector<std::string> replyLines_;

  // While ReadReply runs: its deadline and the bytes taken so far.
  bool replyBounded_ = false;
  TTimeCounter::Clock::time_point replyDeadline_{};
  size_t replyBytes_ = 0;

  // Bytes received (decrypted, under TLS) and not yet taken as reply lines:
  // in_[inStart_, inEnd_).
  std::array<char, 4096> in_{};
  size_t inStart_ = 0;
  size_t inEnd_ = 0;

  bool canceled_ = false;
  bool hostLookupDone_ = false;
  bool serviceLookupDone_ = false;
  bool connectDone_ = false;
  bool readReady_ = false;
  bool peerClosed_ = false;
  bool asyncFailed_ = false;
  uint32_t asyncError_ = 0;
};

// A write-only stream over a connection for a text made while it goes out
// (a message written block by block): what is written goes as SendStream
// sends a stream's bytes, in chunks of 64 KiB, dot-stuffed in the mode
// smDotStuffed, with the transcript and OnProgress (against `size`, the
// text's expected length) as there. Finish sends what is left; bytes of a
// writer left unfinished (the text failed half-way) are never sent.
class TSocketDataWriter : public TStream {
 public:
  TSocketDataWriter(TagSocket& socket, TStreamMode mode, int64_t size);

  size_t Read(void* buffer, size_t n) override;
  size_t Write(const void* buffer, size_t n) override;
  // Only where the writing stands can be asked for.
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  void SetSize(int64_t size) override;
  void Finish();

 private:
  void SendBuffered();

  TagSocket& socket_;
  TStreamMode mode_;
  int64_t size_;
  int64_t sent_ = 0;
  std::string buf_;
  TagSocket::TDataChunks chunks_;
};

}  // namespace tw
