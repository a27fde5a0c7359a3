#pragma once
// Free space of the volume that holds a path, as the system's `df -Pk`
// reports it. The preflights and the managed-worktree cleanup both decide on
// these figures.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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
// Errors: "no existing ancestor for {path}", "inspect managed-worktree disk
// space: {os error}", "inspect managed-worktree disk space failed: {stderr}",
// and those of parse_disk_space_output.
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

// Replaces the measurement of disk_space_for_path for every caller (tests
// inject volumes under pressure this way); an empty function restores df.
using DiskSpaceProbe = std::function<Result<DiskSpace>(const std::filesystem::path&)>;
void set_disk_space_probe(DiskSpaceProbe probe);

}  // namespace local_harness
