/*
 * Keeps text captures in an append-only log of JSON lines until they are acknowledged. A capture
 * and its acknowledgement are separate events, both written by append_event, and no line is edited
 * afterwards. What is still pending is worked out by replaying the whole log in pending_from. The
 * folder also holds a client id, made on first use and stamped on each new capture. The commands
 * at the end share no state in memory: each one finds the folder through wal_dir and works from
 * the files.
 */
#include "capture/capture_wal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "framework/app.hpp"
#include "framework/frontmost.hpp"

namespace capture_wal {

namespace {

constexpr const char* kLogName = "captures.wal";
constexpr const char* kClientIdName = "client_id";

// A clock set before the epoch gives 0, since casting a negative count to unsigned would wrap to a
// huge time.
uint64_t now_ms() {
  auto since = timeutil::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Status create_dir(const fs::path& dir) {
  if (auto st = files::create_private_dirs(dir); !st) return fail("create capture wal dir: " + st.error());
  return {};
}

// A value with something in it after trimming, kept as given; else absent.
std::optional<std::string> unless_blank(const std::optional<std::string>& v) {
  if (!v || text::is_blank(*v)) return std::nullopt;
  return v;
}

// --- reading lines ----------------------------------------------------------

struct AppendLine {
  // decode_event has already picked the field table by this value, so nothing reads it after the
  // record is filled.
  std::string op;
  CaptureWalRecord capture;
};
struct AckLine {
  std::string op;
  AckEvent ack;
};

// Builds a field whose setter writes into the nested capture, because a C++ member pointer of the
// outer line type cannot name a member of a member. T must therefore have a member called capture.
// When the value has the wrong type the error is passed on and the member keeps what it had.
template <class T, class M>
json::Field<T> capture_field(std::string_view key, M CaptureWalRecord::*member, json::Presence presence) {
  return json::Field<T>{key, presence, [member](T& out, const json::Value& v) -> Status {
                          auto r = json::read_as<M>(v);
                          if (!r) return fail(std::move(r).error());
                          out.capture.*member = std::move(*r);
                          return {};
                        }};
}

// These keys must match the ones encode_event writes: a required key that is missing makes
// decode_event drop the whole line, and the capture with it. The log uses snake_case, while
// to_json answers camelCase, so created_at_ms here is createdAtMs there.
const json::Field<AppendLine> kAppendFields[] = {
    json::field("op", &AppendLine::op, json::required),
    capture_field<AppendLine>("id", &CaptureWalRecord::id, json::required),
    capture_field<AppendLine>("client_id", &CaptureWalRecord::client_id, json::required),
    capture_field<AppendLine>("kind", &CaptureWalRecord::kind, json::required),
    capture_field<AppendLine>("body", &CaptureWalRecord::body, json::required),
    capture_field<AppendLine>("created_at_ms", &CaptureWalRecord::created_at_ms, json::required),
    capture_field<AppendLine>("source_bundle_id", &CaptureWalRecord::source_bundle_id, json::optional),
    capture_field<AppendLine>("company_id", &CaptureWalRecord::company_id, json::optional),
    capture_field<AppendLine>("user_id", &CaptureWalRecord::user_id, json::optional),
};

const json::Field<AckLine> kAckFields[] = {
    json::field("op", &AckLine::op, json::required),
    json::Field<AckLine>{"id", json::required,
                         [](AckLine& out, const json::Value& v) -> Status {
                           auto r = json::read_as<std::string>(v);
                           if (!r) return fail(std::move(r).error());
                           out.ack.id = std::move(*r);
                           return {};
                         }},
    json::Field<AckLine>{"acked_at_ms", json::required,
                         [](AckLine& out, const json::Value& v) -> Status {
                           auto r = json::read_as<uint64_t>(v);
                           if (!r) return fail(std::move(r).error());
                           out.ack.acked_at_ms = *r;
                           return {};
                         }},
};

// Only the body has to be present; capture_wal_append treats a missing kind as text.
const json::Field<CaptureWalAppendInput> kInputFields[] = {
    json::field("body", &CaptureWalAppendInput::body, json::required),
    json::field("kind", &CaptureWalAppendInput::kind, json::optional),
    json::field("companyId", &CaptureWalAppendInput::company_id, json::optional),
    json::field("userId", &CaptureWalAppendInput::user_id, json::optional),
};

// --- writing ----------------------------------------------------------------

// Opens the log for appending (created 0600 when missing) and answers
// whether its last byte is not a line feed, so that a line cut short by an
// interrupted write never swallows the next one, and its length (an empty
// log was just created, and its folder entry must reach the disk too).
struct OpenLog {
  core::UniqueFd fd;
  bool ends_mid_line = false;
  // Size before the append. append_event cuts the log back to it on failure, and takes 0 to mean
  // that the folder needs syncing as well.
  off_t length = 0;
};

Result<OpenLog> open_log(const fs::path& path) {
  auto fd = files::open_append_private(path);
  if (!fd) return fail(fd.error());
  OpenLog log{std::move(*fd)};
  struct stat st{};
  if (::fstat(log.fd.get(), &st) != 0) return fail(core::last_os_error());
  log.length = st.st_size;
  if (st.st_size > 0) {
    auto reader = files::open_regular(path);
    if (!reader) return fail(reader.error());
    char last = 0;
    // The last byte sits at size minus one, so for a log of 120 bytes it is read at offset 119. An
    // empty log has no such byte and skips this step.
    if (::pread(reader->get(), &last, 1, st.st_size - 1) != 1) return fail(core::last_os_error());
    log.ends_mid_line = last != '\n';
  }
  return log;
}

}  // namespace

// The form answered to callers, not the one stored in the log. An absent optional value gets no
// key at all.
json::Value to_json(const CaptureWalRecord& r) {
  json::Value out = json::obj({{"id", r.id},
                               {"clientId", r.client_id},
                               {"kind", r.kind},
                               {"body", r.body},
                               {"createdAtMs", r.created_at_ms}});
  if (r.source_bundle_id) out.append("sourceBundleId", *r.source_bundle_id);
  if (r.company_id) out.append("companyId", *r.company_id);
  if (r.user_id) out.append("userId", *r.user_id);
  return out;
}

// Answers one event without its line feed, which append_event adds. The log relies on an event
// staying on one line: JSON escapes line feeds inside strings, so a body of several lines still
// takes up a single one.
std::string encode_event(const WalEvent& event) {
  if (const auto* a = std::get_if<AppendEvent>(&event)) {
    const CaptureWalRecord& c = a->capture;
    return json::obj({{"op", "append"},
                      {"id", c.id},
                      {"client_id", c.client_id},
                      {"kind", c.kind},
                      {"body", c.body},
                      {"created_at_ms", c.created_at_ms},
                      {"source_bundle_id", c.source_bundle_id},
                      {"company_id", c.company_id},
                      {"user_id", c.user_id}})
        .dump();
  }
  // Whatever is not an append is taken to be an acknowledgement; with a third kind of event
  // std::get would throw here.
  const auto& ack = std::get<AckEvent>(event);
  return json::obj({{"op", "ack"}, {"id", ack.id}, {"acked_at_ms", ack.acked_at_ms}}).dump();
}

// Looks at op first, because it decides which field table applies. Broken JSON, a value that is
// not an object, an unknown op and a missing required key all answer none, which pending_from
// skips, so a damaged line costs only itself.
std::optional<WalEvent> decode_event(std::string_view line) {
  auto v = json::parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* op = v->find("op");
  if (!op || !op->is_string()) return std::nullopt;
  if (op->as_string() == "append") {
    auto r = json::read_record<AppendLine>(*v, "WalEvent", kAppendFields);
    if (!r) return std::nullopt;
    return AppendEvent{std::move(r->capture)};
  }
  if (op->as_string() == "ack") {
    auto r = json::read_record<AckLine>(*v, "WalEvent", kAckFields);
    if (!r) return std::nullopt;
    return r->ack;
  }
  return std::nullopt;
}

Result<CaptureWalAppendInput> read(const json::Value& v, json::Tag<CaptureWalAppendInput>) {
  return json::read_record<CaptureWalAppendInput>(v, "CaptureWalAppendInput", kInputFields);
}

Result<fs::path> wal_dir(const framework::AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data) return fail("app_data_dir: " + data.error());
  fs::path dir = *data / "capture-wal";
  TRY_STATUS(create_dir(dir));
  return dir;
}

std::string new_uuid_v4() {
  std::array<uint8_t, 16> b{};
  crypto::random_bytes(b);
  // Sets the version and variant bits of a random UUID: the high half of byte 6 becomes 4 and the
  // top two bits of byte 8 become 10. With both bytes at 0xff, byte 6 turns into 0x4f and byte 8
  // into 0xbf.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
    // Hyphens follow bytes 4, 6, 8 and 10, counted from one, which gives groups of 8, 4, 4, 4 and
    // 12 digits: 32 digits and 4 hyphens fill the 36 reserved characters.
    if (i == 3 || i == 5 || i == 7 || i == 9) out += '-';
  }
  return out;
}

