#include "transport/Socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/Format.h"
#include "base/Streams.h"
#include "base/StringUtils.h"
#include "base/Waitable.h"
#include "platform/MessagePump.h"
#include "transport/SocketLayer.h"
#include "transport/TlsSession.h"

namespace tw {

namespace {

constexpr size_t kMaxHostName = 127;          // the host name buffer holds 128 bytes
constexpr size_t kMaxServiceName = 63;        // the service name buffer holds 64 bytes
constexpr size_t kReplyBuffer = 1024;         // a reply line is cut at this length
constexpr size_t kMaxAddresses = 8;           // addresses of one name tried before the host counts as failed
constexpr int kCanonicalNameLookupMs = 3000;  // the one look-up of the local host's full name
// Message data is read and sent in chunks of this size: a few large writes
// per message rather than one small write per line or page.

__extension__ typedef unsigned __int128 uint128;

// transferred * 100 / size, rounded to the nearest integer, halves to even.
int Percentage(int64_t transferred, int64_t size) {
  if (size <= 0) return 100;
  uint128 num = static_cast<uint128>(transferred < 0 ? 0 : transferred) * 100u;
  uint128 den = static_cast<uint128>(size);
  uint128 q = num / den;
  uint128 twice = (num % den) * 2u;
  if (twice > den || (twice == den && (q & 1u))) ++q;
  return static_cast<int>(q);
}

uint32_t PollTimeout(int ms) { return ms < 0 ? kInfinite : static_cast<uint32_t>(ms); }

// A TLS step as recv and send would answer it: bytes, 0 for the end, or -1
// with EAGAIN (and the readiness to wait for) or EPROTO for a failure.
ssize_t AsSocketResult(TTlsSession::Step step, size_t count, short& waitFor) {
  switch (step) {
    case TTlsSession::Step::kDone: return static_cast<ssize_t>(count);
    case TTlsSession::Step::kClosed: return 0;
    case TTlsSession::Step::kWantRead:
    case TTlsSession::Step::kWantWrite:
      waitFor = step == TTlsSession::Step::kWantRead ? POLLIN : POLLOUT;
      errno = EAGAIN;
      return -1;
    case TTlsSession::Step::kFailed: break;
  }
  errno = EPROTO;
  return -1;
}

// "192.0.2.1" or "2001:db8::1".
std::string AddressText(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* raw = a.ss_family == AF_INET6
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(a).sin_addr);
  return ::inet_ntop(a.ss_family, raw, buf, sizeof buf) ? std::string(buf) : std::string();
}

}  // namespace

// A host lookup run by a helper of the lookup pool. The helper keeps the
// state alive, so the waiting socket may abandon it at any time (time-out,
// Cancel, thread cancellation) and the helper still finishes safely on its
// own.
struct TagSocket::Lookup {
  TSignal done;
  std::string host;
  uint32_t error = 0;                       // WinSock number, 0 on success
  std::vector<sockaddr_storage> addresses;  // IPv4 and IPv6, in the resolver's order
  std::atomic<bool> finished{false};

  static void Run(const std::shared_ptr<Lookup>& self) {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int r = ::getaddrinfo(self->host.c_str(), nullptr, &hints, &res);
    if (r != 0) {
      self->error = WinsockErrorFromGai(r, errno);
      if (self->error == 0) self->error = 11003;
    } else {
      for (auto* p = res; p && self->addresses.size() < kMaxAddresses; p = p->ai_next) {
        if ((p->ai_family != AF_INET && p->ai_family != AF_INET6) || !p->ai_addr) continue;
        // An answer of 255.255.255.255 cannot be told from a failure.
        if (p->ai_family == AF_INET && reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr == INADDR_NONE)
          continue;
        sockaddr_storage a{};
        std::memcpy(&a, p->ai_addr, p->ai_addrlen);
        self->addresses.push_back(a);
      }
      ::freeaddrinfo(res);
      if (self->addresses.empty()) self->error = 11004;
    }
    // The answer is published with release order before the signal; the
    // waiter reads it after an acquire of the same flag.
    self->finished.store(true, std::memory_order_release);
    self->done.Signal();
  }
};

namespace {

// Host lookups run on a few helper threads that live as long as the
// process, so a burst of sends neither starts a thread per name nor lets
// them grow without bound. A lookup its socket has abandoned before a
// helper took it up is dropped unread.
class TLookupPool {
 public:
  static constexpr size_t kThreads = 4;
  static constexpr size_t kMaxWaiting = 256;

