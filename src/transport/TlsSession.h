// TLS on one connected socket, with OpenSSL 3: the client side of a
// handshake (SNI, and when asked a certificate check against the system's CA
// store or a given PEM bundle, matching the host name or, for an address,
// the certificate's IP addresses), then reads and writes of
// application data. Every call is one non-blocking step: the caller polls
// the socket for what the step says it waits for, so every wait stays under
// the caller's deadline. Failures carry OpenSSL's reason in the texts the
// activity log shows ("TLS handshake failed: <reason>", "certificate verify
// failed: <reason>").
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/Exception.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace tw {

// A TLS handshake or a TLS read or write failed; the text names the reason.
TW_DECLARE_EXCEPTION(ETlsError, Exception);

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const;
};
struct SslFree {
  void operator()(SSL* ssl) const;
};
// Sole owners of an OpenSSL context and of one session.
using UniqueSslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;
using UniqueSsl = std::unique_ptr<SSL, SslFree>;

struct TTlsOptions {
  bool verify = false;   // check the chain and the peer's name; false accepts any certificate
  std::string caFile;    // PEM bundle trusted instead of the system's store; empty: the system's
  std::string peerName;  // host name (sent as SNI and checked) or address literal (checked as an IP)
  // Connections with the same key (and check) resume each other's TLS
  // sessions; empty: every handshake is a full one.
  std::string sessionKey;
};

class TTlsSession {
 public:
  // The outcome of one step.
  enum class Step {
    kDone,       // finished; for reads and writes `count` says how many bytes
    kWantRead,   // poll for reading, then call again
    kWantWrite,  // poll for writing, then call again
    kClosed,     // the peer ended the TLS session (reads only)
    kFailed,     // see FailureText
  };

  // A client session on the connected descriptor fd (not owned). Raises
  // ETlsError when the context cannot be set up (a CA file that cannot be
  // read names the file).
  TTlsSession(int fd, const TTlsOptions& options);
  ~TTlsSession();
  TTlsSession(const TTlsSession&) = delete;
  TTlsSession& operator=(const TTlsSession&) = delete;

  Step Handshake();
  // Reads up to size bytes.
  Step Read(char* buf, size_t size, size_t& count);
  Step Write(const char* data, size_t size, size_t& count);
  // Bytes already decrypted and waiting in the session.
  size_t Pending() const;
  // Sends the closing alert once, without waiting for the peer's.
  void Shutdown();

  // The reason of the last kFailed, in the activity log's form.
  const std::string& FailureText() const { return failure_; }
  // "TLSv1.3 TLS_AES_256_GCM_SHA384" once the handshake is done.
  std::string Description() const;
  // The handshake resumed an earlier session.
  bool Resumed() const;

 private:
  Step Judge(int result, const char* what);

  std::string sessionKey_;  // the store's key; outlives ssl_, which points at it
  UniqueSsl ssl_;
  std::string failure_;
  bool verify_ = false;
};

}  // namespace tw
