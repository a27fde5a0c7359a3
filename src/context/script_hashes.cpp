/*
 * Finds the inline scripts of an HTML page with a small hand-written scanner and turns script text
 * into CSP hash sources. The scanner walks from one "<" to the next, steps over comments, reads
 * each script start tag's attributes and then takes the text up to the next script end tag. The
 * views it returns point into the caller's page, so the page's text must outlive them.
 */
#include "context/script_hashes.hpp"

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace context {

namespace {

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether a tag name "script" starts at `at` ("<script" or "</script" has
// been matched up to the name) and ends there.
bool script_name_at(std::string_view html, size_t at) {
  // Callers pass a position just past a match, so `at` is at most html.size() and the subtraction
  // cannot wrap.
  constexpr std::string_view kName = "script";
  if (html.size() - at < kName.size() || !text::equals_ignore_ascii_case(html.substr(at, kName.size()), kName)) {
    return false;
  }
  size_t end = at + kName.size();
  // The name must end here: "<scripts>" is no script tag, while "<script/" and a "<script" that
  // ends the input pass.
  return end == html.size() || is_html_space(html[end]) || html[end] == '/' || html[end] == '>';
}

size_t find_script_end(std::string_view html, size_t from) {
  for (size_t i = html.find("</", from); i != std::string_view::npos; i = html.find("</", i + 2)) {
    if (script_name_at(html, i + 2)) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string csp_sha256_source(std::string_view script) {
  // The 32 digest bytes give 44 Base64 characters, so the result has 8 + 44 + 1 = 53.
  crypto::Digest d = crypto::sha256(script);
  return "'sha256-" + text::base64_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())) +
         "'";
}

std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < html.size()) {
    size_t lt = html.find('<', pos);
    if (lt == std::string_view::npos) break;
    if (html.substr(lt).starts_with("<!--")) {
      size_t end = html.find("-->", lt + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    if (!script_name_at(html, lt + 1)) {
      pos = lt + 1;
      continue;
    }
    // The start tag's attributes, quoted values included, up to its ">".
    size_t i = lt + 7;
    bool has_src = false;
    bool closed = false;
    while (i < html.size()) {
      while (i < html.size() && (is_html_space(html[i]) || html[i] == '/')) ++i;
      if (i >= html.size()) break;
      if (html[i] == '>') {
        ++i;
        closed = true;
        break;
      }
      size_t name_start = i;
      while (i < html.size() && !is_html_space(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=') ++i;
      // The whole name is compared, so "data-src" does not count, while "SRC" does.
      if (text::equals_ignore_ascii_case(html.substr(name_start, i - name_start), "src")) has_src = true;
      while (i < html.size() && is_html_space(html[i])) ++i;
      if (i < html.size() && html[i] == '=') {
        ++i;
        while (i < html.size() && is_html_space(html[i])) ++i;
        if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
          size_t close = html.find(html[i], i + 1);
          // An unclosed quote runs to the end of the page, which leaves `closed` false and ends
          // the scan.
          i = close == std::string_view::npos ? html.size() : close + 1;
        } else {
          while (i < html.size() && !is_html_space(html[i]) && html[i] != '>') ++i;
        }
      }
    }
    if (!closed) break;
    size_t end = find_script_end(html, i);
    if (end == std::string_view::npos) break;
    if (!has_src) out.push_back(html.substr(i, end - i));
    pos = end + 2;
  }
  return out;
}

}  // namespace context