  // Never destroyed: helpers may still wait in it while the process ends.
  static TLookupPool& Instance() {
    static TLookupPool* pool = new TLookupPool;
    return *pool;
  }

  // Queues the lookup; false when it cannot (too many waiting, or no
  // helper thread could be started).
  bool Post(std::shared_ptr<TagSocket::Lookup> lookup) {
    std::lock_guard<std::mutex> guard(lock_);
    if (waiting_.size() >= kMaxWaiting) return false;
    if (threads_ < kThreads && idle_ == 0) {
      try {
        std::thread([this] { Serve(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        if (threads_ == 0) return false;
      }
    }
    waiting_.push_back(std::move(lookup));
    ready_.notify_one();
    return true;
  }

 private:
  void Serve() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      ++idle_;
      ready_.wait(guard, [this] { return !waiting_.empty(); });
      --idle_;
      std::shared_ptr<TagSocket::Lookup> next = std::move(waiting_.front());
      waiting_.pop_front();
      // Only the queue held it: nobody waits for the answer any more.
      if (next.use_count() == 1) continue;
      guard.unlock();
      TagSocket::Lookup::Run(next);
      next.reset();
      guard.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<TagSocket::Lookup>> waiting_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

}  // namespace

const std::string& CachedLocalName() {
  static const std::string name = [] {
    char buf[512] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  }();
  return name;
}

namespace {

// The one look-up of the canonical name: started by the first caller of
// StartCanonicalNameLookup or CanonicalLocalName, answered on its future.
std::shared_future<std::string>& CanonicalNameAnswer() {
  static std::shared_future<std::string> answer = [] {
    const std::string& host = CachedLocalName();
    auto result = std::make_shared<std::promise<std::string>>();
    std::shared_future<std::string> future = result->get_future().share();
    if (host.empty()) {
      result->set_value(host);
      return future;
    }
    // The thread owns its share of the promise: a lookup that outlives the
    // wait ends on its own.
    std::thread([host, result] {
      struct addrinfo hints {};
      hints.ai_flags = AI_CANONNAME;
      hints.ai_socktype = SOCK_STREAM;
      struct addrinfo* res = nullptr;
      std::string canonical;
      if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
        if (res && res->ai_canonname) canonical = res->ai_canonname;
        ::freeaddrinfo(res);
      }
      result->set_value(canonical);
    }).detach();
    return future;
  }();
  return answer;
}

}  // namespace

void StartCanonicalNameLookup() { CanonicalNameAnswer(); }

std::string FullyQualifiedHostName() {
  const std::string& name = CanonicalLocalName();
  return name.empty() ? "localhost" : name;
}

const std::string& CanonicalLocalName() {
  static const std::string name = [] {
    std::string canonical;
    auto& answer = CanonicalNameAnswer();
    if (answer.wait_for(std::chrono::milliseconds(kCanonicalNameLookupMs)) == std::future_status::ready)
      canonical = answer.get();
    return canonical.empty() ? CachedLocalName() : canonical;
  }();
  return name;
}

TagSocket::TagSocket() = default;

TagSocket::~TagSocket() {
  // A socket left open (say after a failed closing command) is closed here
  // without events: the owner is already gone.
  tls_.reset();
  fd_.Reset();
  if (!TranscriptFile.empty()) {
    try {
      TFileStream file(TranscriptFile, FileMode::Create);
      file.WriteString(transcript_.Text());
      file.Flush();
    } catch (const Exception&) {
      // A transcript that cannot be written is dropped silently.
    }
  }
}

bool TagSocket::WinsockLoaded() const { return Winsock().IsLoaded(); }

void TagSocket::SetWinsockLoaded(bool value) {
  if (value)
    Winsock().Load();
  else
    Winsock().Unload();
}

void TagSocket::Fire(const TNotifyEvent& event) {
  if (event) event(*this);
}

void TagSocket::AddTranscript(std::string entry) {
  if (!TranscriptFile.empty()) transcript_.Add(std::move(entry));
}

// "[address]" or "[address]:port" (an IPv6 address needs the brackets to
// carry a port); a text with two or more colons and no brackets is a bare
// IPv6 address; anything else is "host" or "host:port".
std::string TagSocket::HostPart() const {
  if (!Server.empty() && Server[0] == '[') {
    const size_t close = Server.find(']');
    std::string inside = Server.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (inside.size() > 5 && SameText(inside.substr(0, 5), "IPv6:")) inside.erase(0, 5);
    return inside;
  }
  size_t colon = Server.find(':');
  if (colon != std::string::npos && Server.find(':', colon + 1) != std::string::npos) {
    in6_addr probe{};
    if (::inet_pton(AF_INET6, Server.c_str(), &probe) == 1) return Server;
  }
  return colon == std::string::npos ? Server : Server.substr(0, colon);
}

int32_t TagSocket::PortPart() const {
  size_t colon;
  if (!Server.empty() && Server[0] == '[') {
    const size_t close = Server.find(']');
    if (close == std::string::npos || close + 1 >= Server.size() || Server[close + 1] != ':') return 0;
    colon = close + 1;
  } else {
    colon = Server.find(':');
    if (colon == std::string::npos || HostPart() == Server) return 0;
  }
  return StrToIntDef(std::string_view(Server).substr(colon + 1), 0);
}

void TagSocket::CheckServer() {
  if (Server.empty()) RaiseError(kMsgServerRequired);
}

int32_t TagSocket::ReplyCode(const std::string& line) {
  int32_t code = 0;
  return TryStrToInt(std::string_view(line).substr(0, 3), code) ? code : -1;
}

void TagSocket::Open() {
  Fire(OnOpen);
  CheckServer();
  Winsock().CheckLoaded();
  GetLocalName();
  ResolveHost();
  ResolvePort();
  CreateSocket();
}

void TagSocket::GetLocalName() { localName_ = CachedLocalName().empty() ? HostPart() : CachedLocalName(); }

void TagSocket::ResolveHost() {
  // The host text ends at its first NUL, as a C string would.
  std::string host = HostPart().c_str();
  if (host.size() > kMaxHostName) RaiseError(kMsgResolveError);
  addresses_.clear();
  in_addr_t direct = ::inet_addr(host.c_str());
  if (direct != INADDR_NONE) {
    sockaddr_storage a{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = direct;
    addresses_.push_back(a);
    remoteAddress_ = direct;
    return;
  }
  in6_addr direct6{};
  if (::inet_pton(AF_INET6, host.c_str(), &direct6) == 1) {
    sockaddr_storage a{};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = direct6;
    addresses_.push_back(a);
    remoteAddress_ = 0;
    return;
  }

  auto state = std::make_shared<Lookup>();
  state->host = host;
  if (!TLookupPool::Instance().Post(state)) RaiseError(WinsockErrorFromErrno(EAGAIN));
  lookup_ = state;

  counter_.StartCounting();
  while (!hostLookupDone_ && !counter_.TimedOut() && !canceled_) {
    PumpMessages();
    struct pollfd p {
      state->done.Fd(), POLLIN, 0
    };
    int r = PollWithCancel(&p, 1, PollTimeout(counter_.RemainingMs()));
    if (r > 0 && state->finished.load(std::memory_order_acquire)) {
      hostLookupDone_ = true;
      asyncError_ = state->error;
      asyncFailed_ = asyncError_ != 0;
    }
  }
  counter_.StopCounting();
  lookup_.reset();

  if (asyncFailed_) RaiseError(asyncError_);
  if (counter_.TimedOut()) RaiseTimedOut();
  if (canceled_) RaiseCanceled();
  PumpMessages();
  if (state->addresses.empty()) RaiseError(kMsgResolveError);
  addresses_ = state->addresses;
  const sockaddr_storage& first = addresses_.front();
  remoteAddress_ = first.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(first).sin_addr.s_addr : 0;
}

void TagSocket::ResolvePort() {
  uint16_t n = static_cast<uint16_t>(PortPart() & 0xFFFF);
  if (n != 0) {
    port_ = n;
    return;
  }
  if (canceled_) RaiseCanceled();
  port_ = DefaultPort;
  if (LookupService.empty() || LookupService.size() > kMaxServiceName) return;
  // The services file is local, so this lookup needs no bounded wait.
  struct servent entry {};
  struct servent* found = nullptr;
  char buf[1024];
  if (::getservbyname_r(LookupService.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found) {
    serviceLookupDone_ = true;
    port_ = ntohs(static_cast<uint16_t>(found->s_port));
  }
}

void TagSocket::CreateSocket() { CreateSocket(addresses_.empty() ? AF_INET : addresses_.front().ss_family); }

void TagSocket::CreateSocket(int family) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) RaiseError(WinsockErrorFromErrno(errno));
  // Commands and data pieces are small writes followed by a wait for the
  // reply; without this Nagle's algorithm holds them for the peer's delayed
  // acknowledgement.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = std::move(fd);
}

uint32_t TagSocket::PendingError() {
  int err = 0;
  socklen_t len = sizeof err;
  if (!fd_) return WinsockErrorFromErrno(EBADF);
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err == 0 ? 0 : WinsockErrorFromErrno(err);
}

short TagSocket::WaitSocket(short events) {
  for (;;) {
    PumpMessages();
    if (canceled_ || !fd_ || counter_.TimedOut()) return 0;
    struct pollfd p {
      fd_.get(), events, 0
    };
    int r = PollWithCancel(&p, 1, PollTimeout(counter_.RemainingMs()));
    if (r < 0) RaiseError(WinsockErrorFromErrno(errno));
    if (r > 0 && p.revents != 0) return p.revents;
  }
}

void TagSocket::ConnectSocket() {
  if (canceled_) RaiseCanceled();
  Winsock().CheckLoaded();
  if (addresses_.empty()) RaiseError(kMsgResolveError);
  // Each address of the name in turn, each with its own time-out; the host
  // has failed when the last one has.
  for (size_t i = 0; i < addresses_.size(); ++i) {
    const bool last = i + 1 == addresses_.size();
    if (fd_ && SocketFamily() != addresses_[i].ss_family) CloseDescriptor();
    if (!fd_) CreateSocket(addresses_[i].ss_family);
    ConnectTo(addresses_[i]);
    if (connectDone_ || canceled_ || last) break;
    AddTranscript("Connection to " + remoteText_ + " failed; trying the next address");
    CloseDescriptor();
    counter_.SetTimedOut(false);
    asyncFailed_ = false;
    asyncError_ = 0;
  }
  if (canceled_) RaiseCanceled();
  if (asyncFailed_) {
    // A connection that failed is of no further use: close it, so that no
    // closing command is tried on it and its own error is the one reported.
    Close();
    RaiseError(asyncError_);
  }
  if (counter_.TimedOut()) RaiseTimedOut();
}

void TagSocket::ConnectTo(const sockaddr_storage& address) {
  sockaddr_storage addr = address;
  socklen_t len = sizeof(sockaddr_in);
  if (addr.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(addr).sin6_port = htons(port_);
    len = sizeof(sockaddr_in6);
    remoteAddress_ = 0;
  } else {
    reinterpret_cast<sockaddr_in&>(addr).sin_port = htons(port_);
    remoteAddress_ = reinterpret_cast<sockaddr_in&>(addr).sin_addr.s_addr;
  }
  remoteText_ = AddressText(address);

  counter_.StartCounting();
  if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
    connectDone_ = true;
  } else if (errno != EINPROGRESS && errno != EINTR) {
    asyncFailed_ = true;
    asyncError_ = WinsockErrorFromErrno(errno);
  }
  while (!connectDone_ && !asyncFailed_ && !canceled_ && !counter_.TimedOut()) {
    if (WaitSocket(POLLOUT) == 0) continue;
    uint32_t err = PendingError();
    if (err != 0) {
      asyncFailed_ = true;
      asyncError_ = err;
    } else {
      connectDone_ = true;
    }
  }
  counter_.StopCounting();
}

int32_t TagSocket::ReadLine(std::string& line) {
  if (!Connected()) RaiseError(kMsgNotConnected);
  Winsock().CheckLoaded();

  // Bytes already received, or decrypted by TLS, are not seen by poll().
  if (inStart_ < inEnd_ || (tls_ && tls_->Pending() > 0)) readReady_ = true;
  StartWaitCount();
  while (!readReady_ && !canceled_ && !asyncFailed_ && !counter_.TimedOut()) {
    short ev = WaitSocket(POLLIN);
    if (ev == 0) continue;
    // POLLIN or POLLHUP: bytes to read, or the end of the stream.
    uint32_t err = (ev & POLLERR) ? PendingError() : 0;
    if (err != 0) {
      asyncFailed_ = true;
      asyncError_ = err;
    } else {
      readReady_ = true;
    }
  }
  counter_.StopCounting();
  if (canceled_) RaiseCanceled();
  if (counter_.TimedOut()) RaiseTimedOut();
  if (asyncFailed_) RaiseError(asyncError_);

  StartWaitCount();
  readReady_ = false;
  line.clear();
  int32_t result = -1;
  bool haveLine = false;
  try {
    PumpMessages();
    char buf[kReplyBuffer + 1] = {};
    size_t count = 0;
    bool found = false;  // the line feed has been taken
    bool cut = false;    // the line is full: the rest of it is dropped
    while (!found && !canceled_ && !counter_.TimedOut()) {
      // Replies are received a block at a time and kept: pipelined replies
      // that came together cost one receive, not one per line.
      if (inStart_ == inEnd_) {
        short waitFor = POLLIN;
        ssize_t n = Receive(in_.data(), in_.size(), waitFor);
        if (n < 0) {
          int err = errno;
          if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
            WaitSocket(waitFor);
            continue;
          }
          if (canceled_) break;
          RaiseIoError(err);
        }
        if (n == 0) {
          peerClosed_ = true;
          break;
        }
        inStart_ = 0;
        inEnd_ = static_cast<size_t>(n);
      }
      const char* at = in_.data() + inStart_;
      const size_t avail = inEnd_ - inStart_;
      const char* lf = static_cast<const char*>(std::memchr(at, '\n', avail));
      const size_t take = lf ? static_cast<size_t>(lf - at) + 1 : avail;
      inStart_ += take;
      if (replyBounded_ && (replyBytes_ += take) > kMaxReplyBytes) {
        counter_.StopCounting();
        Close();
        throw ESocketError(Format("Reply from %s longer than %u bytes", Server, static_cast<unsigned>(kMaxReplyBytes)));
      }
      if (!cut) {
        const size_t keep = std::min(take, kReplyBuffer - count);
        std::memcpy(buf + count, at, keep);
        count += keep;
      }
      if (lf)
        found = true;
      else if (count == kReplyBuffer)
        cut = true;
    }
    counter_.StopCounting();
    haveLine = found || cut;
    if (haveLine) {
      // The text ends at its first NUL byte, as a C string would.
      line.assign(buf, ::strnlen(buf, count));
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      result = ReplyCode(line);
    }
    if (counter_.TimedOut()) RaiseTimedOut();
    if (canceled_) RaiseCanceled();
  } catch (...) {
    AddTranscript(line);
    throw;
  }
  AddTranscript(line);
  // The server has closed the connection: no reply will follow, so the
  // socket is closed now and the caller learns it at once.
  if (peerClosed_ && !haveLine) Close();
  return result;
}

void TagSocket::StartWaitCount() {
  if (replyBounded_)
    counter_.CountUntil(replyDeadline_);
  else
    counter_.StartCounting();
}

int32_t TagSocket::ReadReply() { return ReadReply(TimeOut()); }

int32_t TagSocket::ReadReply(int32_t seconds) {
  // One deadline and one byte budget for the whole reply, so a server that
  // trickles continuation lines cannot hold the client.
  replyDeadline_ = TTimeCounter::Clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 1);
  replyBytes_ = 0;
  replyBounded_ = true;
  struct Unbound {
    bool& flag;
    ~Unbound() { flag = false; }
  } unbound{replyBounded_};
  replyLines_.clear();
  int32_t first = ReadLine(lastReply_);
  if (first < 0 && lastReply_.empty() && peerClosed_) throw ESocketError(kClosedByRemote);
  replyLines_.push_back(lastReply_);
  if (first > 0 && lastReply_.find('-') == 3) {
    int32_t code;
    do {
      code = ReadLine(lastReply_);
      replyLines_.push_back(lastReply_);
    } while (!peerClosed_ && !(code == first && (lastReply_.size() == 3 || lastReply_[3] == ' ')));
  }
  return first;
}

