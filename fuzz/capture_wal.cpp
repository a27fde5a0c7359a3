// The capture outbox replay: the lines of captures.wal, read back into the
// captures still pending, and each line's event written and read again.
#include <set>

#include "capture/capture_wal.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view log = fuzz::text(data, size);
  std::set<std::string> ids;
  for (const auto& record : capture_wal::pending_from(log)) {
    FUZZ_CHECK(ids.insert(record.id).second);  // a later append of an id hides the earlier one
    (void)capture_wal::to_json(record).dump();
  }
  for (std::string_view line : fuzz::lines(log)) {
    auto event = capture_wal::decode_event(line);
    if (!event) continue;
    std::string encoded = capture_wal::encode_event(*event);
    FUZZ_CHECK(encoded.find('\n') == std::string::npos);
    auto again = capture_wal::decode_event(encoded);
    FUZZ_CHECK(again);
    FUZZ_CHECK(capture_wal::encode_event(*again) == encoded);
  }
  return 0;
}
