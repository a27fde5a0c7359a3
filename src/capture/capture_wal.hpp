#pragma once
// The quick-capture outbox: every text capture is appended as one line to
// "captures.wal" in the "capture-wal" folder of the application data before
// the command answers, and stays pending until an acknowledgement of its id
// is appended after it. Nothing is kept in memory; the log only grows.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"

namespace framework {
class AppHandle;
}

namespace capture_wal {

namespace fs = std::filesystem;

inline constexpr size_t kMaxBodyBytes = 65536;

struct CaptureWalRecord {
  std::string id;
  std::string client_id;
  std::string kind;
  std::string body;
  uint64_t created_at_ms = 0;
  std::optional<std::string> source_bundle_id;
  std::optional<std::string> company_id;
  std::optional<std::string> user_id;
};
json::Value to_json(const CaptureWalRecord& r);

// One line of the log.
struct AppendEvent {
  CaptureWalRecord capture;
};
struct AckEvent {
  std::string id;
  uint64_t acked_at_ms = 0;
};
using WalEvent = std::variant<AppendEvent, AckEvent>;

// The compact line of an event, without its line feed; keys in the order
// the log has always used.
std::string encode_event(const WalEvent& event);
// Nothing when the line is not one event (bad JSON, unknown "op", a missing
// or mistyped key, a key given twice).
std::optional<WalEvent> decode_event(std::string_view line);

struct CaptureWalAppendInput {
  std::string body;
  std::optional<std::string> kind;
  std::optional<std::string> company_id;
  std::optional<std::string> user_id;
};
// An object with "body", "kind", "companyId", "userId", or an array of
// exactly those four values.
Result<CaptureWalAppendInput> read(const json::Value& v, json::Tag<CaptureWalAppendInput>);

// The "capture-wal" folder, created when missing.
Result<fs::path> wal_dir(const framework::AppHandle& app);
std::string new_uuid_v4();
Result<std::string> load_or_create_client_id(const fs::path& dir);
Status append_event(const fs::path& dir, const WalEvent& event);

// The captures not yet acknowledged, oldest first, from the log's text.
std::vector<CaptureWalRecord> pending_from(std::string_view log);

Result<json::Value> capture_wal_append(const framework::AppHandle& app, const CaptureWalAppendInput& input);
Status capture_wal_ack(const framework::AppHandle& app, const std::string& id);
Result<json::Value> capture_wal_pending(const framework::AppHandle& app);
Result<std::string> capture_wal_client_id(const framework::AppHandle& app);

}  // namespace capture_wal