bool TagSocket::SendAll(const char* data, size_t size, bool restartOnProgress, bool moreFollows) {
  size_t sent = 0;
  const int flags = MSG_NOSIGNAL | (moreFollows ? MSG_MORE : 0);
  while (sent < size) {
    if (canceled_ || counter_.TimedOut()) return false;
    short waitFor = POLLOUT;
    ssize_t r = Transmit(data + sent, size - sent, flags, waitFor);
    if (r < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        WaitSocket(waitFor);
        continue;
      }
      if (canceled_) return false;
      RaiseIoError(err);
    }
    sent += static_cast<size_t>(r);
    if (r > 0 && restartOnProgress) counter_.StartCounting();
  }
  return true;
}

namespace {

// A command line with its control characters shown as escapes, cut to a
// length an error line can carry.
std::string ShownLine(std::string_view text) {
  constexpr size_t kShownChars = 80;
  std::string out;
  for (char c : text.substr(0, kShownChars)) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  if (text.size() > kShownChars) out += "...";
  return out;
}

}  // namespace

void TagSocket::SendLine(const std::string& text) { SendLine(text, false); }

void TagSocket::SendSecretLine(const std::string& text, const std::string& shown) { SendLine(text, false, &shown); }

void TagSocket::SendLine(const std::string& text, bool moreFollows) { SendLine(text, moreFollows, nullptr); }

