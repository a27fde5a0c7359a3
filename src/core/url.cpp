#include "core/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "core/text.hpp"

namespace url {

namespace {

template <class S>
std::string str(const S& s) {
  return std::string(s.data(), s.size());
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Characters a URL may hold as they stand: unreserved, reserved and "%".
bool is_url_char(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=";
  return kAllowed.find(c) != std::string_view::npos;
}

void append_escape(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// Browsers escape what a strict parser would refuse: blanks, quotes, angle
// brackets, non-ASCII bytes, a "%" that starts no escape and every "#"
// after the first.
std::string escape_stray_bytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_fragment = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 < s.size() && text::is_hex_digit(s[i + 1]) && text::is_hex_digit(s[i + 2])) {
        out += c;
      } else {
        out += "%25";
      }
      continue;
    }
    if (c == '#') {
      if (in_fragment) {
        append_escape(out, static_cast<unsigned char>(c));
      } else {
        in_fragment = true;
        out += c;
      }
      continue;
    }
    if (is_url_char(c)) out += c;
    else append_escape(out, static_cast<unsigned char>(c));
  }
  return out;
}

// Credentials keep letters, digits, "-._~!$&'()*+,;=" and valid escapes;
// anything else ("@", ":", "/", blanks, ...) is escaped.
std::string escape_credential(std::string_view s) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool escape_start = c == '%' && i + 2 < s.size() && text::is_hex_digit(s[i + 1]) && text::is_hex_digit(s[i + 2]);
    if (is_alpha(c) || is_digit(c) || kKept.find(c) != std::string_view::npos || escape_start) out += c;
    else append_escape(out, static_cast<unsigned char>(c));
  }
  return out;
}

// The text after "//": its authority runs to the first "/", "?" or "#", and
// the authority's last "@" ends the credentials, as browsers read them. An
// "@" or ":" inside the credentials is escaped, so the text written back
// names the same host to every reader (a parser that stops at the first "@"
// included).
std::string escape_credentials(std::string_view after_slashes) {
  size_t end = after_slashes.find_first_of("/?#");
  std::string_view authority = after_slashes.substr(0, end);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(after_slashes);
  std::string_view userinfo = authority.substr(0, at);
  size_t colon = userinfo.find(':');
  std::string out = escape_credential(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) out += ":" + escape_credential(userinfo.substr(colon + 1));
  out += after_slashes.substr(at);
  return out;
}

bool forbidden_in_host(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  static constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether a host "ends in a number": its last label (a trailing empty one
// aside) is all digits or "0x" followed by hex digits. Such a host must be an
// IPv4 address.
bool ends_in_a_number(std::string_view host) {
  auto labels = text::split(host, '.');
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  std::string_view last = labels.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), text::is_hex_digit);
  return false;
}

// One label of an IPv4 host: decimal, octal after a leading "0", hex after
// "0x". Values past 2^32 saturate (they are refused either way).
std::optional<uint64_t> ipv4_number(std::string_view label) {
  if (label.empty()) return std::nullopt;
  unsigned radix = 10;
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    label.remove_prefix(2);
    radix = 16;
  } else if (label.size() >= 2 && label[0] == '0') {
    label.remove_prefix(1);
    radix = 8;
  }
  uint64_t n = 0;
  for (char c : label) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (d >= radix) return std::nullopt;
    n = std::min<uint64_t>(n * radix + d, uint64_t{1} << 33);
  }
  return n;
}

