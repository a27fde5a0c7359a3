// The Granola watcher: every 10 seconds one look at the data folder, which
// announces each meeting folder that appeared since the last look.
#include <sys/stat.h>

#include "core/diag.hpp"
#include "core/text.hpp"
#include "framework/app.hpp"
#include "framework/app_core.hpp"
#include "framework/runtime.hpp"
#include "meetings/granola_folder.hpp"
#include "meetings/granola_sync.hpp"

namespace granola_sync {

namespace {

json::Value watch_event(std::string_view type, const std::string& path, const std::optional<std::string>& title) {
  return json::obj({
      {"eventType", type},
      {"meetingPath", path},
      {"meetingTitle", json::Value(title)},
  });
}

// Nothing when metadata.json cannot be read, is not a JSON object or has no string title. The
// meeting is then announced without a title, and not again once the title is there, because its
// path is known by then.
std::optional<std::string> title_of(const folder::Folder& folder, const fs::path& dir) {
  auto content = folder.read_inside(dir / "metadata.json");
  if (!content) return std::nullopt;
  auto doc = json::parse(*content);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* title = doc->find("title");
  if (!title || !title->is_string()) return std::nullopt;
  return title->as_string();
}

// The meeting folders present now, as path texts.
Result<std::set<std::string>> meeting_folders(const fs::path& base) {
  auto folder = folder::Folder::open(base);
  if (!folder) return fail(folder.error());
  std::set<std::string> found;
  folder->each_meeting([&](const std::string& name, const fs::path&) {
    // This path text must be built exactly as in watch_once; if the two differed, the first look
    // would announce every meeting already there.
    found.insert(text::lossy_path(base) + "/" + text::utf8_lossy(name));
  });
  return found;
}

// The set is only ever replaced whole, so a poisoned lock still holds a
// sound set.
auto lock_known(core::Guarded<std::set<std::string>>& known) { return known.lock_ignoring_poison(); }

void default_timer(std::chrono::milliseconds period, std::function<bool()> tick) {
  framework::runtime().every(std::chrono::milliseconds(0), period, std::move(tick));
}

}  // namespace

// Compares the folder with the last look. With a and b known and b and c present, c is announced
// and the set becomes b and c; should a come back later, it counts as new again.
void watch_once(const framework::AppHandle& app, const fs::path& base, core::Guarded<std::set<std::string>>& known) {
  auto folder = folder::Folder::open(base);
  if (!folder) {
    diag::raw_line("[GranolaSync] watch read_dir failed: " + folder.error());
    (void)app.emit(kWatchErrorEvent, watch_event("watch_error", text::lossy_path(base),
                                                 "Cannot read Granola data directory: " + folder.error()));
    // Leaving here keeps the set of the last good look, so a passing read error does not make old
    // meetings look new.
    return;
  }
  std::set<std::string> current;
  folder->each_meeting([&](const std::string& name, const fs::path& dir) {
    std::string path = text::lossy_path(base) + "/" + text::utf8_lossy(name);
    current.insert(path);
    // The lock lasts for this one look-up, so it is not held while the metadata is read and the
    // event goes out.
    if (lock_known(known)->contains(path)) return;
    auto title = title_of(*folder, dir);
    diag::info_line("[GranolaSync] New meeting detected: " +
                    (title ? "Some(" + text::debug_quote(*title) + ")" : std::string("None")));
    (void)app.emit(kNewMeetingEvent, watch_event("new_meeting", path, title));
  });
  *lock_known(known) = std::move(current);
}

bool watch_tick(const framework::AppHandle& app, const fs::path& base, const std::atomic<bool>& cancel,
                core::Guarded<std::set<std::string>>& known) {
  if (cancel.load()) {
    diag::info_line("[GranolaSync] Watcher cancelled");
    return false;
  }
  watch_once(app, base, known);
  return true;
}

Result<bool> granola_start_watching(const framework::AppHandle& app, GranolaSyncState& state,
                                    const WatchTimer& timer) {
  auto base = granola_dir();
  if (!base) return fail("Could not resolve Granola directory");
  struct stat st{};
  if (::stat(base->c_str(), &st) != 0) return fail("Granola directory not found");
  // Meetings present at the start are taken as known, so that only later arrivals are announced.
  auto found = meeting_folders(*base);
  if (!found) return fail("Cannot read Granola data directory (Full Disk Access may be required): " + found.error());
  auto known = std::make_shared<core::Guarded<std::set<std::string>>>(std::move(*found));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    auto lock = state->lock();
    if (!lock) return fail(lock.error());
    // A second start tells the earlier watcher to end at its next tick. The steps that depend on
    // the folder come before this, so a start that fails on them leaves the running watcher alone.
    if ((*lock)->cancel) (*lock)->cancel->store(true);
    (*lock)->cancel = cancel;
  }
  // The watcher holds the application weakly: it ends with it.
  auto tick = [weak = std::weak_ptr<framework::AppCore>(app.shared()), base = *base, cancel, known] {
    auto core = weak.lock();
    if (!core) return false;
    return watch_tick(framework::AppHandle(std::move(core)), base, *cancel, *known);
  };
  (timer ? timer : WatchTimer(default_timer))(std::chrono::duration_cast<std::chrono::milliseconds>(kWatchPeriod),
                                             std::move(tick));
  return true;
}

Result<bool> granola_stop_watching(GranolaSyncState& state) {
  auto lock = state->lock();
  if (!lock) return fail(lock.error());
  // Taking the flag out of the state makes a repeated stop, or one with no watcher, a plain
  // success.
  if (auto cancel = std::exchange((*lock)->cancel, nullptr)) cancel->store(true);
  return true;
}

}  // namespace granola_sync
