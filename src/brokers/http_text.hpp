#pragma once
// Response bodies of HTTP messages decoded the way browsers decode them.
#include <optional>
#include <string>
#include <string_view>

namespace http_proxy {

// The encoding a label of the Encoding Standard names ("latin1" and
// "iso-8859-1" name windows-1252), in its canonical spelling; nothing for an
// unknown label. Surrounding ASCII white space and letter case are ignored.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The charset parameter of a media type such as `text/html; charset="x"`;
// nothing when the type cannot be parsed or has no charset.
std::optional<std::string> media_type_charset(std::string_view content_type);

// Decodes a body to UTF-8: a byte-order mark decides (UTF-8, UTF-16LE or
// UTF-16BE) and is removed; else the Content-Type's charset by its label;
// else UTF-8. Malformed sequences become U+FFFD.
std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type);

// Decodes bytes in the named encoding (a name that encoding_for_label
// answers).
std::string decode_with(std::string_view encoding, std::string_view bytes);

}  // namespace http_proxy