// The dotted-decimal form of a host in any of the IPv4 notations browsers
// accept (127.1, 0x7f.1, 2130706433, 0177.0.0.1), or nothing.
std::optional<std::string> ipv4_host(std::string_view host) {
  auto labels = text::split(host, '.');
  if (labels.back().empty() && labels.size() > 1) labels.pop_back();
  if (labels.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view label : labels) {
    auto n = ipv4_number(label);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  static constexpr std::array<std::string_view, 6> kSpecial = {"http", "https", "ws", "wss", "ftp", "file"};
  return std::find(kSpecial.begin(), kSpecial.end(), scheme) != kSpecial.end();
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

namespace {

// Leading and trailing C0 controls and spaces go; tabs and line breaks go
// everywhere.
std::string clean_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  return input;
}

// The position of the colon that ends a scheme, or npos.
size_t scheme_end(std::string_view input) {
  size_t colon = input.find(':');
  bool has_scheme = colon != std::string::npos && colon > 0 && is_alpha(input[0]);
  for (size_t i = 1; has_scheme && i < colon; ++i) {
    char c = input[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') has_scheme = false;
  }
  return has_scheme ? colon : std::string::npos;
}

}  // namespace

Result<Url> resolve(const Url& base, std::string_view reference) {
  std::string input = clean_input(reference);
  if (scheme_end(input) != std::string::npos) return parse(input);
  if (is_special_scheme(base.scheme)) {
    size_t end = input.find_first_of("?#");
    if (end == std::string::npos) end = input.size();
    std::replace(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(end), '\\', '/');
  }
  if (input.starts_with("//")) return parse(base.scheme + ":" + input);

  std::optional<std::string> fragment, query;
  if (size_t hash = input.find('#'); hash != std::string::npos) {
    fragment = input.substr(hash + 1);
    input.resize(hash);
  }
  if (size_t q = input.find('?'); q != std::string::npos) {
    query = input.substr(q + 1);
    input.resize(q);
  }
  std::string path;
  if (input.empty()) {
    path = base.path;
    if (!query) query = base.query;
  } else if (input.front() == '/') {
    path = input;
  } else {
    size_t slash = base.path.rfind('/');
    path = (slash == std::string::npos ? std::string("/") : base.path.substr(0, slash + 1)) + input;
  }

  // The base's scheme and authority; the parser removes the dot segments.
  std::string out = base.scheme + ":";
  if (!base.host.empty() || base.scheme == "file") {
    out += "//";
    if (base.has_credentials()) {
      out += base.username;
      if (base.password) out += ":" + *base.password;
      out += "@";
    }
    out += base.host;
    if (base.port) out += ":" + std::to_string(*base.port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return parse(out);
}

namespace {

Result<Url> parse_once(std::string_view text) {
  std::string input = clean_input(text);
  size_t colon = scheme_end(input);
  if (colon == std::string::npos) return fail("relative URL without a base");

  std::string scheme = input.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  std::string rest = input.substr(colon + 1);
  const bool special = is_special_scheme(scheme);
  if (special) {
    // A backslash is a slash before the query, and any run of slashes after
    // the scheme introduces the authority.
    size_t end = rest.find_first_of("?#");
    if (end == std::string::npos) end = rest.size();
    std::replace(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(end), '\\', '/');
    if (scheme != "file") {
      size_t slashes = rest.find_first_not_of('/');
      rest = "//" + rest.substr(slashes == std::string::npos ? rest.size() : slashes);
    }
  }
  if (rest.starts_with("//")) rest = "//" + escape_credentials(std::string_view(rest).substr(2));
  // A host that ends in a number is an IPv4 address in one of its notations;
  // it is rewritten to dotted decimal before the parser sees it, which would
  // otherwise read the first four labels as the address and the rest as path.
  if (special && rest.starts_with("//")) {
    size_t begin = 2;
    size_t end = rest.find_first_of("/?#", begin);
    if (end == std::string::npos) end = rest.size();
    if (size_t at = std::string_view(rest).substr(0, end).rfind('@'); at != std::string_view::npos && at >= begin)
      begin = at + 1;
    if (begin < end && rest[begin] != '[') {
      size_t host_end = rest.find(':', begin);
      if (host_end == std::string::npos || host_end > end) host_end = end;
      std::string_view raw = std::string_view(rest).substr(begin, host_end - begin);
      if (!raw.empty() && ends_in_a_number(raw)) {
        auto address = ipv4_host(raw);
        if (!address) return fail("invalid URL: invalid IPv4 address");
        rest.replace(begin, host_end - begin, *address);
      }
    }
  }
  std::string candidate = scheme + ":" + escape_stray_bytes(rest);

  // The port must be digits up to the end of the authority (the parser
  // would stop at the first other character and read the rest as path).
  if (rest.starts_with("//")) {
    std::string_view authority = std::string_view(rest).substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (size_t close = authority.rfind(']'); close != std::string_view::npos) authority.remove_prefix(close + 1);
    if (size_t c = authority.find(':'); c != std::string_view::npos) {
      for (char d : authority.substr(c + 1))
        if (!is_digit(d)) return fail("invalid port number");
    }
  }

  auto parsed = boost::urls::parse_uri(candidate);
  if (parsed.has_error()) return fail("invalid URL: " + parsed.error().message());
  boost::urls::url u(*parsed);
  u.normalize();

  Url out;
  out.scheme = str(u.scheme());
  std::string host = str(u.encoded_host());
  if (special) {
    std::string decoded = str(u.host());
    if (u.host_type() == boost::urls::host_type::name) {
      for (unsigned char c : decoded) {
        if (c >= 0x80) return fail("invalid international domain name");
        if (forbidden_in_host(c)) return fail("invalid URL: forbidden host code point");
      }
      host = decoded;
      if (!host.empty() && ends_in_a_number(host)) {
        auto address = ipv4_host(host);
        if (!address) return fail("invalid URL: invalid IPv4 address");
        host = std::move(*address);
      }
    }
    if (host.empty() && out.scheme != "file") return fail("empty host");
  }
  out.host = host;

  if (u.has_port()) {
    std::string port = str(u.port());
    if (!port.empty()) {
      uint32_t n = 0;
      for (char c : port) {
        if (!is_digit(c)) return fail("invalid port number");
        n = n * 10 + static_cast<uint32_t>(c - '0');
        if (n > 65535) return fail("invalid port number");
      }
      if (default_port(out.scheme) != static_cast<uint16_t>(n)) out.port = static_cast<uint16_t>(n);
    }
  }
  out.path = str(u.encoded_path());
  // The parser can stop reading a host early ("1.2.3.4x" as 1.2.3.4 and a
  // path "x"); a path after an authority always begins with a slash.
  if (u.has_authority() && !out.path.empty() && out.path.front() != '/') return fail("invalid URL: invalid host");
  if (special && out.path.empty()) out.path = "/";
  // ".." above the root stays at the root.
  if (u.has_authority()) {
    while (out.path.starts_with("/../")) out.path.erase(0, 3);
    if (out.path == "/..") out.path = "/";
  }
  // Without an authority a path may begin with "//" (after ".." segments);
  // the text then writes it after "/." so that it does not read back as an
  // authority, the way browsers write it. The path itself keeps no "/.".
  if (!u.has_authority() && out.path.starts_with("/.//")) out.path.erase(0, 2);
  const bool dot_before_path = !u.has_authority() && out.path.starts_with("//");
  if (u.has_userinfo()) {
    out.username = str(u.encoded_user());
    if (u.has_password()) {
      std::string pw = str(u.encoded_password());
      if (!pw.empty()) out.password = std::move(pw);
    }
  }
  if (u.has_query()) out.query = str(u.encoded_query());
  if (u.has_fragment()) out.fragment = str(u.encoded_fragment());

  out.href = out.scheme + ":";
  if (u.has_authority()) {
    out.href += "//";
    if (out.has_credentials()) {
      out.href += out.username;
      if (out.password) out.href += ":" + *out.password;
      out.href += "@";
    }
    out.href += out.host;
    if (out.port) out.href += ":" + std::to_string(*out.port);
  }
  if (dot_before_path) out.href += "/.";
  out.href += out.path;
  if (out.query) out.href += "?" + *out.query;
  if (out.fragment) out.href += "#" + *out.fragment;
  return out;
}

}  // namespace

Result<Url> parse(std::string_view text) {
  auto u = parse_once(text);
  if (!u) return u;
  // The text written back must name the same place to whoever reads it next.
  auto again = parse_once(u->href);
  if (!again || again->host != u->host || again->port != u->port || again->username != u->username ||
      again->password != u->password)
    return fail("invalid URL: it does not read back to the same host");
  return u;
}

}  // namespace url
