// The request head the egress proxy of a sealed agent reads: up to the blank
// line (at most 8 KiB and a byte), as text, then the CONNECT authority and the
// allowlist.
#include "brokers/opencode_egress.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::text(data, size);
  size_t end = input.find("\r\n\r\n");
  std::string_view head = input.substr(0, end == std::string_view::npos ? input.size() : end + 4);
  if (head.size() > 8193) return 0;
  auto target = opencode_egress::parse_connect_authority(text::utf8_lossy(head));
  if (!target) return 0;
  FUZZ_CHECK(!target->host.empty());
  FUZZ_CHECK(target->host == text::ascii_lower(target->host));
  static const auto allowlist = opencode_egress::devin_egress_allowlist();
  (void)allowlist.contains(*target);
  return 0;
}
