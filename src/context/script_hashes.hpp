#pragma once
// Content-security-policy hash sources of scripts, as the build-time packer
// computes them for the global and per-page hash lists.
#include <string>
#include <string_view>
#include <vector>

namespace context {

// "'sha256-" + standard Base64 of the SHA-256 digest + "'": 53 characters,
// a complete source expression.
std::string csp_sha256_source(std::string_view script);

// The text of every inline script element of a page (no "src" attribute),
// in document order, byte for byte as the browser hashes it. Comments are
// skipped; an unterminated script element ends the scan.
std::vector<std::string_view> inline_scripts(std::string_view html);

}  // namespace context
