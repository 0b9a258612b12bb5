/*
 * Hands out OAuth2 access tokens for relay logins and renews them when they run out or are
 * refused. OAuthAccessToken looks up the login's Entry and, under its lock, returns the cached
 * token or calls Refresh, which takes the lock file, posts the form through PostForm, parses the
 * reply and stores a rotated refresh token through ReplaceSecretFile. CacheLock guards the map and
 * the test clock. TokenNow takes it while an Entry's lock is held, so code holding CacheLock must
 * not wait for an Entry's lock, or two threads could deadlock.
 */
#include "mailer/OAuthTokens.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "base/StringUtils.h"
#include "base/Thread.h"
#include "base/UniqueFd.h"
#include "base/Waitable.h"
#include "mailer/RelaySettings.h"
#include "mailer/TokenCommand.h"

namespace tw {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kConnectSeconds = 15;
constexpr long kExchangeSeconds = 30;
constexpr size_t kMaxReplyBytes = 1 << 20;
constexpr size_t kMaxTokenFileBytes = size_t{16} * 1024;  // refresh tokens run to a few kilobytes
// Twice kExchangeSeconds, so a waiter outlasts one full exchange of the process holding the lock.
// The error text in LoginFileLock spells out the 60 seconds and has to change with it.
constexpr int kLockWaitMs = 60000;
constexpr long kDefaultLifetime = 3600;  // when the endpoint names no expires_in

// The lock covers the fields below and stays held through the whole exchange, so a second caller
// for the same login waits and then finds the new token. Shared ownership keeps an Entry alive
// when ForgetOAuthTokens drops it from the map during a refresh.
struct Entry {
  std::mutex lock;  // one refresh at a time per login
  std::string token;
  Clock::time_point usableUntil{};
  // A rotated refresh token that could not be written back yet.
  std::string unsavedRefreshToken;
};

std::mutex& CacheLock() {
  static std::mutex lock;
  return lock;
}
std::map<std::string, std::shared_ptr<Entry>>& Cache() {
  static std::map<std::string, std::shared_ptr<Entry>> cache;
  return cache;
}

TTokenClock& TokenClock() {
  static TTokenClock clock;
  return clock;
}

// Now on the token clock.
Clock::time_point TokenNow() {
  // Copied under the lock but called after its release, so a clock function that itself calls
  // SetOAuthTokenClock does not lock the mutex twice.
  TTokenClock clock;
  {
    std::lock_guard<std::mutex> g(CacheLock());
    clock = TokenClock();
  }
  return clock ? clock() : Clock::now();
}

std::shared_ptr<Entry> EntryFor(const TOAuthLogin& login) {
  // Relays with the same endpoint, client and refresh token file share one Entry, whatever their
  // relay keys; separate entries would each spend the same refresh token.
  const std::string key = login.tokenUrl + '\n' + login.clientId + '\n' + login.refreshTokenFile;
  std::lock_guard<std::mutex> g(CacheLock());
  auto& e = Cache()[key];
  if (!e) e = std::make_shared<Entry>();
  return e;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl calls this for each piece of the body. A return value other than n makes the transfer
// fail, so a body growing past kMaxReplyBytes surfaces as an ETokenError from PostForm.
size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (body->size() + n > kMaxReplyBytes) return 0;  // ends the exchange
  body->append(data, n);
  return n;
}

// A stop of the calling worker ends the exchange at once.
int Progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const TSignal* cancel = CurrentCancelSignal();
  return cancel && cancel->IsSet() ? 1 : 0;
}

// The lock file beside the refresh token file: refreshes of the same login
// by several processes (the service, tarnwick-queue --send) take turns, so
// a rotated token is never used twice.
class LoginFileLock {
 public:
  explicit LoginFileLock(const std::string& tokenFile, const std::string& where) {
    const std::string path = tokenFile + ".lock";
    fd_ = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_) throw ETokenError("Lock file " + path + " of " + where + " cannot be opened: " + std::strerror(errno));
    const auto deadline = Clock::now() + std::chrono::milliseconds(kLockWaitMs);
    // Polled without blocking because a blocking flock has no time limit. The lock belongs to this
    // open descriptor, so it also excludes another LoginFileLock in the same process, and it lasts
    // until fd_ is closed.
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR)
        throw ETokenError("Lock file " + path + " of " + where + " cannot be locked: " + std::strerror(errno));
      if (Clock::now() >= deadline)
        throw ETokenError("Lock file " + path + " of " + where + " stayed locked for 60 seconds");
      SleepMs(20);
    }
  }

 private:
  UniqueFd fd_;
};

