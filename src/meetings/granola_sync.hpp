#pragma once
// Meetings kept by the outside notes application Granola: one folder per
// meeting under its data folder, each with metadata.json, notes.md and
// transcript.md. Read-only: the web interface asks whether the data is
// there, lists the meetings, reads one, and may have a watcher announce
// meeting folders as they appear.
//
// Nothing outside the real data folder is ever read: an entry or a file
// whose real path leads out of it counts as absent. The files are opened
// non-blocking and must be regular files of at most 64 MiB.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "meetings/meeting_states.hpp"

namespace framework {
class AppHandle;
}

namespace granola_sync {

namespace fs = std::filesystem;

inline constexpr const char* kNewMeetingEvent = "granola:new-meeting";
inline constexpr const char* kWatchErrorEvent = "granola:watch-error";
// A meeting file larger than this counts as unreadable.
inline constexpr size_t kMaxFileBytes = size_t{64} << 20;
inline constexpr std::chrono::seconds kWatchPeriod{10};

struct GranolaMeetingMeta {
  std::optional<std::string> id;
  std::optional<std::string> title;
  std::optional<std::string> date;
  std::optional<std::vector<std::string>> attendees;
  std::string path;
};
json::Value to_json(const GranolaMeetingMeta& meta);

struct GranolaMeetingData {
  std::optional<json::Value> metadata;
  std::optional<std::string> notes;
  std::optional<std::string> transcript;
};
json::Value to_json(const GranolaMeetingData& data);

struct GranolaProbe {
  bool installed = false;
  bool readable = false;
  std::optional<uint32_t> meeting_count;
  std::optional<std::string> error;
  std::optional<std::string> base_path;
};
json::Value to_json(const GranolaProbe& probe);

// $XDG_CONFIG_HOME/Granola when that is an absolute path, else
// $HOME/.config/Granola; an error when neither can be determined.
Result<fs::path> granola_dir();

// The meetings of the folder, newest date first (undated last, ties in
// folder order).
Result<std::vector<GranolaMeetingMeta>> list_local_meetings_inner(const fs::path& base);

// The five folder commands.
GranolaProbe granola_probe();
bool granola_is_installed();
Result<std::vector<GranolaMeetingMeta>> granola_list_local_meetings();
Result<GranolaMeetingData> granola_read_meeting_data(const std::string& meeting_path);
json::Value granola_read_token();

// --- The watcher ---------------------------------------------------------

// Path texts of the meeting folders that the last successful look found.
using KnownFolders = std::shared_ptr<core::Guarded<std::set<std::string>>>;

// Runs `tick` at once and then every `period` for as long as it returns
// true. The runtime's timer by default; tests drive the ticks themselves.
using WatchTimer = std::function<void(std::chrono::milliseconds period, std::function<bool()> tick)>;

// One look of a watcher: announces each meeting folder that is not yet
// known, then makes the folders found the known set. A folder that cannot
// be read is reported by an event and leaves the set as it was.
void watch_once(const framework::AppHandle& app, const fs::path& base, core::Guarded<std::set<std::string>>& known);

// One tick: the cancelled watcher says so and answers false; otherwise one
// look, and true.
bool watch_tick(const framework::AppHandle& app, const fs::path& base, const std::atomic<bool>& cancel,
                core::Guarded<std::set<std::string>>& known);

// Replaces the current watcher by a new one that knows the meeting folders
// present now. Answers true.
Result<bool> granola_start_watching(const framework::AppHandle& app, GranolaSyncState& state,
                                    const WatchTimer& timer = {});
// Cancels the current watcher, if any. Answers true.
Result<bool> granola_stop_watching(GranolaSyncState& state);

}  // namespace granola_sync
