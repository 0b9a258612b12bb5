/*
 * Checks how transport errors get their numbers and texts: system and resolver failures become
 * WinSock numbers, and numbers become the message a user reads. The conversions are called
 * directly with fixed values, so no connection is needed. The last test switches the state behind
 * Winsock() off and on again.
 */
#include "transport/SocketErrors.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>

#include "transport/SocketLayer.h"

namespace tw {
namespace {

TEST(TransportTexts, ByNumber) {
  // Texts for the 57xxx numbers stand alone, while the WinSock rows carry their number in
  // brackets; 10000 is the exception and shows [0]. The %s of 57010 comes back unfilled.
  const struct {
    uint32_t number;
    const char* text;
  } cases[] = {
      {57000, "Operation timed out"},
      {57002, "Server property is required"},
      {57004, "Error resolving remote host"},
      {57008, "You have to connect to the server first"},
      {57010, "Function %s not found"},
      {57012, "Winsock not found"},
      {57102, "MailMessage property must be assigned"},
      {10000, "[0] No Error"},
      {10013, "[10013] Permission denied."},
      {10054, "[10054] Connection reset by peer"},
      {10061, "[10061] Connection refused"},
      {10094, "[10094] Graceful shutdown in progress"},
      {11001, "[11001] Host not found"},
      {11003, "[11003] Non-Recoverable errors: FORMERR, REFUSED, NOTIMP"},
      {11004, "[11004] Valid name, no data record of requested type"},
  };
  for (const auto& c : cases) EXPECT_EQ(SocketErrorText(c.number), c.text) << c.number;
  // Numbers without a text.
  EXPECT_EQ(SocketErrorText(10101), "Error #10101");
  EXPECT_EQ(SocketErrorText(12), "Error #12");
  // 57005 lies in the 57xxx range but has no text, so the lookup gives an empty optional.
  EXPECT_FALSE(TransportMessageText(57005).has_value());
}

TEST(TransportTexts, ErrorClassesKeepTheirNames) {
  EXPECT_STREQ(ESocketError("x").ClassName(), "ESocketError");
  EXPECT_STREQ(EServerError("x").ClassName(), "EServerError");
  EXPECT_STREQ(ETimedOutError("x").ClassName(), "ETimedOutError");
  EXPECT_STREQ(ECanceledError("x").ClassName(), "ECanceledError");
  EXPECT_STREQ(EWinsockDLLError("x").ClassName(), "EWinsockDLLError");
}

TEST(WinsockErrors, FromErrnoAndResolver) {
  const struct {
    int err;
    uint32_t number;
  } errnos[] = {
      {ECONNREFUSED, 10061}, {ECONNRESET, 10054}, {ETIMEDOUT, 10060}, {EHOSTUNREACH, 10065}, {ENETUNREACH, 10051},
      {EPIPE, 10058},        {EBADF, 10038},      {ENOTSOCK, 10038},  {ENOTCONN, 10057},     {EWOULDBLOCK, 10035},
      {EINPROGRESS, 10036},  {EMSGSIZE, 10040},   {ENOMEM, ENOMEM},  // no WinSock number: kept, shown as "Error #12"
  };
  // Two errno values may share a number, as EBADF and ENOTSOCK do with 10038, so the mapping
  // cannot be reversed.
  for (const auto& c : errnos) EXPECT_EQ(WinsockErrorFromErrno(c.err), c.number) << c.err;

  EXPECT_EQ(WinsockErrorFromGai(EAI_NONAME, 0), 11001u);
  EXPECT_EQ(WinsockErrorFromGai(EAI_AGAIN, 0), 11002u);
  EXPECT_EQ(WinsockErrorFromGai(EAI_FAIL, 0), 11003u);
  EXPECT_EQ(WinsockErrorFromGai(EAI_NODATA, 0), 11004u);
  // EAI_SYSTEM means the cause is in errno, so the second argument decides: ECONNREFUSED gives
  // 10061, as in the table above.
  EXPECT_EQ(WinsockErrorFromGai(EAI_SYSTEM, ECONNREFUSED), 10061u);
}

TEST(WinsockBinding, UnloadedBindingRefusesCalls) {
  Winsock().Unload();
  EXPECT_FALSE(Winsock().IsLoaded());
  try {
    Winsock().CheckLoaded();
    ADD_FAILURE() << "no error";
  } catch (const EWinsockDLLError& e) {
    EXPECT_EQ(e.Message(), "Winsock is not loaded");
  }
  // The unloaded state outlasts each Winsock() call, so it is loaded again here for tests that run
  // later in the same process.
  Winsock().Load();
  EXPECT_NO_THROW(Winsock().CheckLoaded());
}

}  // namespace
}  // namespace tw
