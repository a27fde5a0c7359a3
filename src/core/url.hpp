#pragma once
// Absolute URLs read the way browsers read them: surrounding blanks and inner
// tabs or line feeds ignored, scheme and host lower-cased, the default port
// of a special scheme dropped, dot segments removed, and an empty path of a
// special scheme written as "/". Hosts must be ASCII (no IDNA mapping).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace url {

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // as written (percent-encoded), empty when none
  std::optional<std::string> password;
  std::string host;  // lower case for special schemes; empty when none
  std::optional<uint16_t> port;  // absent when none or the scheme's default
  std::string path;              // percent-encoded, dot segments removed
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  std::string href;                     // the normalised text

  bool has_credentials() const { return !username.empty() || password.has_value(); }
};

// http, https, ws, wss, ftp and file.
bool is_special_scheme(std::string_view scheme);
std::optional<uint16_t> default_port(std::string_view scheme);

// Errors: "relative URL without a base", "invalid URL: {}" (the parser's
// reason), "empty host", "invalid port number", "invalid international
// domain name".
Result<Url> parse(std::string_view text);

// Resolves a reference (absolute, scheme-relative, absolute-path, relative
// path, query or fragment only), such as a Location header, against a base
// URL the way browsers do, and parses the result as `parse` does. Errors as
// `parse`.
Result<Url> resolve(const Url& base, std::string_view reference);

}  // namespace url