std::string MemberOr(const std::map<std::string, std::string>& json, const std::string& name) {
  auto it = json.find(name);
  return it == json.end() ? std::string() : it->second;
}

// JSON text reader for ParseJsonObject.
class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : t_(text) {}

  // Reads one object from the current position. A repeated name keeps its last value, and a comma
  // must be followed by another member, because String insists on a quote.
  std::map<std::string, std::string> Object() {
    std::map<std::string, std::string> members;
    Blank();
    Want('{');
    Blank();
    if (Peek() == '}') {
      ++at_;
      return members;
    }
    for (;;) {
      Blank();
      std::string name = String();
      Blank();
      Want(':');
      Blank();
      members[name] = Value();
      Blank();
      if (Peek() == ',') {
        ++at_;
        continue;
      }
      Want('}');
      return members;
    }
  }

  void End() {
    Blank();
    if (at_ != t_.size()) Fail();
  }

 private:
  char Peek() const { return at_ < t_.size() ? t_[at_] : '\0'; }
  [[noreturn]] void Fail() const { throw ETokenError("the reply is not a JSON object"); }
  void Want(char c) {
    if (Peek() != c) Fail();
    ++at_;
  }
  void Blank() {
    while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\r' || t_[at_] == '\n')) ++at_;
  }
  // Picks the UTF-8 length by the size of the code point: U+00E9 becomes the two bytes C3 A9,
  // U+20AC the three bytes E2 82 AC.
  static void PutUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  uint32_t Hex4() {
    if (at_ + 4 > t_.size()) Fail();
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = t_[at_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<uint32_t>(c - 'A' + 10);
      else
        Fail();
    }
    return v;
  }
  std::string String() {
    Want('"');
    std::string out;
    for (;;) {
      if (at_ >= t_.size()) Fail();
      const char c = t_[at_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= t_.size()) Fail();
      const char e = t_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = Hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && t_.compare(at_, 2, "\\u") == 0) {
            at_ += 2;
            const uint32_t low = Hex4();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          PutUtf8(out, cp);
          break;
        }
        default: Fail();
      }
    }
  }
  // A nested object or array, kept as its text.
  std::string Nested() {
    // Strings are skipped through String so that a bracket inside one does not count: in
    // [{"a":"]"}] the depth goes 1, 2, 1, 0 and the whole text is returned.
    const size_t start = at_;
    int depth = 0;
    while (at_ < t_.size()) {
      const char c = t_[at_];
      if (c == '"') {
        String();
        continue;
      }
      ++at_;
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return t_.substr(start, at_ - start);
      }
    }
    Fail();
  }
  std::string Value() {
    const char c = Peek();
    if (c == '"') return String();
    if (c == '{' || c == '[') return Nested();
    const size_t start = at_;
    while (at_ < t_.size() && std::strchr("+-.0123456789eEtruefalsn", t_[at_]) != nullptr) ++at_;
    if (at_ == start) Fail();
    return t_.substr(start, at_ - start);
  }

  const std::string& t_;
  size_t at_ = 0;
};

