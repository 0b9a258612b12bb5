// The built-in OAuth2 access tokens of relay logins: the refresh grant
// posted to the provider's token endpoint over HTTPS (libcurl, certificates
// checked against the relay's CAFile, else the system's store), the token
// kept in memory until shortly before it expires, one refresh at a time per
// login (in this process by a lock, between processes by a lock file beside
// the refresh token file), and a rotated refresh token written back by
// atomic replacement with mode 0600. No token or secret ever reaches a text
// made here, nor an argument list.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tw {

// One login's settings, from its relay key.
struct TOAuthLogin {
  std::string where;             // the relay key, for texts
  std::string tokenUrl;          // OAuthTokenUrl, https only
  std::string clientId;          // OAuthClientId
  std::string clientSecretFile;  // OAuthClientSecretFile; empty for a public client
  std::string refreshTokenFile;  // OAuthRefreshTokenFile, in a folder the service may write
  std::string caFile;            // the relay's CAFile; empty: the system's store
};

// Raises ERelaySettingError when a value the refresh needs is missing or
// the token endpoint is not an https URL.
void CheckOAuthLogin(const TOAuthLogin& login);

// The login's access token. Without `refresh`, the one in memory while it
// lasts; with it, a new one, unless another login has already replaced
// `refused`. Raises ETokenError (temporary: the attempt fails, the message
// stays queued) with the endpoint's error text.
std::string OAuthAccessToken(const TOAuthLogin& login, const std::string& refused, bool refresh);

// How long an access token that lasts `expiresIn` seconds is used: all but
// the last tenth of its life, and at most up to 60 s before its end.
std::chrono::milliseconds TokenUseTime(long expiresIn);

// Forgets every token in memory (for tests that start over).
void ForgetOAuthTokens();

// The clock a token's life is measured on (steady_clock::now when empty);
// tests set their own, so that a token ages without waiting for it.
using TTokenClock = std::function<std::chrono::steady_clock::time_point()>;
void SetOAuthTokenClock(TTokenClock clock);

// The parts of the token endpoint's exchanges that the one-time grants
// (tarnwick-queue --oauth-authorize) share.
struct THttpReply {
  long status = 0;
  std::string body;
};
using TFormFields = std::vector<std::pair<std::string, std::string>>;
// Posts the fields, form-encoded, to an https URL. `secrets` are taken out
// of every error text. Raises ETokenError naming the URL when there is no
// reply.
THttpReply PostForm(const std::string& url, const TFormFields& fields, const std::string& caFile,
                    const std::vector<std::string>& secrets);
// The members of a JSON object: strings decoded, numbers and literals as
// written, nested objects and arrays as their JSON text. Raises ETokenError
// for a text that is not a JSON object.
std::map<std::string, std::string> ParseJsonObject(const std::string& text);
// "error: error_description (HTTP 400)" from a refusal, or the start of a
// body that says neither; secrets taken out.
std::string EndpointError(const THttpReply& reply, const std::vector<std::string>& secrets);
// Percent-encoding for URLs and form bodies (RFC 3986 unreserved kept).
std::string UrlEncode(const std::string& text);
// Replaces every secret in the text by "****".
std::string WithoutSecrets(std::string text, const std::vector<std::string>& secrets);
// Writes `text` to `path` by atomic replacement: a temporary file of mode
// 0600 in the same folder, synced, then renamed over it. Raises ETokenError
// naming the file.
void ReplaceSecretFile(const std::string& path, const std::string& text);
// Replaces the refresh token file of the login `where` names with a new
// grant's token, under the lock file its refreshes take (".lock" beside it),
// so a refresh running at that moment cannot write the old grant's rotated
// token over the new one. Waits at most 60 seconds for the lock.
void StoreRefreshToken(const std::string& path, const std::string& where, const std::string& token);

}  // namespace tw