void TagSocket::SendLine(const std::string& text, bool moreFollows, const std::string* shown) {
  CheckCommandLine(text, shown);
  SendData(text + "\r\n", moreFollows);
  AddTranscript(shown ? *shown : text);
}

void TagSocket::SendLines(const std::vector<std::string>& lines) {
  std::string data;
  for (const std::string& line : lines) {
    CheckCommandLine(line, nullptr);
    data += line;
    data += "\r\n";
  }
  SendData(data, false);
  for (const std::string& line : lines) AddTranscript(line);
}

void TagSocket::CheckCommandLine(const std::string& text, const std::string* shown) {
  // A line break inside would end the command early and start another one
  // the caller never meant: refused before anything is sent. A secret line
  // shows only its stand-in.
  if (text.find_first_of("\r\n") != std::string::npos) {
    throw ESocketError("Command line holds a line break (CR or LF), not sent: " + ShownLine(shown ? *shown : text));
  }
}

void TagSocket::SendData(const std::string& data, bool moreFollows) {
  if (!Connected()) RaiseError(kMsgNotConnected);
  Winsock().CheckLoaded();
  counter_.StartCounting();
  PumpMessages();
  SendAll(data.data(), data.size(), false, moreFollows);
  counter_.StopCounting();
  if (counter_.TimedOut()) RaiseTimedOut();
  if (canceled_) RaiseCanceled();
}

