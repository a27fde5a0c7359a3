#pragma once
// Free space of the volume that holds a path, as the system's `df -Pk`
// reports it. The preflights and the managed-worktree cleanup both decide on
// these figures.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace local_harness {

struct DiskSpace {
  // "Available" 1024-byte blocks times 1024, saturating at 2^64 - 1.
  uint64_t available_bytes = 0;
  // 100 minus the used capacity in percent; 0 when the capacity passes 100.
  uint8_t available_percent = 0;
  // The mount point, or the requested path when df names none.
  std::string volume;
};

// Measures the volume of the nearest existing ancestor of `path` (the path
// itself when it exists) with `/bin/df -Pk`, unless a probe is installed.
// df has 10 s; then its group is killed. Errors: "no existing ancestor for
// {path}", "inspect managed-worktree disk space: {os error}", "inspect
// managed-worktree disk space failed: {stderr}" ("...failed: timed out" at
// the limit), and those of parse_disk_space_output.
Result<DiskSpace> disk_space_for_path(const std::filesystem::path& path);

// The same measurement with another df program and wait limit (tests).
Result<DiskSpace> measure_disk_space(const std::filesystem::path& df_program, const std::filesystem::path& path,
                                     std::chrono::milliseconds limit);

// Reads df's POSIX output: the last non-blank line's fields 4 (available
// blocks) and 5 (capacity), and 6 onwards (the mount point, blanks reduced to
// one). `requested` names the volume when there is no field 6.
// Errors: "disk-space response was empty", "disk-space response was
// malformed", "disk-space available blocks were invalid", "disk-space
// capacity was invalid".
Result<DiskSpace> parse_disk_space_output(std::string_view out, const std::filesystem::path& requested);

// An unsigned decimal number of at most `max`, one leading "+" allowed;
// anything else (a sign, a blank, an overflow) is none.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view s, uint64_t max);

// Replaces the measurement of disk_space_for_path for every caller (tests
// inject volumes under pressure this way); an empty function restores df.
using DiskSpaceProbe = std::function<Result<DiskSpace>(const std::filesystem::path&)>;
void set_disk_space_probe(DiskSpaceProbe probe);

// --- Admission rules ------------------------------------------------------------

// The room every Mission needs beyond its clone, and the free space (or share
// of the volume) below which the disk counts as under pressure.
inline constexpr uint64_t kDiskFloorBytes = 2'147'483'648;
inline constexpr uint64_t kDiskComfortableBytes = 10'737'418'240;
inline constexpr uint8_t kDiskComfortablePercent = 5;

// At least `required` bytes free, and besides either 10 GiB or 5 percent of
// the volume. The dispatch preflight requires kDiskFloorBytes.
bool disk_admits(const DiskSpace& space, uint64_t required);
// A clone of that size plus the floor, saturating at 2^64 - 1.
uint64_t offer_required_bytes(uint64_t clone_size_bytes);

// "Your Mac has {figure} GB free; Tessivar needs 2 GB": the figure in GiB,
// whole (halves away from zero) from 10 up, else with one decimal (exact
// ties to the even digit).
std::string founder_disk_capacity_reason(uint64_t available_bytes);

}  // namespace local_harness
