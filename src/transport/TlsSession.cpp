#include "transport/TlsSession.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace tw {

namespace {

// OpenSSL is loaded when the first TLS session is made, not when the
// program starts: loading it costs every process about 1.5 ms, and most
// runs of a producer never use TLS. The functions keep OpenSSL's own
// declarations (decltype) and names.
// A table of names laid out by hand: clang-format does not settle on one
// layout for it (each run moves the names again).
// clang-format off
#define TW_OPENSSL_FUNCTIONS(X)                                                                             \
  X(TLS_client_method) X(SSL_CTX_new) X(SSL_CTX_free) X(SSL_CTX_set_options) X(SSL_CTX_ctrl)              \
  X(SSL_CTX_set_default_verify_paths) X(SSL_CTX_load_verify_locations) X(SSL_CTX_set_verify) X(SSL_new)   \
  X(SSL_free) X(SSL_set_fd) X(SSL_ctrl) X(SSL_get0_param) X(SSL_set_connect_state) X(SSL_get_error)        \
  X(SSL_get_verify_result) X(SSL_do_handshake) X(SSL_read_ex) X(SSL_write_ex)              \
  X(SSL_pending) X(SSL_shutdown) X(SSL_get_version) X(SSL_get_current_cipher) X(SSL_CIPHER_get_name)     \
  X(X509_VERIFY_PARAM_set1_host) X(X509_VERIFY_PARAM_set1_ip_asc) X(X509_verify_cert_error_string)       \
  X(ERR_get_error) X(ERR_peek_error) X(ERR_reason_error_string) X(ERR_clear_error)                       \
  X(SSL_CTX_sess_set_new_cb) X(SSL_set_session) X(SSL_SESSION_free) X(SSL_session_reused)                \
  X(SSL_set_ex_data) X(SSL_get_ex_data)
// clang-format on

constexpr const char* kSslLibrary = "libssl.so.3";  // OpenSSL 3; libcrypto comes with it

struct OpenSsl {
// `name` is a declarator and a qualified name here, never an expression.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define TW_DECLARE_FUNCTION(name) decltype(&::name) name = nullptr;
  TW_OPENSSL_FUNCTIONS(TW_DECLARE_FUNCTION)
#undef TW_DECLARE_FUNCTION
  std::string failure;  // why loading failed; empty when it worked
};

// The library, loaded once per process and never unloaded.
const OpenSsl& Ssl() {
  static const OpenSsl api = [] {
    OpenSsl a;
    void* lib = ::dlopen(kSslLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      a.failure = std::string("TLS library ") + kSslLibrary + " cannot be loaded: " + (why ? why : "not found");
      return a;
    }
#define TW_LOAD_FUNCTION(name)                                       \
  a.name = reinterpret_cast<decltype(&::name)>(::dlsym(lib, #name)); \
  if (!a.name && a.failure.empty()) a.failure = std::string("TLS library ") + kSslLibrary + " lacks " #name;
    TW_OPENSSL_FUNCTIONS(TW_LOAD_FUNCTION)
#undef TW_LOAD_FUNCTION
    return a;
  }();
  if (!api.failure.empty()) throw ETlsError(api.failure);
  return api;
}

}  // namespace

void SslCtxFree::operator()(SSL_CTX* ctx) const { Ssl().SSL_CTX_free(ctx); }
void SslFree::operator()(SSL* ssl) const { Ssl().SSL_free(ssl); }

namespace {

// The reason of the oldest error on this thread's OpenSSL queue, which is
// then emptied; `fallback` when the queue holds none.
std::string TakeReason(const char* fallback) {
  unsigned long code = Ssl().ERR_get_error();
  std::string reason;
  if (code != 0) {
    const char* text = Ssl().ERR_reason_error_string(code);
    reason = text ? text : "error " + std::to_string(ERR_GET_REASON(code));
  } else {
    reason = fallback;
  }
  Ssl().ERR_clear_error();
  return reason;
}

bool IsAddress(const std::string& name) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// OpenSSL writes to the socket with write(), which raises SIGPIPE when the
// peer has gone. While a guard lives the signal is held back on this thread,
// and one that came meanwhile is taken before the mask is put back, so the
// write just fails with EPIPE.
class SigPipeGuard {
 public:
  SigPipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigPipeGuard() {
    if (!wasPending_) {
      const struct timespec none {};
      while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigPipeGuard(const SigPipeGuard&) = delete;
  SigPipeGuard& operator=(const SigPipeGuard&) = delete;

 private:
  sigset_t pipe_, old_;
  bool wasPending_ = false;
};

// The last session each relay (its name, port and kind of check) gave
// this process, so a new connection resumes it with an abbreviated
// handshake. OpenSSL hands them over as they come (with TLS 1.3 after the
// handshake, with the first data read).
class TSessionStore {
 public:
  static TSessionStore& Instance() {
    static TSessionStore store;
    return store;
  }
  // Puts the relay's session on `ssl` when there is one.
  void Offer(SSL* ssl, const std::string& key) {
    std::lock_guard<std::mutex> guard(lock_);
    if (auto found = sessions_.find(key); found != sessions_.end()) Ssl().SSL_set_session(ssl, found->second.get());
  }
  // Keeps `session` (its reference is taken) as the relay's latest.
  void Keep(const std::string& key, SSL_SESSION* session) {
    std::lock_guard<std::mutex> guard(lock_);
    sessions_[key].reset(session);
  }

 private:
  struct SessionFree {
    void operator()(SSL_SESSION* session) const { Ssl().SSL_SESSION_free(session); }
  };
  std::mutex lock_;
  std::map<std::string, std::unique_ptr<SSL_SESSION, SessionFree>> sessions_;
};

// The index of the ex-data slot that carries a session's store key.
constexpr int kKeyIndex = 0;

int KeepNewSession(SSL* ssl, SSL_SESSION* session) {
  const auto* key = static_cast<const std::string*>(Ssl().SSL_get_ex_data(ssl, kKeyIndex));
  if (!key || key->empty()) return 0;  // not kept: OpenSSL frees it
  TSessionStore::Instance().Keep(*key, session);
  return 1;
}

// Contexts are costly to make (the CA store is read for each), so one per
// kind of check lives as long as the process; sessions share it, which
// OpenSSL allows once it is set up.
SSL_CTX* SharedContext(bool verify, const std::string& caFile) {
  static std::mutex lock;
  static std::map<std::pair<bool, std::string>, UniqueSslCtx> contexts;
  std::lock_guard<std::mutex> guard(lock);
  auto key = std::make_pair(verify, verify ? caFile : std::string());
  if (auto found = contexts.find(key); found != contexts.end()) return found->second.get();

  Ssl().ERR_clear_error();
  UniqueSslCtx ctx(Ssl().SSL_CTX_new(Ssl().TLS_client_method()));
  if (!ctx) throw ETlsError("TLS set-up failed: " + TakeReason("no context"));
  // A peer that drops the connection without the closing alert (common
  // after QUIT) ends the stream like a plain close.
  Ssl().SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  Ssl().SSL_CTX_ctrl(ctx.get(), SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER,
                     nullptr);
  // Client sessions are handed to KeepNewSession, not kept by OpenSSL.
  Ssl().SSL_CTX_ctrl(ctx.get(), SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE,
                     nullptr);
  Ssl().SSL_CTX_sess_set_new_cb(ctx.get(), &KeepNewSession);
  if (verify) {
    const bool loaded = caFile.empty() ? Ssl().SSL_CTX_set_default_verify_paths(ctx.get()) == 1
                                       : Ssl().SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) == 1;
    if (!loaded) {
      const std::string reason = TakeReason("cannot be read");
      throw ETlsError(caFile.empty() ? "System CA store cannot be loaded: " + reason
                                     : "CA file " + caFile + " cannot be loaded: " + reason);
    }
    Ssl().SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    Ssl().SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  SSL_CTX* raw = ctx.get();
  contexts.emplace(key, std::move(ctx));
  return raw;
}

}  // namespace

TTlsSession::TTlsSession(int fd, const TTlsOptions& options) : verify_(options.verify) {
  // A session is resumed only under the same check it was verified with.
  if (!options.sessionKey.empty())
    sessionKey_ = options.sessionKey + '\0' + (options.verify ? "1" : "0") + '\0' + options.caFile;
  SSL_CTX* ctx = SharedContext(options.verify, options.caFile);
  Ssl().ERR_clear_error();
  ssl_.reset(Ssl().SSL_new(ctx));
  if (!ssl_ || Ssl().SSL_set_fd(ssl_.get(), fd) != 1) throw ETlsError("TLS set-up failed: " + TakeReason("no session"));
  const bool address = IsAddress(options.peerName);
  // SNI carries host names only, never addresses.
  if (!address && !options.peerName.empty())
    Ssl().SSL_ctrl(ssl_.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                   const_cast<char*>(options.peerName.c_str()));
  if (options.verify) {
    X509_VERIFY_PARAM* param = Ssl().SSL_get0_param(ssl_.get());
    const int set = address ? Ssl().X509_VERIFY_PARAM_set1_ip_asc(param, options.peerName.c_str())
                            : Ssl().X509_VERIFY_PARAM_set1_host(param, options.peerName.c_str(), 0);
    if (set != 1) throw ETlsError("TLS set-up failed: the name " + options.peerName + " cannot be checked");
  }
  if (!sessionKey_.empty()) {
    Ssl().SSL_set_ex_data(ssl_.get(), kKeyIndex, &sessionKey_);
    TSessionStore::Instance().Offer(ssl_.get(), sessionKey_);
  }
  Ssl().SSL_set_connect_state(ssl_.get());
}

bool TTlsSession::Resumed() const { return Ssl().SSL_session_reused(ssl_.get()) == 1; }

TTlsSession::~TTlsSession() = default;

TTlsSession::Step TTlsSession::Judge(int result, const char* what) {
  const int err = Ssl().SSL_get_error(ssl_.get(), result);
  switch (err) {
    case SSL_ERROR_WANT_READ: return Step::kWantRead;
    case SSL_ERROR_WANT_WRITE: return Step::kWantWrite;
    case SSL_ERROR_ZERO_RETURN: return Step::kClosed;
    default: break;
  }
  const int saved = errno;
  std::string reason;
  if (err == SSL_ERROR_SYSCALL && Ssl().ERR_peek_error() == 0) {
    reason = saved != 0 ? std::strerror(saved) : "connection closed";
    Ssl().ERR_clear_error();
  } else {
    reason = TakeReason("protocol error");
  }
  const long verified = Ssl().SSL_get_verify_result(ssl_.get());
  if (verify_ && verified != X509_V_OK) {
    failure_ = std::string("certificate verify failed: ") + Ssl().X509_verify_cert_error_string(verified);
  } else {
    failure_ = std::string(what) + " failed: " + reason;
  }
  return Step::kFailed;
}

TTlsSession::Step TTlsSession::Handshake() {
  SigPipeGuard guard;
  Ssl().ERR_clear_error();
  const int r = Ssl().SSL_do_handshake(ssl_.get());
  return r == 1 ? Step::kDone : Judge(r, "TLS handshake");
}

TTlsSession::Step TTlsSession::Read(char* buf, size_t size, size_t& count) {
  SigPipeGuard guard;  // a read may have to answer the peer
  Ssl().ERR_clear_error();
  count = 0;
  const int r = Ssl().SSL_read_ex(ssl_.get(), buf, size, &count);
  return r == 1 ? Step::kDone : Judge(r, "TLS read");
}

TTlsSession::Step TTlsSession::Write(const char* data, size_t size, size_t& count) {
  SigPipeGuard guard;
  Ssl().ERR_clear_error();
  count = 0;
  const int r = Ssl().SSL_write_ex(ssl_.get(), data, size, &count);
  return r == 1 ? Step::kDone : Judge(r, "TLS write");
}

size_t TTlsSession::Pending() const { return static_cast<size_t>(Ssl().SSL_pending(ssl_.get())); }

void TTlsSession::Shutdown() {
  SigPipeGuard guard;
  Ssl().ERR_clear_error();
  Ssl().SSL_shutdown(ssl_.get());
  Ssl().ERR_clear_error();
}

std::string TTlsSession::Description() const {
  const char* cipher = Ssl().SSL_CIPHER_get_name(Ssl().SSL_get_current_cipher(ssl_.get()));
  return std::string(Ssl().SSL_get_version(ssl_.get())) + " " + (cipher ? cipher : "");
}

}  // namespace tw
