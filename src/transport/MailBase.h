// The base of the mail protocol clients: a socket with the connect-and-greet
// and say-goodbye frame around the protocol's own work.
#pragma once

#include "transport/Socket.h"

namespace tw {

class TmsMailBase : public TagSocket {
 public:
  TmsMailBase() = default;

  // When not connected: Open, then Login.
  void Connect();
  // When connected: Logout, then Close. The socket is closed even when
  // Logout fails (its error is passed on), so no link is ever reused.
  void Disconnect();

  // The protocol's opening (after the connection is made) and closing.
  virtual void Login() {}
  virtual void Logout() {}
};

}  // namespace tw
