/*
 * Checks the process-wide loaded flag and turns errno and getaddrinfo results into WinSock
 * numbers, the keys of the message table. A resolver result that only points at errno goes through
 * the errno mapping too, so both sources share one number range.
 */
#include "transport/SocketLayer.h"

#include <netdb.h>

#include <cerrno>

#include "transport/SocketErrors.h"

namespace tw {

void TagWinsock::CheckLoaded() const {
  // The text is dereferenced unchecked, so the message table must keep an entry for 57011.
  if (!IsLoaded()) throw EWinsockDLLError(*TransportMessageText(kMsgNotLoaded));
}

TagWinsock& Winsock() {
  static TagWinsock binding;
  return binding;
}

uint32_t WinsockErrorFromErrno(int err) {
  switch (err) {
    case ECONNREFUSED: return 10061;
    case ECONNRESET: return 10054;
    case ETIMEDOUT: return 10060;
    case EHOSTUNREACH: return 10065;
    case ENETUNREACH: return 10051;
    case ENETDOWN: return 10050;
    case ECONNABORTED: return 10053;
    case EPIPE: return 10058;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case EAFNOSUPPORT: return 10047;
    case EINVAL: return 10022;
    case EACCES: return 10013;
    case EMFILE: return 10024;
    case ENOBUFS: return 10055;
    case EBADF:
    case ENOTSOCK: return 10038;
    case ENOTCONN: return 10057;
    case EISCONN: return 10056;
    case EHOSTDOWN: return 10064;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    // On Linux EAGAIN has the same value, so a separate case for it would not compile.
    case EWOULDBLOCK: return kWsaEWouldBlock;
    case EMSGSIZE: return 10040;
    // An errno without a case passes through: ENOENT (2) stays 2, and 0 stays 0.
    default: return static_cast<uint32_t>(err);
  }
}

uint32_t WinsockErrorFromGai(int eai, int errnoValue) {
  switch (eai) {
    case 0: return 0;
    case EAI_NONAME: return 11001;
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
#if defined(EAI_NODATA) || defined(EAI_ADDRFAMILY)
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:  // the name has no IPv4 address
#endif
      return 11004;
#endif
    case EAI_MEMORY: return 10055;
    // The caller must save errno right after getaddrinfo, before another call changes it.
    case EAI_SYSTEM: return WinsockErrorFromErrno(errnoValue);
    default: return 11003;
  }
}

}  // namespace tw