void TagSocket::SendStream(TStream& stream, TStreamMode mode) {
  Winsock().CheckLoaded();
  stream.SetPosition(0);
  if (!TranscriptFile.empty() && SuppressBody) AddTranscript("Message body suppressed.");
  const int64_t size = stream.Size();
  std::unique_ptr<char[]> chunk(new char[kIoBlockSize]);
  char* const buf = chunk.get();
  TDataChunks chunks;
  size_t n = 0;
  do {
    n = stream.Read(buf, kIoBlockSize);
    SendChunk(buf, n, mode, chunks);
    if (OnProgress) {
      int64_t pos = stream.Position();
      OnProgress(*this, Percentage(pos, size), pos);
    }
  } while (n == kIoBlockSize && !counter_.TimedOut() && !canceled_);
  RaiseIfStopped();
  if (OnProgress) OnProgress(*this, 0, 0);
}

void TagSocket::RaiseIfStopped() {
  if (counter_.TimedOut()) RaiseTimedOut();
  if (canceled_) RaiseCanceled();
}

void TagSocket::SendChunk(const char* buf, size_t n, TStreamMode mode, TDataChunks& state) {
  const char* out = buf;
  size_t outSize = n;
  if (mode == TStreamMode::smDotStuffed) {
    // A line that begins with "." gets one more in front, so that no line
    // of the text can read as the end of the data; the state carries over
    // from one chunk to the next. Chunks without such a line go as they are.
    std::string& stuffed = state.stuffed;
    stuffed.clear();
    size_t copied = 0;
    for (size_t i = 0; i < n;) {
      if (state.lineStart && buf[i] == '.') {
        stuffed.append(buf + copied, i - copied);
        stuffed.push_back('.');
        copied = i;
      }
      const void* lf = std::memchr(buf + i, '\n', n - i);
      if (!lf) {
        state.lineStart = false;
        break;
      }
      i = static_cast<size_t>(static_cast<const char*>(lf) - buf) + 1;
      state.lineStart = true;
    }
    if (copied > 0 || !stuffed.empty()) {
      stuffed.append(buf + copied, n - copied);
      out = stuffed.data();
      outSize = stuffed.size();
    }
  }
  // The transcript keeps the message data as read, before the added dots.
  if (!TranscriptFile.empty() && !SuppressBody) AddTranscript(std::string(buf, n));
  counter_.StartCounting();
  // Message data is always followed by the end-of-data line, so the
  // kernel may pack it into full segments until that line goes out.
  SendAll(out, outSize, true, mode == TStreamMode::smDotStuffed);
  counter_.StopCounting();
  PumpMessages();
}