Result<std::string> load_or_create_client_id(const fs::path& dir) {
  TRY_STATUS(create_dir(dir));
  const fs::path path = dir / kClientIdName;
  // A missing, unreadable, non-UTF-8 or blank file is replaced, never reported.
  if (auto held = files::read_regular(path, 4096); held && text::is_valid_utf8(*held)) {
    std::string_view id = text::trim(*held);
    if (!id.empty()) return std::string(id);
  }
  std::string id = new_uuid_v4();
  // An id that could not be stored is not answered either, since the next call would make a
  // different one.
  if (auto st = files::write_private_nofollow(path, id + "\n"); !st) return fail("write capture client_id: " + st.error());
  return id;
}

Status append_event(const fs::path& dir, const WalEvent& event) {
  auto log = open_log(dir / kLogName);
  if (!log) return fail("open capture wal: " + log.error());
  std::string line;
  // Closes a torn line first. The fragment then stands alone as a line that decode_event rejects,
  // and the new event starts on a fresh one.
  if (log->ends_mid_line) line += '\n';
  line += encode_event(event);
  line += '\n';
  // Synced before the command answers: an acknowledged capture or
  // acknowledgement outlives a power cut.
  Status written = files::write_synced(log->fd.get(), line);
  // Needed only for a log that was empty: syncing the file does not by itself make its new folder
  // entry durable. A failure here also counts as a failed append and cuts the log back to nothing.
  if (written && log->length == 0) written = files::sync_dir(dir);
  if (!written) {
    // A failed append takes back whatever part of its line reached the log
    // (a full disk writes some of it), so that no torn record stays for good
    // and the caller's retry finds the log as it was.
    (void)::ftruncate(log->fd.get(), log->length);
    return fail("write capture wal: " + written.error());
  }
  return {};
}

