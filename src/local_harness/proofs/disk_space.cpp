/*
 * Turns one run of df into free bytes, free percent and a volume name, and decides from such
 * figures whether a disk has room. A request goes to the installed probe if there is one;
 * otherwise the nearest existing ancestor is found, df runs on it and its output is parsed. The
 * probe slot is shared between threads, and its mutex is held just to copy or replace it.
 */
#include "local_harness/proofs/disk_space.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

#include "core/process.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

// df answers at once on a healthy system; a hung network mount must not hold
// its caller (a preflight the user waits on) for long.
constexpr std::chrono::milliseconds kDfLimit{10'000};

std::mutex probe_mutex;
DiskSpaceProbe& probe_slot() {
  static DiskSpaceProbe probe;
  return probe;
}

}  // namespace

std::optional<uint64_t> parse_unsigned_decimal(std::string_view s, uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v does not wrap. With max 255 and v = 25, the digit 5 passes
    // because (255 - 5) / 10 is 25, while 6 fails because (255 - 6) / 10 is 24.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Result<DiskSpace> parse_disk_space_output(std::string_view out, const fs::path& requested) {
  // last is a view into this string, so the string has to live until the fields are read.
  const std::string decoded = text::utf8_lossy(out);
  std::string_view last;
  for (std::string_view line : text::split(decoded, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::is_blank(line)) last = line;
  }
  if (last.empty()) return fail("disk-space response was empty");
  const auto fields = text::split_whitespace(last);
  if (fields.size() < 5) return fail("disk-space response was malformed");
  const auto blocks = parse_unsigned_decimal(fields[3], std::numeric_limits<uint64_t>::max());
  if (!blocks) return fail("disk-space available blocks were invalid");
  std::string_view capacity_text = fields[4];
  while (!capacity_text.empty() && capacity_text.back() == '%') capacity_text.remove_suffix(1);
  const auto capacity = parse_unsigned_decimal(capacity_text, 255);
  if (!capacity) return fail("disk-space capacity was invalid");

  // The line "/dev/disk1 1000 930 70 93% /Volumes/My Disk" gives 71680 bytes, 7 percent and the
  // volume "/Volumes/My Disk". A capacity of 101 to 255 becomes 0 percent; above 255 the parse has
  // already failed.
  DiskSpace space;
  space.available_bytes = core::saturating_mul(*blocks, 1024);
  space.available_percent = *capacity <= 100 ? static_cast<uint8_t>(100 - *capacity) : 0;
  if (fields.size() == 5) {
    space.volume = text::lossy_path(requested);
  } else {
    for (size_t i = 5; i < fields.size(); ++i) {
      if (i > 5) space.volume += ' ';
      space.volume += fields[i];
    }
  }
  return space;
}

Result<DiskSpace> measure_disk_space(const fs::path& df_program, const fs::path& path,
                                     std::chrono::milliseconds limit) {
  fs::path existing = path;
  for (;;) {
    std::error_code ec;
    (void)fs::status(existing, ec);
    // df needs a path that exists, so each failed status climbs one level. A relative path with no
    // existing part ends at an empty parent and fails.
    if (!ec) break;
    fs::path parent = existing.parent_path();
    if (parent.empty() || parent == existing) return fail("no existing ancestor for " + path.string());
    existing = std::move(parent);
  }
  proc::Command cmd(df_program.string(), {"-Pk", existing.string()});
  cmd.env = proc::current_env();
  auto out = proc::run(std::move(cmd), limit);
  if (!out) {
    if (out.error().kind == proc::CollectFailure::TimedOut)
      return fail("inspect managed-worktree disk space failed: timed out");
    return fail("inspect managed-worktree disk space: " + out.error().detail);
  }
  if (!out->status.success())
    return fail("inspect managed-worktree disk space failed: " + text::lossy_trimmed(out->err));
  return parse_disk_space_output(out->out, path);
}

Result<DiskSpace> disk_space_for_path(const fs::path& path) {
  DiskSpaceProbe probe;
  {
    std::lock_guard lock(probe_mutex);
    probe = probe_slot();
  }
  // Called after the lock is released, so a slow probe holds up no other caller and a probe may
  // itself replace the slot.
  if (probe) return probe(path);
  return measure_disk_space("/bin/df", path, kDfLimit);
}

void set_disk_space_probe(DiskSpaceProbe probe) {
  std::lock_guard lock(probe_mutex);
  probe_slot() = std::move(probe);
}

// With 2 GiB required, 5 GiB free on a 50 GiB volume is admitted at 10 percent, while 5 GiB free
// on a 500 GiB volume is refused at 1 percent.
bool disk_admits(const DiskSpace& space, uint64_t required) {
  return space.available_bytes >= required &&
         (space.available_bytes >= kDiskComfortableBytes || space.available_percent >= kDiskComfortablePercent);
}

uint64_t offer_required_bytes(uint64_t clone_size_bytes) {
  return core::saturating_add(clone_size_bytes, kDiskFloorBytes);
}

std::string founder_disk_capacity_reason(uint64_t available_bytes) {
  // The branch below looks at the unrounded figure, so 9.97 GiB prints as "10.0" and 10.5 GiB as
  // "11".
  const double gib = static_cast<double>(available_bytes) * 0x1p-30;
  char figure[64];
  // printf rounds the exact binary value, so a true tie goes to the even
  // digit; std::round takes halves away from zero.
  if (gib >= 10.0)
    std::snprintf(figure, sizeof figure, "%.0f", std::round(gib));
  else
    std::snprintf(figure, sizeof figure, "%.1f", gib);
  return "Your Mac has " + std::string(figure) + " GB free; Tessivar needs 2 GB";
}

}  // namespace local_harness