TSocketDataWriter::TSocketDataWriter(TagSocket& socket, TStreamMode mode, int64_t size)
    : socket_(socket), mode_(mode), size_(size) {
  Winsock().CheckLoaded();
  if (!socket_.TranscriptFile.empty() && socket_.SuppressBody) socket_.AddTranscript("Message body suppressed.");
  buf_.reserve(kIoBlockSize);
}

size_t TSocketDataWriter::Read(void*, size_t) { throw EReadError("Stream read error: the stream is write-only"); }

size_t TSocketDataWriter::Write(const void* buffer, size_t n) {
  const char* p = static_cast<const char*>(buffer);
  size_t left = n;
  while (left > 0) {
    const size_t k = std::min(left, kIoBlockSize - buf_.size());
    buf_.append(p, k);
    p += k;
    left -= k;
    if (buf_.size() == kIoBlockSize) SendBuffered();
  }
  return n;
}

int64_t TSocketDataWriter::Seek(int64_t offset, SeekOrigin origin) {
  const int64_t written = sent_ + static_cast<int64_t>(buf_.size());
  const int64_t at = origin == SeekOrigin::Begin ? offset : written + offset;
  if (at != written) throw EWriteError("Stream write error: the stream cannot seek");
  return written;
}

void TSocketDataWriter::SetSize(int64_t size) {
  if (size != sent_ + static_cast<int64_t>(buf_.size()))
    throw EWriteError("Stream write error: the stream cannot be cut");
}