// Answers the captures whose latest event is an append, in log order. For the events append a,
// append b, ack a, append b, the walk from the end keeps the last b, notes a as seen, and then
// hides the first b and the first a, leaving one record. An append that follows an ack of the same
// id is pending again.
std::vector<CaptureWalRecord> pending_from(std::string_view log) {
  // Decode every line first, then decide from the end which appends are
  // still pending (a later ack or a later append of the same id hides an
  // append), then drop the hidden ones in place: the log is never compacted,
  // so the answer is built without a second copy of its records.
  struct Line {
    bool ack;
    size_t index;  // into acks or appends
  };
  const std::vector<std::string_view> lines = text::split(log, '\n');
  std::vector<CaptureWalRecord> appends;
  appends.reserve(lines.size());  // pages never touched cost nothing
  std::vector<std::string> acks;
  // Keeps the order of both kinds of event, which the two separate vectors alone would lose.
  std::vector<Line> order;
  order.reserve(lines.size());
  for (std::string_view line : lines) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) continue;
    auto event = decode_event(line);
    if (!event) continue;
    if (auto* ack = std::get_if<AckEvent>(&*event)) {
      order.push_back({true, acks.size()});
      acks.push_back(std::move(ack->id));
    } else {
      order.push_back({false, appends.size()});
      appends.push_back(std::move(std::get<AppendEvent>(*event).capture));
    }
  }
  std::vector<bool> pending(appends.size(), false);
  {
    // Views into acks and appends, which do not change while it lives.
    std::unordered_set<std::string_view> seen;
    seen.reserve(order.size());
    // insert reports true only the first time an id is met, so walking backwards lets the newest
    // event of an id decide. An acknowledgement merely marks its id as seen, which hides the
    // appends before it but not those after it.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      if (it->ack)
        seen.insert(acks[it->index]);
      else
        pending[it->index] = seen.insert(appends[it->index].id).second;
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < appends.size(); ++i) {
    if (!pending[i]) continue;
    // kept never runs ahead of i, so no record is overwritten before it has been looked at. With
    // pending 0, 1, 1 the records at 1 and 2 move to 0 and 1, and the resize drops the third
    // place. The test avoids moving a record onto itself.
    if (kept != i) appends[kept] = std::move(appends[i]);
    ++kept;
  }
  appends.resize(kept);
  return appends;
}

