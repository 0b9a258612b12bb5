/*
 * Runs the virtual Login and Logout between opening and closing the socket, skipping redundant
 * calls.
 */
#include "transport/MailBase.h"

namespace tw {

void TmsMailBase::Connect() {
  if (Connected()) return;
  Open();
  Login();
}

void TmsMailBase::Disconnect() {
  if (!Connected()) return;
  try {
    Logout();
  } catch (...) {
    Close();
    throw;
  }
  Close();
}

}  // namespace tw
