/*
 * Obtains a relay's first refresh token with the user's consent and stores it in the relay's token
 * file. AuthorizeRelay loads and checks the login, runs one of two grants, and stores the token
 * only once the grant has returned one. Browser listens on a loopback port, prints an address and
 * waits for the redirect that brings a code; Device prints a short code and asks the token
 * endpoint until the user has approved. Both finish in RefreshTokenOf, which posts the grant and
 * takes the refresh token from the JSON reply. Failures travel as exceptions, so nothing is stored
 * after one.
 */
#include "mailer/OAuthAuthorize.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "base/StringUtils.h"
#include "base/UniqueFd.h"
#include "base/Waitable.h"
#include "mailer/OAuthTokens.h"
#include "mailer/TokenCommand.h"

namespace tw {

namespace {

using Clock = std::chrono::steady_clock;

// Reading stops once a request has reached this size; as each read adds up to 2048 bytes, the
// buffer can end slightly above it.
constexpr size_t kMaxRequestBytes = size_t{16} * 1024;

// Loops because getrandom may be interrupted or return fewer bytes than asked; the result has
// exactly n bytes or the call throws.
std::string RandomBytes(size_t n) {
  std::string bytes(n, '\0');
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::getrandom(bytes.data() + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw ETokenError(std::string("No random bytes for the grant: ") + std::strerror(errno));
    done += static_cast<size_t>(got);
  }
  return bytes;
}

// Decodes a form-encoded value: "a%2Bb+c" becomes "a+b c". A "%" without two hex digits after it
// is kept as it stands.
std::string UrlDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      // Steps over the two digits; the loop's own increment steps over the "%".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits at "&" and "=" before decoding, so an encoded "%26" inside a value does not end it. When
// a name is repeated, the last value wins.
std::map<std::string, std::string> QueryOf(const std::string& target) {
  std::map<std::string, std::string> query;
  const size_t q = target.find('?');
  if (q == std::string::npos) return query;
  const std::string text = target.substr(q + 1);
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('&', at);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(at, end - at);
    const size_t eq = pair.find('=');
    // Without "=", eq is npos: the whole pair is then the name and its value is empty. Empty
    // pairs, as in "a=1&&b=2", are skipped.
    if (!pair.empty())
      query[UrlDecode(pair.substr(0, eq))] = eq == std::string::npos ? "" : UrlDecode(pair.substr(eq + 1));
    at = end + 1;
  }
  return query;
}

// A missing name and an empty value look the same to the caller; where the difference matters,
// Browser asks count() instead.
std::string Member(const std::map<std::string, std::string>& json, const std::string& name) {
  auto it = json.find(name);
  return it == json.end() ? std::string() : it->second;
}

// What both grants need from the settings, gathered and checked before any request is made;
// `where` names the relay key in error messages and when the token is stored.
struct Login {
  TRelaySettings s;
  std::string where;
  std::string secret;  // the client's, when it has one
};

Login LoginFor(const TRelayTable& table, const std::string& name) {
  if (!table.HasRelay(name)) throw ERelaySettingError("There is no relay key Relays\\" + name + " in the settings");
  Login login;
  login.s = table.For(name, {}, name);
  login.where = login.s.relayKey;
  CheckOAuthLogin(OAuthLoginOf(login.s));
  // Without a secret file the secret stays empty, and RefreshTokenOf then sends no client_secret
  // field at all.
  if (!login.s.oauthClientSecretFile.empty())
    login.secret =
        ReadSecretFile(login.s.oauthClientSecretFile,
                       "OAuthClientSecretFile " + login.s.oauthClientSecretFile + " of " + login.where, 16384);
  return login;
}

// The token endpoint's answer to a grant; the refresh token it holds.
std::string RefreshTokenOf(const Login& login, TFormFields fields, const std::vector<std::string>& secrets,
                           THttpReply* pending = nullptr) {
  fields.emplace_back("client_id", login.s.oauthClientId);
  if (!login.secret.empty()) fields.emplace_back("client_secret", login.secret);
  std::vector<std::string> hidden = secrets;
  hidden.push_back(login.secret);
  const THttpReply reply = PostForm(login.s.oauthTokenUrl, fields, login.s.caFile, hidden);
  std::map<std::string, std::string> json;
  try {
    // A body that is no JSON object leaves the map empty: the status still decides below, and a
    // 200 then fails for lack of a refresh token.
    json = ParseJsonObject(reply.body);
  } catch (const ETokenError&) {
  }
  if (reply.status != 200) {
    // With `pending` a refusal is handed back for the caller to judge, not thrown. Since a 200
    // without a token throws below, an empty result always means that `pending` was filled.
    if (pending) {
      *pending = reply;
      return {};
    }
    throw ETokenError("The token endpoint " + login.s.oauthTokenUrl +
                      " refused the grant: " + EndpointError(reply, hidden));
  }
  std::string refresh = Member(json, "refresh_token");
  if (refresh.empty())
    throw ETokenError("The token endpoint " + login.s.oauthTokenUrl +
                      " gave no refresh token (the scope may need offline access, or consent given again)");
  return refresh;
}

// Flushed at once because a long wait follows, and buffered instructions would not reach the user
// in time.
void Print(std::FILE* out, const std::string& text) {
  std::fputs(text.c_str(), out);
  std::fflush(out);
}

// The socket must be listening before the address is printed, since the redirect in it carries the
// port. Connections are then served one at a time until one brings the provider's answer or the
// deadline passes.
std::string Browser(const Login& login, uint32_t waitSeconds, std::FILE* out) {
  if (login.s.oauthAuthorizeUrl.empty())
    throw ERelaySettingError("Setting " + login.where + " OAuthAuthorizeUrl is needed for the browser grant");
  // The redirect comes back to a port of our own on the loopback address.
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0, so bind picks a free one; getsockname then writes the chosen port back into
  // addr for the redirect.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!sock || ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(sock.get(), 8) != 0 || ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw ETokenError(std::string("No loopback port for the redirect: ") + std::strerror(errno));
  const std::string redirect = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  // 32 bytes encode to 43 characters, the shortest verifier PKCE allows. It goes only into the
  // token request; the address holds just its challenge, so an intercepted code is of no use
  // without it.
  const std::string verifier = Base64Url(RandomBytes(32));
  const std::string state = Base64Url(RandomBytes(16));
  std::string url = login.s.oauthAuthorizeUrl;
  // The configured address may already have a query, which is then continued with "&".
  url += url.find('?') == std::string::npos ? "?" : "&";
  url += "response_type=code&client_id=" + UrlEncode(login.s.oauthClientId) + "&redirect_uri=" + UrlEncode(redirect) +
         "&scope=" + UrlEncode(login.s.oauthScope) + "&state=" + state + "&code_challenge=" + PkceChallenge(verifier) +
         "&code_challenge_method=S256&access_type=offline&prompt=consent";
  if (!login.s.user.empty()) url += "&login_hint=" + UrlEncode(login.s.user);
  Print(out, "Open this address in a browser on this machine, sign in as " +
                 (login.s.user.empty() ? std::string("the relay's user") : login.s.user) +
                 " and allow the access:\n\n  " + url + "\n\nWaiting for the browser (at most " +
                 std::to_string(waitSeconds) + " seconds)...\n");

  // One deadline covers all connections, so stray requests do not prolong the wait.
  const auto deadline = Clock::now() + std::chrono::seconds(waitSeconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    struct pollfd p {
      sock.get(), POLLIN, 0
    };
    // `left` is tested first: a negative value cast to unsigned would become a very long timeout.
    if (left <= 0 || PollWithCancel(&p, 1, static_cast<uint32_t>(left)) == 0)
      throw ETokenError("No answer from the browser within " + std::to_string(waitSeconds) + " seconds");
    UniqueFd conn(::accept4(sock.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    // The request line is all we need; a browser sends it at once.
    std::string request;
    // Ends at the first line break, the size limit, five seconds of silence, or a closed or failed
    // connection. Whatever arrived is parsed below, and an incomplete line without a usable target
    // gets the 404.
    while (request.find("\r\n") == std::string::npos && request.size() < kMaxRequestBytes) {
      struct pollfd r {
        conn.get(), POLLIN, 0
      };
      if (PollWithCancel(&r, 1, 5000) == 0) break;
      char buf[2048];
      const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    // The target lies between the first and last blank: "GET /?code=a&state=b HTTP/1.1" gives
    // "/?code=a&state=b". With fewer than two blanks it is empty.
    const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    const std::string target = sp1 != std::string::npos && sp2 > sp1 ? line.substr(sp1 + 1, sp2 - sp1 - 1) : "";
    // The page only informs the user, so a failed send is ignored; MSG_NOSIGNAL keeps a browser
    // that has already gone from ending the process with SIGPIPE.
    auto answer = [&](const char* status, const std::string& text) {
      const std::string body = "<!DOCTYPE html><html><body><p>" + text + "</p></body></html>\n";
      const std::string reply = std::string("HTTP/1.1 ") + status +
                                "\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)!::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    };
    const auto query = QueryOf(target);
    if (target.rfind("/?", 0) != 0 || (query.count("code") == 0 && query.count("error") == 0)) {
      answer("404 Not Found", "Not here.");  // a browser's other requests (the icon)
      continue;
    }
    // Checked before the code or error is used, so an answer to some other authorization is never
    // exchanged. A mismatch ends the whole grant, not just this connection.
    if (Member(query, "state") != state) {
      answer("400 Bad Request", "This answer does not belong to the authorization Tarnwick asked for.");
      throw ETokenError("The browser's answer does not carry the state of this authorization; nothing was stored");
    }
    if (query.count("error")) {
      const std::string why =
          Member(query, "error") +
          (Member(query, "error_description").empty() ? "" : ": " + Member(query, "error_description"));
      answer("200 OK", "The provider refused the access: " + why);
      throw ETokenError("The provider refused the authorization: " + why);
    }
    answer("200 OK", "Tarnwick has the authorization. You may close this window.");
    const std::string code = Member(query, "code");
    // The redirect must be the same string as in the authorization address, or the endpoint
    // refuses the code. No `pending` is passed, so any refusal throws.
    return RefreshTokenOf(
        login,
        {{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", redirect}, {"code_verifier", verifier}},
        {code, verifier});
  }
}

// Needs no listener: the user approves on any device while this loop polls the token endpoint with
// the device code.
std::string Device(const Login& login, uint32_t waitSeconds, std::FILE* out) {
  if (login.s.oauthDeviceUrl.empty())
    throw ERelaySettingError("Setting " + login.where + " OAuthDeviceUrl is needed for the device grant");
  TFormFields fields = {{"client_id", login.s.oauthClientId}, {"scope", login.s.oauthScope}};
  const THttpReply start = PostForm(login.s.oauthDeviceUrl, fields, login.s.caFile, {login.secret});
  std::map<std::string, std::string> json;
  try {
    json = ParseJsonObject(start.body);
  } catch (const ETokenError&) {
  }
  const std::string deviceCode = Member(json, "device_code");
  if (start.status != 200 || deviceCode.empty())
    throw ETokenError("The device endpoint " + login.s.oauthDeviceUrl + " refused: " + EndpointError(start, {}));
  std::string where = Member(json, "verification_uri");
  if (where.empty()) where = Member(json, "verification_url");  // Google's older name
  // Five seconds is the standard's default when the reply names no interval. An unreadable value
  // keeps it, and zero or less becomes 1.
  long interval = 5;
  try {
    if (!Member(json, "interval").empty()) interval = std::max(1L, std::stol(Member(json, "interval")));
  } catch (const std::exception&) {
  }
  Print(out, "On any device, open " + where + " and enter the code " + Member(json, "user_code") + " (signed in as " +
                 (login.s.user.empty() ? std::string("the relay's user") : login.s.user) +
                 ").\nWaiting for the approval (at most " + std::to_string(waitSeconds) + " seconds)...\n");
  const auto deadline = Clock::now() + std::chrono::seconds(waitSeconds);
  for (;;) {
    // Gives up as soon as the next poll would fall after the deadline: with 12 seconds and an
    // interval of 5, it polls after about 5 and 10 seconds and then throws without sleeping again.
    if (Clock::now() + std::chrono::seconds(interval) > deadline)
      throw ETokenError("No approval within " + std::to_string(waitSeconds) + " seconds");
    SleepMs(static_cast<uint32_t>(interval * 1000));
    THttpReply pending;
    std::string refresh = RefreshTokenOf(
        login, {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}, {"device_code", deviceCode}},
        {deviceCode}, &pending);
    if (!refresh.empty()) return refresh;
    std::map<std::string, std::string> why;
    try {
      why = ParseJsonObject(pending.body);
    } catch (const ETokenError&) {
    }
    // Only the two codes below keep the loop going; any other, or a body that could not be parsed
    // and so gives an empty one, ends the grant.
    const std::string error = Member(why, "error");
    if (error == "authorization_pending") continue;
    if (error == "slow_down") {
      // The longer interval holds for all later polls, so repeated requests to slow down add up:
      // 5, 10, 15.
      interval += 5;  // RFC 8628 3.5
      continue;
    }
    throw ETokenError("The token endpoint " + login.s.oauthTokenUrl +
                      " refused the device grant: " + EndpointError(pending, {deviceCode, login.secret}));
  }
}

}  // namespace

// Turns each three bytes into four characters of six bits. One byte left over gives two characters
// and two give three, without "=": "M" becomes "TQ" and "Ma" becomes "TWE".
std::string Base64Url(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte above 127 would otherwise extend
    // its sign over the other bits.
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

// Hashes the verifier's characters as sent, not the random bytes behind them, because the endpoint
// repeats this on the text it receives.
std::string PkceChallenge(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  // The length is given explicitly since a digest may contain zero bytes.
  return Base64Url(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string AuthorizeRelay(const TRelayTable& table, const std::string& name, TGrant grant, uint32_t waitSeconds,
                           std::FILE* out) {
  const Login login = LoginFor(table, name);
  const std::string refresh =
      grant == TGrant::kDevice ? Device(login, waitSeconds, out) : Browser(login, waitSeconds, out);
  // Reached only with a token that is not empty, so a failed grant leaves an existing token file
  // as it was.
  StoreRefreshToken(login.s.oauthRefreshTokenFile, login.where, refresh);
  return login.s.oauthRefreshTokenFile;
}

}  // namespace tw