Result<json::Value> capture_wal_append(const framework::AppHandle& app, const CaptureWalAppendInput& input) {
  auto dir = wal_dir(app);
  if (!dir) return fail(dir.error());
  auto source = frontmost::recorded_source_bundle_id();
  // A missing or blank kind means text. The match is exact apart from surrounding blanks, so
  // "Text" is refused.
  if (input.kind) {
    std::string_view kind = text::trim(*input.kind);
    if (kind == "selection" || kind == "screenshot" || kind == "selected_text")
      return fail("selected-text and screenshot capture are deferred pending a kAXSelectedTextAttribute sandbox spike");
    if (!kind.empty() && kind != "text") return fail("unsupported capture kind: " + text::echo(kind));
  }
  std::string_view body = text::trim(input.body);
  if (body.empty()) return fail("capture body is empty");
  // Counts bytes after trimming, not characters; a body of exactly kMaxBodyBytes is accepted.
  if (body.size() > kMaxBodyBytes)
    return fail("capture body exceeds " + std::to_string(kMaxBodyBytes) + " bytes (" + std::to_string(body.size()) +
                ")");
  CaptureWalRecord record;
  record.id = new_uuid_v4();
  auto client = load_or_create_client_id(*dir);
  if (!client) return fail(client.error());
  record.client_id = std::move(*client);
  record.kind = "text";
  record.body = std::string(body);
  record.created_at_ms = now_ms();
  record.source_bundle_id = std::move(source);
  record.company_id = unless_blank(input.company_id);
  record.user_id = unless_blank(input.user_id);
  // The record is answered only once its line is on disk. On failure the caller gets the error and
  // no id.
  TRY_STATUS(append_event(*dir, AppendEvent{record}));
  return to_json(record);
}

// The id is not looked up in the log. Acknowledging an unknown id, or the same one twice, just
// adds a line that hides any earlier append with that id.
Status capture_wal_ack(const framework::AppHandle& app, const std::string& id) {
  auto dir = wal_dir(app);
  if (!dir) return fail(dir.error());
  std::string_view trimmed = text::trim(id);
  if (trimmed.empty()) return fail("capture id is required");
  return append_event(*dir, AckEvent{std::string(trimmed), now_ms()});
}

Result<json::Value> capture_wal_pending(const framework::AppHandle& app) {
  auto dir = wal_dir(app);
  if (!dir) return fail(dir.error());
  auto log = files::read_regular_if_exists(*dir / kLogName);
  if (!log) return fail("read capture wal: " + log.error());
  json::Value out = json::Value::array();
  // No log yet means nothing was captured, which is an empty list and not an error.
  if (!*log) return out;
  // Checked over the whole log, so one invalid byte fails the call, unlike a line that merely does
  // not decode.
  if (!text::is_valid_utf8(**log)) return fail("read capture wal: stream did not contain valid UTF-8");
  for (const auto& record : pending_from(**log)) out.push(to_json(record));
  return out;
}

// Creates the id when there is none yet, so asking before the first capture settles the id that
// later captures carry.
Result<std::string> capture_wal_client_id(const framework::AppHandle& app) {
  auto dir = wal_dir(app);
  if (!dir) return fail(dir.error());
  return load_or_create_client_id(*dir);
}

}  // namespace capture_wal
