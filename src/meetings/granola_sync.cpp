/*
 * Finds the Granola data folder, lists its meetings and reads a single one on request. Listing
 * goes through folder::Folder, which hands over only entries inside the real folder, and turns
 * each metadata.json into a summary. Reading resolves the requested path first and compares it
 * with the real folder before any meeting file is opened. Damage to one meeting stays local: the
 * list leaves it out, and a read leaves the affected field empty. The probe runs the same listing,
 * so what it reports as readable is what the list command can deliver.
 */
#include "meetings/granola_sync.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/diag.hpp"
#include "core/files.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "meetings/granola_folder.hpp"

namespace granola_sync {

namespace {

// The pointer leads into `v` and is valid only as long as `v` lives unchanged. A missing key, a
// value of another type and a non-object all give null.
const std::string* string_member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const json::Value* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

std::optional<std::string> copy_of(const std::string* s) { return s ? std::optional<std::string>(*s) : std::nullopt; }

GranolaMeetingMeta meta_of(const json::Value& doc, std::string path) {
  GranolaMeetingMeta meta;
  meta.id = copy_of(string_member(doc, "id"));
  meta.title = copy_of(string_member(doc, "title"));
  meta.date = copy_of(string_member(doc, "date"));
  // The fallback also applies when "date" is present but not a string.
  if (!meta.date) meta.date = copy_of(string_member(doc, "created_at"));
  // A missing or non-array list leaves attendees unset, while an empty array gives an empty list.
  // Entries that are not strings are skipped.
  if (const json::Value* list = doc.is_object() ? doc.find("attendees") : nullptr; list && list->is_array()) {
    std::vector<std::string> names;
    for (const auto& e : list->as_array())
      if (e.is_string()) names.push_back(e.as_string());
    meta.attendees = std::move(names);
  }
  meta.path = std::move(path);
  return meta;
}

}  // namespace

json::Value to_json(const GranolaMeetingMeta& m) {
  // Left at its default when there is no list, so the reader can tell that from an empty one.
  json::Value attendees;
  if (m.attendees) {
    attendees = json::Value::array();
    for (const auto& a : *m.attendees) attendees.push(a);
  }
  return json::obj({
      {"id", json::Value(m.id)},
      {"title", json::Value(m.title)},
      {"date", json::Value(m.date)},
      {"attendees", std::move(attendees)},
      {"path", m.path},
  });
}

json::Value to_json(const GranolaMeetingData& d) {
  return json::obj({
      {"metadata", d.metadata ? *d.metadata : json::Value()},
      {"notes", json::Value(d.notes)},
      {"transcript", json::Value(d.transcript)},
  });
}

json::Value to_json(const GranolaProbe& p) {
  return json::obj({
      {"installed", p.installed},
      {"readable", p.readable},
      {"meetingCount", json::Value(p.meeting_count)},
      {"error", json::Value(p.error)},
      {"basePath", json::Value(p.base_path)},
  });
}

// Only builds the path; whether the folder exists is left to the callers.
Result<fs::path> granola_dir() {
  auto config = files::config_home();
  if (!config) return fail(config.error());
  return *config / "Granola";
}

Result<std::vector<GranolaMeetingMeta>> list_local_meetings_inner(const fs::path& base) {
  auto folder = folder::Folder::open(base);
  if (!folder) return fail("Cannot read Granola data directory (Full Disk Access may be required): " + folder.error());
  std::vector<GranolaMeetingMeta> list;
  folder->each_meeting([&](const std::string& name, const fs::path& dir) {
    auto content = folder->read_inside(dir / "metadata.json");
    // Leaving the callback skips this meeting only, and the walk goes on.
    if (!content) return;
    auto doc = json::parse(*content);
    if (!doc) return;
    list.push_back(meta_of(*doc, text::lossy_path(base) + "/" + text::utf8_lossy(name)));
  });
  // Newest date first by the dates' bytes; every dated meeting before the
  // undated ones; ties keep the folder's order.
  std::stable_sort(list.begin(), list.end(), [](const GranolaMeetingMeta& a, const GranolaMeetingMeta& b) {
    // Two undated meetings compare equal, as a strict ordering needs, and the stable sort keeps
    // their order. Dates are compared as text, not parsed: "9" would come before "10".
    return a.date && (!b.date || *b.date < *a.date);
  });
  return list;
}

// Each early return leaves the later fields at their defaults, so the filled fields show how far
// the probe got.
GranolaProbe granola_probe() {
  GranolaProbe probe;
  auto base = granola_dir();
  if (!base) {
    probe.error = "Could not resolve home directory";
    return probe;
  }
  probe.base_path = text::lossy_path(*base);
  struct stat st{};
  // A folder that cannot be found is a normal answer, not installed, and sets no error.
  if (::stat(base->c_str(), &st) != 0) return probe;
  probe.installed = true;
  auto list = list_local_meetings_inner(*base);
  if (!list) {
    diag::raw_line("[Granola] probe failed: " + list.error());
    // Here installed stays true while readable stays false: something is there but could not be
    // listed.
    probe.error = list.error();
    return probe;
  }
  probe.readable = true;
  // Clamped, because a plain cast would wrap a huge count around to a small one.
  probe.meeting_count = static_cast<uint32_t>(std::min<size_t>(list->size(), UINT32_MAX));
  return probe;
}

// Runs the full probe, so asking this costs as much as listing all meetings.
bool granola_is_installed() { return granola_probe().installed; }

Result<std::vector<GranolaMeetingMeta>> granola_list_local_meetings() {
  auto base = granola_dir();
  if (!base) return fail("Could not resolve Granola directory");
  return list_local_meetings_inner(*base);
}

Result<GranolaMeetingData> granola_read_meeting_data(const std::string& meeting_path) {
  auto base = granola_dir();
  if (!base) return fail("Could not resolve Granola directory");
  // Resolved before the comparison: a path like base/x/../../other begins with the base as text,
  // yet leads out of it.
  auto meeting = folder::real_path(meeting_path);
  if (!meeting) return fail("Meeting path not found: " + meeting.error());
  // at() is enough here, since nothing is enumerated.
  auto folder = folder::Folder::at(*base);
  if (!folder) return fail("Cannot read Granola data directory: " + folder.error());
  if (!text::path_starts_with(*meeting, folder->real())) {
    diag::raw_line("[Granola] refused meeting_path outside Granola base: " + meeting_path);
    return fail("Meeting path is outside the Granola data directory");
  }
  struct stat st{};
  if (::stat(meeting->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("Meeting directory not found");
  GranolaMeetingData data;
  // A metadata.json that is missing, unreadable or not valid JSON leaves the field empty and does
  // not fail the call; the two texts below behave the same way.
  if (auto content = folder->read_inside(*meeting / "metadata.json"))
    if (auto doc = json::parse(*content)) data.metadata = std::move(*doc);
  data.notes = folder->read_inside(*meeting / "notes.md");
  data.transcript = folder->read_inside(*meeting / "transcript.md");
  return data;
}

// Reads nothing and answers the same default value each time.
json::Value granola_read_token() { return json::Value(); }

}  // namespace granola_sync