void TSocketDataWriter::SendBuffered() {
  socket_.SendChunk(buf_.data(), buf_.size(), mode_, chunks_);
  sent_ += static_cast<int64_t>(buf_.size());
  buf_.clear();
  if (socket_.OnProgress) socket_.OnProgress(socket_, Percentage(sent_, size_), sent_);
  socket_.RaiseIfStopped();
}

void TSocketDataWriter::Finish() {
  if (!buf_.empty()) SendBuffered();
  if (socket_.OnProgress) socket_.OnProgress(socket_, 0, 0);
}

void TagSocket::RaiseError(uint32_t number) {
  if (number == 0) return;
  counter_.StopCounting();
  number &= 0xFFFF;
  std::string text = SocketErrorText(number);
  // The system's errors name the peer after their own text: the host looked
  // up, or the host and port that were tried.
  if (number == kMsgServerRequired) text += ": no relay host was named (RelayHost in the settings, or --host)";
  if (number >= 10000 && number < 12000 && !Server.empty()) {
    if (number >= 11001 && number <= 11004) {
      text += " (looking up " + HostPart() + ")";
    } else {
      const int32_t port = port_ != 0 ? port_ : PortPart() != 0 ? PortPart() : DefaultPort;
      text += " (" + HostPart() + (port != 0 ? " port " + std::to_string(port) : std::string()) + ")";
    }
  }
  if (OnError) OnError(*this, text);
  if (number == kWsaEConnReset) Close();
  throw ESocketError(text);
}

void TagSocket::RaiseTimedOut() {
  counter_.StopCounting();
  const std::string text = *TransportMessageText(kMsgTimedOut);
  if (OnError) {
    std::string msg = text;
    OnError(*this, msg);
  }
  AbandonLookup();
  Close();
  throw ETimedOutError(text);
}

void TagSocket::RaiseCanceled() {
  counter_.StopCounting();
  const std::string text = *TransportMessageText(kMsgCanceled);
  if (OnError) {
    std::string msg = text;
    OnError(*this, msg);
  }
  throw ECanceledError(text);
}

void TagSocket::AbandonLookup() { lookup_.reset(); }

