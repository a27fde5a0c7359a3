#pragma once
// Files and read policies of the AI-history tests.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "identity/file_io.hpp"

namespace ai_history_tests {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Sets a file's modification time, in milliseconds since the epoch.
inline void set_mtime(const fs::path& p, uint64_t ms) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(ms / 1000), long(ms % 1000) * 1000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

inline file_io::FileIoPolicy access(const fs::path& home, bool full, std::vector<fs::path> granted = {}) {
  file_io::FileIoPolicy policy;
  policy.home_dir = home;
  policy.full_disk_access = full;
  policy.allow_builtin_roots = full;
  policy.granted_directories = std::move(granted);
  return policy;
}

}  // namespace ai_history_tests
