// The one-time OAuth2 grants that give a relay login its first refresh
// token (tarnwick-queue --oauth-authorize NAME): the authorization-code
// grant with PKCE and a loopback redirect (RFC 8252, RFC 7636), or the
// device grant (RFC 8628) where no browser is at hand. Either ends with the
// refresh token written into the relay's OAuthRefreshTokenFile (mode 0600,
// by atomic replacement); it is never printed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "mailer/RelaySettings.h"

namespace tw {

enum class TGrant { kBrowser, kDevice };

// Runs the grant for the relay key `name` of `table`, telling the person
// at the terminal what to do on `out`. `waitSeconds` bounds the wait for
// the browser or the device's approval. Raises ERelaySettingError for
// settings that do not fit, ETokenError for a refused or failed exchange.
// Returns the file the refresh token went to.
std::string AuthorizeRelay(const TRelayTable& table, const std::string& name, TGrant grant, uint32_t waitSeconds,
                           std::FILE* out);

// Base64url without padding (RFC 4648 5), as PKCE and the state use it.
std::string Base64Url(const std::string& bytes);
// The PKCE S256 challenge of a verifier.
std::string PkceChallenge(const std::string& verifier);

}  // namespace tw