// Runs with the Entry's lock held by OAuthAccessToken. The lock file is taken first and kept to
// the end, so reading the refresh token, spending it and writing its successor form one step for
// other processes.
std::string Refresh(const TOAuthLogin& login, Entry& entry) {
  LoginFileLock fileLock(login.refreshTokenFile, login.where);
  // Read under the lock: another process may have rotated it just now.
  const std::string refreshToken =
      !entry.unsavedRefreshToken.empty()
          ? entry.unsavedRefreshToken
          : ReadSecretFile(login.refreshTokenFile,
                           "OAuthRefreshTokenFile " + login.refreshTokenFile + " of " + login.where,
                           kMaxTokenFileBytes);
  std::string secret;
  if (!login.clientSecretFile.empty())
    secret =
        ReadSecretFile(login.clientSecretFile, "OAuthClientSecretFile " + login.clientSecretFile + " of " + login.where,
                       kMaxTokenFileBytes);
  TFormFields fields = {
      {"grant_type", "refresh_token"}, {"refresh_token", refreshToken}, {"client_id", login.clientId}};
  if (!secret.empty()) fields.emplace_back("client_secret", secret);
  const std::vector<std::string> secrets = {refreshToken, secret};
  const THttpReply reply = PostForm(login.tokenUrl, fields, login.caFile, secrets);
  std::map<std::string, std::string> json;
  // A body that is no JSON leaves the map empty, so the check for an access token below reports it
  // together with the HTTP status.
  try {
    json = ParseJsonObject(reply.body);
  } catch (const ETokenError&) {
  }
  std::string token = MemberOr(json, "access_token");
  if (reply.status != 200 || token.empty())
    throw ETokenError("The token endpoint " + login.tokenUrl + " of " + login.where +
                      " refused the refresh: " + EndpointError(reply, secrets));
  long lifetime = kDefaultLifetime;
  // A number in quotes works as well as a bare one; text that stol cannot convert, or a value out
  // of its range, keeps the default lifetime.
  try {
    const std::string expires = MemberOr(json, "expires_in");
    if (!expires.empty()) lifetime = std::stol(expires);
  } catch (const std::exception&) {
  }
  // Set before the file is written, since that step can throw and the next call should still find
  // this token.
  entry.token = token;
  entry.usableUntil = TokenNow() + TokenUseTime(lifetime);
  // A rotated refresh token replaces the old one at once: the old one may
  // already be void.
  const std::string rotated = MemberOr(json, "refresh_token");
  if (!rotated.empty() && rotated != refreshToken) entry.unsavedRefreshToken = rotated;
  // Also true when an earlier write failed and this reply brought no new refresh token, so each
  // refresh tries the write again until it succeeds.
  if (!entry.unsavedRefreshToken.empty()) {
    try {
      ReplaceSecretFile(login.refreshTokenFile, entry.unsavedRefreshToken + "\n");
      entry.unsavedRefreshToken.clear();
    } catch (const ETokenError& e) {
      // Kept in memory for the next refresh; the token got now stays usable.
      throw ETokenError(e.Message() + "; the new refresh token of " + login.where +
                        " is kept in memory until it can be written");
    }
  }
  return token;
}

}  // namespace

// The margin is a tenth of the life, capped at 60 s. 3600 s gives 3540 s (the cap applies), 300 s
// gives 270 s. Zero or less gives 0, so the token serves the current call and the next one
// refreshes.
std::chrono::milliseconds TokenUseTime(long expiresIn) {
  if (expiresIn <= 0) return std::chrono::milliseconds(0);
  const long long life = expiresIn * 1000LL;
  return std::chrono::milliseconds(life - std::min(life / 10, 60000LL));
}

void CheckOAuthLogin(const TOAuthLogin& login) {
  auto missing = [&](const char* name) {
    throw ERelaySettingError("Setting " + login.where + " " + name + " is needed for the OAuth2 refresh");
  };
  if (login.tokenUrl.empty()) missing("OAuthTokenUrl");
  if (login.clientId.empty()) missing("OAuthClientId");
  if (login.refreshTokenFile.empty()) missing("OAuthRefreshTokenFile");
  if (!SameText(login.tokenUrl.substr(0, 8), "https://"))
    throw ERelaySettingError("Setting " + login.where + " OAuthTokenUrl '" + login.tokenUrl +
                             "' is not an https:// URL");
}

// With `refresh` set, the comparison with `refused` saves needless refreshes: if two threads were
// both refused token A, the first fetches B, and the second, after waiting for the lock, sees that
// B differs from A and returns it.
std::string OAuthAccessToken(const TOAuthLogin& login, const std::string& refused, bool refresh) {
  const std::shared_ptr<Entry> entry = EntryFor(login);
  std::lock_guard<std::mutex> g(entry->lock);
  const bool usable = !entry->token.empty() && TokenNow() < entry->usableUntil;
  if (usable && (!refresh || entry->token != refused)) return entry->token;
  // Cleared first, so a refresh that fails does not leave the refused or expired token behind.
  entry->token.clear();
  return Refresh(login, *entry);
}

void ForgetOAuthTokens() {
  std::lock_guard<std::mutex> g(CacheLock());
  Cache().clear();
}