void TagSocket::Close() {
  if (!fd_) return;
  connectDone_ = false;
  Fire(OnClosing);
  if (tls_) tls_->Shutdown();
  CloseDescriptor();
  Fire(OnClosed);
}

void TagSocket::CloseDescriptor() {
  tls_.reset();
  fd_.Reset();
  inStart_ = inEnd_ = 0;
}

int TagSocket::SocketFamily() const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (!fd_ || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return AF_UNSPEC;
  return a.ss_family;
}

std::string TagSocket::LocalAddressLiteral() const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (!fd_ || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::string();
  std::string text = AddressText(a);
  if (text.empty()) return text;
  return a.ss_family == AF_INET6 ? "[IPv6:" + text + "]" : "[" + text + "]";
}

ssize_t TagSocket::Receive(char* buf, size_t size, short& waitFor) {
  if (!tls_) return ::recv(fd_.get(), buf, size, 0);
  size_t count = 0;
  const TTlsSession::Step step = tls_->Read(buf, size, count);
  return AsSocketResult(step, count, waitFor);
}

ssize_t TagSocket::Transmit(const char* data, size_t size, int flags, short& waitFor) {
  if (!tls_) return ::send(fd_.get(), data, size, flags);
  size_t count = 0;
  TTlsSession::Step step = tls_->Write(data, size, count);
  // A session the peer has ended takes no more data.
  if (step == TTlsSession::Step::kClosed) step = TTlsSession::Step::kFailed;
  return AsSocketResult(step, count, waitFor);
}

void TagSocket::RaiseIoError(int err) {
  if (tls_ && err == EPROTO) {
    std::string text = tls_->FailureText();
    if (OnError) OnError(*this, text);
    Close();
    throw ETlsError(text);
  }
  RaiseError(WinsockErrorFromErrno(err));
  RaiseError(kWsaEConnReset);  // an error without a number of its own
  throw ESocketError(SocketErrorText(kWsaEConnReset));
}

void TagSocket::StartTls(const TTlsOptions& options) {
  if (!Connected()) RaiseError(kMsgNotConnected);
  // Whatever the server sent after the reply that invited the handshake
  // came before TLS protects anything: it is dropped, never read as a reply.
  char junk[512];
  size_t dropped = inEnd_ - inStart_;
  inStart_ = inEnd_ = 0;
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), junk, sizeof junk, MSG_DONTWAIT);
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
  if (dropped > 0) AddTranscript("Dropped " + std::to_string(dropped) + " bytes sent before the TLS handshake");

  tls_ = std::make_unique<TTlsSession>(fd_.get(), options);
  counter_.StartCounting();
  TTlsSession::Step step;
  while ((step = tls_->Handshake()) == TTlsSession::Step::kWantRead || step == TTlsSession::Step::kWantWrite) {
    if (WaitSocket(step == TTlsSession::Step::kWantRead ? POLLIN : POLLOUT) == 0) {
      if (canceled_) RaiseCanceled();
      if (!fd_) break;
      if (counter_.TimedOut()) RaiseTimedOut();
    }
  }
  counter_.StopCounting();
  if (step != TTlsSession::Step::kDone) {
    std::string text =
        tls_ && step == TTlsSession::Step::kFailed ? tls_->FailureText() : "TLS handshake failed: connection closed";
    if (step == TTlsSession::Step::kClosed) text = "TLS handshake failed: connection closed";
    AddTranscript(text);
    if (OnError) OnError(*this, text);
    // A failed handshake leaves the connection in no state for any command.
    tls_.reset();
    Close();
    throw ETlsError(text);
  }
  AddTranscript("TLS started: " + tls_->Description());
}

std::string TagSocket::TlsDescription() const { return tls_ ? tls_->Description() : std::string(); }

bool TagSocket::TlsResumed() const { return tls_ && tls_->Resumed(); }

void TagSocket::Cancel() {
  canceled_ = true;
  Fire(OnCancel);
  AbandonLookup();
  Close();
}

void TagSocket::ResetState() {
  canceled_ = false;
  counter_.SetTimedOut(false);
  asyncFailed_ = false;
  hostLookupDone_ = false;
  serviceLookupDone_ = false;
  connectDone_ = false;
  readReady_ = false;
  peerClosed_ = false;
  lookup_.reset();
}

}  // namespace tw
