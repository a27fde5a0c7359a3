// URL parsing and reference resolution (sign-in addresses, Location headers,
// MCP binding URLs).
#include "core/url.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::text(data, size);
  auto parsed = url::parse(input);
  if (parsed) {
    // The normalised text is a URL that normalises to itself.
    auto again = url::parse(parsed->href);
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->href == parsed->href);
    (void)url::resolve(*parsed, "../a/./b?q=1#f");
    (void)url::resolve(*parsed, "//other.example:8443/x");
  }
  static const auto base = url::parse("https://user@example.com:8080/a/b/c?q#f");
  FUZZ_CHECK(base);
  if (auto resolved = url::resolve(*base, input)) {
    auto again = url::parse(resolved->href);
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->href == resolved->href);
  }
  return 0;
}
