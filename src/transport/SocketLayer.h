// The socket layer under the transport: the process-wide binding object and
// the translation of system error values into WinSock error numbers, so that
// the texts of the transport's error table reach the log unchanged.
//
// The POSIX socket functions are linked directly, so there is nothing to load
// at run time. The binding keeps only its loaded state: a socket may unload it
// for the whole process, after which the socket's calls raise
// EWinsockDLLError "Winsock is not loaded" until it is loaded again.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace tw {

class TagWinsock {
 public:
  void Load() { loaded_.store(true); }
  void Unload() { loaded_.store(false); }
  bool IsLoaded() const { return loaded_.load(); }
  // Raises EWinsockDLLError 57011 when the binding is unloaded.
  void CheckLoaded() const;

 private:
  std::atomic<bool> loaded_{true};
};

// The one binding of the process.
TagWinsock& Winsock();

// WinSock number for an errno value; values without one keep their number.
uint32_t WinsockErrorFromErrno(int err);
// WinSock number for a getaddrinfo result (EAI_*); EAI_SYSTEM uses errnoValue.
uint32_t WinsockErrorFromGai(int eai, int errnoValue);

}  // namespace tw