void SetOAuthTokenClock(TTokenClock clock) {
  std::lock_guard<std::mutex> g(CacheLock());
  TokenClock() = std::move(clock);
}

THttpReply PostForm(const std::string& url, const TFormFields& fields, const std::string& caFile,
                    const std::vector<std::string>& secrets) {
  GlobalInit();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw ETokenError("No HTTPS client for " + url + " (libcurl could not start)");
  std::string body;
  for (const auto& [name, value] : fields) body += (body.empty() ? "" : "&") + UrlEncode(name) + "=" + UrlEncode(value);
  THttpReply reply;
  char error[CURL_ERROR_SIZE] = "";
  struct curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(headers, curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kExchangeSeconds);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // libcurl takes its own copy, which lets the local string be wiped after the exchange. The
  // length comes from the terminating NUL; percent-encoding guarantees that none occurs earlier.
  curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  // libcurl calls Progress only while NOPROGRESS is off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  const CURLcode rc = curl_easy_perform(c);
  // The form held secrets: its copy goes with the handle, wiped first.
  std::fill(body.begin(), body.end(), '\0');
  // Lets a requested stop end the worker in its own way; should this return, the check below still
  // reports a failed exchange.
  if (rc == CURLE_ABORTED_BY_CALLBACK) CancellationPoint();
  if (rc != CURLE_OK) {
    const std::string why = *error ? error : curl_easy_strerror(rc);
    throw ETokenError("The token endpoint " + url + " cannot be reached: " + WithoutSecrets(why, secrets));
  }
  // An HTTP error status is no failure for libcurl here, so a 400 is returned like a 200 and the
  // caller has to look at `status`.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

std::map<std::string, std::string> ParseJsonObject(const std::string& text) {
  JsonReader reader(text);
  auto members = reader.Object();
  reader.End();
  return members;
}

std::string EndpointError(const THttpReply& reply, const std::vector<std::string>& secrets) {
  std::string text;
  try {
    const auto json = ParseJsonObject(reply.body);
    text = MemberOr(json, "error");
    const std::string description = MemberOr(json, "error_description");
    if (!description.empty()) text += (text.empty() ? "" : ": ") + description;
  } catch (const ETokenError&) {
  }
  if (text.empty()) {
    // Line breaks become blanks so that the error stays on one line.
    for (char c : reply.body.substr(0, 200)) text += (c == '\r' || c == '\n') ? ' ' : c;
    text = Trim(text);
    if (text.empty()) text = "no error text";
  }
  return WithoutSecrets(text, secrets) + " (HTTP " + std::to_string(reply.status) + ")";
}

std::string UrlEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string WithoutSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // This also skips an empty secret, which the search would find at every position without end.
    // After a replacement the search resumes behind the four stars.
    if (secret.size() < 4) continue;  // too short to mean anything; would blank common text
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 4))
      text.replace(at, secret.size(), "****");
  }
  return text;
}

void ReplaceSecretFile(const std::string& path, const std::string& text) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // In the target's own folder, because rename cannot cross file systems. mkostemp replaces the
  // X's in place, so `tmp` then holds the real name.
  std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".twtokenXXXXXX";
  const std::string what = "OAuthRefreshTokenFile " + path;
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd)
    throw ETokenError(what + " cannot be replaced: no temporary file in " + folder + ": " + std::strerror(errno));
  auto fail = [&](const char* step) {
    // Saved before unlink, which may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    throw ETokenError(what + " cannot be replaced: " + step + ": " + std::strerror(err));
  };
  if (::fchmod(fd.get(), 0600) != 0) fail("chmod");
  // A file made by root for the service keeps the owner it had.
  struct stat old {};
  // Done before the text is written; with no earlier file, stat fails and the owner stays root.
  if (::geteuid() == 0 && ::stat(path.c_str(), &old) == 0 && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0)
    fail("chown");
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write");
    done += static_cast<size_t>(n);
  }
  // Synced before the rename, so that after a crash the path holds the old token or the complete
  // new one, not an empty file.
  if (::fsync(fd.get()) != 0) fail("fsync");
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("rename");
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

void StoreRefreshToken(const std::string& path, const std::string& where, const std::string& token) {
  LoginFileLock fileLock(path, where);
  ReplaceSecretFile(path, token + "\n");
}

}  // namespace tw
