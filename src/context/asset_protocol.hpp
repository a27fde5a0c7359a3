#pragma once
// The page-serving protocol: how a request of the web interface becomes an
// asset of the provider, and how a served page's content security policy is
// completed with nonces and script hashes.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/assets.hpp"

namespace context {

// Placeholder tokens a page may carry (for example in a nonce attribute);
// every occurrence is replaced by a fresh nonce when the page is served.
inline constexpr std::string_view kScriptNoncePlaceholder = "__TESSIVAR_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__TESSIVAR_STYLE_NONCE__";

// A fresh nonce per call. The default draws from the system's secure source.
using NonceSource = std::function<uint64_t()>;
uint64_t random_nonce();

// Completes `policy` for one page: every nonce placeholder in `page` is
// replaced by a fresh decimal nonce, and "script-src" / "style-src" gain
// "'self'" (unless present), one "'nonce-N'" source per nonce and the hash
// texts of their kind, when the page has a nonce or a hash of that kind.
// Directives keep their order; a new one is appended. Returns the policy.
std::string complete_content_security_policy(std::string_view policy, std::string& page,
                                             std::span<const framework::CspHash> hashes,
                                             const NonceSource& nonce = random_nonce);

struct AssetResponse {
  int status = 200;
  std::string mime_type;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the content type
  std::string body;
  std::string key;  // the asset that answered, "" when none did
};

// The content type served for an asset key, by its extension.
std::string mime_type_for(std::string_view key);

// Serves one request path ("/setup/", "/projects/acme", "/"): a trailing
// "/" removed, percent-decoded as UTF-8 (invalid sequences replaced), then
// the first of these keys that the provider answers: the path, the path with
// ".html", the path with "/index.html", "/index.html". A page (".html") goes
// out with its completed policy in the "Content-Security-Policy" header.
// When nothing answers, the status is 404 with a plain-text body.
AssetResponse serve_asset_request(const framework::Assets& assets, std::string_view request_path,
                                  std::string_view csp_policy, const NonceSource& nonce = random_nonce);

}  // namespace context
