// Guarded local file reads and the access status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "identity/file_io.hpp"

namespace file_io {

namespace {

std::mutex hook_mutex;
std::function<void(const fs::path&)>& hook_slot() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

std::string too_large(uint64_t size) {
  return fmt::format("File exceeds {}MB limit ({:.1f}MB)", kReadLimit / 1048576,
                     static_cast<double>(size) / 1048576.0);
}

std::string read_failed(const std::string& why) { return "Failed to read file: " + why; }

}  // namespace

void set_before_open_hook(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(hook_mutex);
  hook_slot() = std::move(hook);
}

Result<fs::path> assert_readable_path(const FileIoPolicy& policy, std::string_view path) {
  if (path.empty()) return fail("Path is empty");
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return fail("File not found: " + core::os_error(ec.value()));
  if (!policy.allows(canonical))
    return fail("Path is not in the allowlist. Grant Full Disk Access or choose a folder first.");
  return canonical;
}

namespace {

// The guarded open of a canonical path, with every check made on the opened
// descriptor.
Result<core::UniqueFd> open_limited(const fs::path& canonical) {
  {
    std::function<void(const fs::path&)> hook;
    {
      std::lock_guard lock(hook_mutex);
      hook = hook_slot();
    }
    if (hook) hook(canonical);
  }
  // One open of the path that was checked: no link is followed at its last
  // component, and the descriptor must lead to exactly that path, so a
  // component swapped for a link after the check is refused. Non-blocking,
  // so a FIFO put in the file's place cannot hold the read.
  core::UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    int open_errno = errno;
    struct stat st{};
    if (::stat(canonical.c_str(), &st) != 0) return fail("File not found: " + core::last_os_error());
    return fail(read_failed(core::os_error(open_errno)));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail("File not found: " + core::last_os_error());
  if (S_ISDIR(st.st_mode)) return fail(read_failed(core::os_error(EISDIR)));
  if (!S_ISREG(st.st_mode)) return fail(read_failed("not a regular file"));
  if (static_cast<uint64_t>(st.st_size) > kReadLimit) return fail(too_large(static_cast<uint64_t>(st.st_size)));
  auto real = files::descriptor_path(fd.get());
  if (!real || *real != canonical.string()) return fail(read_failed("the file changed while it was being opened"));
  return fd;
}

// The refusal of a file that grew past the limit after it was measured.
std::string grew_too_large(int fd, uint64_t held) {
  struct stat now{};
  uint64_t size = ::fstat(fd, &now) == 0 ? static_cast<uint64_t>(now.st_size) : held;
  return too_large(std::max<uint64_t>(size, held));
}

}  // namespace

Result<std::string> read_limited(const fs::path& canonical) {
  auto fd = open_limited(canonical);
  if (!fd) return fail(std::move(fd).error());
  // At most one byte past the limit is read: a file that grew since it was
  // measured is refused, never read on.
  auto bytes = files::read_to_end(fd->get(), kReadLimit);
  if (!bytes) return fail(read_failed(bytes.error()));
  if (bytes->size() > kReadLimit) return fail(grew_too_large(fd->get(), bytes->size()));
  return bytes;
}

Result<std::string> read_limited_json_array(const fs::path& canonical) {
  auto fd = open_limited(canonical);
  if (!fd) return fail(std::move(fd).error());
  // "d," for each byte, written from a table while the file is read.
  struct Number {
    char text[4];
    uint8_t len;
  };
  static const auto table = [] {
    std::array<Number, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
      std::string d = std::to_string(b) + ",";
      std::memcpy(t[b].text, d.data(), d.size());
      t[b].len = static_cast<uint8_t>(d.size());
    }
    return t;
  }();
  struct stat st{};
  uint64_t size = ::fstat(fd->get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  std::string out;
  // Room for the longest form ("255," per byte): capacity that is never
  // written costs no memory, and the text is never moved while it grows.
  out.reserve(static_cast<size_t>(size) * 4 + 2);
  out.push_back('[');
  std::array<unsigned char, 65536> chunk;
  uint64_t total = 0;
  while (true) {
    ssize_t n = ::read(fd->get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(read_failed(core::last_os_error()));
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > kReadLimit) return fail(grew_too_large(fd->get(), total));
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(n) * 4);
    char* p = out.data() + at;
    for (ssize_t i = 0; i < n; ++i) {
      const Number& num = table[chunk[static_cast<size_t>(i)]];
      std::memcpy(p, num.text, 4);
      p += num.len;
    }
    out.resize(static_cast<size_t>(p - out.data()));
  }
  if (out.back() == ',') out.back() = ']';
  else out.push_back(']');
  return out;
}

Result<std::string> read_file_bytes(FileIoGrantState& state, std::string_view path) {
  FileIoPolicy policy = current_policy(state);
  auto canonical = assert_readable_path(policy, path);
  if (!canonical) return fail(std::move(canonical).error());
  return read_limited(*canonical);
}

Result<json::Value> read_file_bytes_json(FileIoGrantState& state, std::string_view path) {
  FileIoPolicy policy = current_policy(state);
  auto canonical = assert_readable_path(policy, path);
  if (!canonical) return fail(std::move(canonical).error());
  auto text = read_limited_json_array(*canonical);
  if (!text) return fail(std::move(text).error());
  return json::Value::raw_json(std::move(*text));
}

Result<std::string> read_file_text(FileIoGrantState& state, std::string_view path) {
  auto bytes = read_file_bytes(state, path);
  if (!bytes) return bytes;
  return text::utf8_lossy(*bytes);
}

json::Value bytes_to_json(std::string_view bytes) {
  json::Array out;
  out.reserve(bytes.size());
  for (char c : bytes) out.emplace_back(static_cast<unsigned>(static_cast<unsigned char>(c)));
  return json::Value(std::move(out));
}

json::Value to_json(const FileIoAccessStatus& status) {
  json::Value dirs = json::Value::array();
  for (const auto& d : status.granted_directories) dirs.push(d);
  return json::obj({{"fullDiskAccess", status.full_disk_access},
                    {"notApplicable", status.not_applicable},
                    {"builtinRootsAllowed", status.builtin_roots_allowed},
                    {"grantedDirectories", std::move(dirs)},
                    {"cursorAvailable", status.cursor_available},
                    {"claudeCodeAvailable", status.claude_code_available}});
}

FileIoAccessStatus file_io_access_status(FileIoGrantState& state) {
  FileIoPolicy policy = current_policy(state);
  FileIoAccessStatus status;
  status.full_disk_access = policy.full_disk_access;
  status.builtin_roots_allowed = policy.full_disk_access;
  // Linux asks for no per-application file permission.
  status.not_applicable = true;
  for (const fs::path& d : policy.granted_directories) status.granted_directories.push_back(text::lossy_path(d));
  if (policy.home_dir) {
    const fs::path& home = *policy.home_dir;
    status.cursor_available =
        !cursor_state_db_paths(home).empty() || files::is_directory_following_links(home / ".cursor" / "projects");
    status.claude_code_available = files::exists_following_links(home / ".claude" / "projects");
  }
  return status;
}

Result<FileIoAccessStatus> enable_builtin_ai_history_roots(FileIoGrantState& state) {
  // Linux has no Full Disk Access: this explicit step of the user opens the
  // built-in locations, and is kept in the grants file. Like a folder grant,
  // it stays in force for this run when the file cannot be written.
  state.inner().lock_ignoring_poison()->allow_builtin_roots = true;
  TRY_STATUS(persist_grants(state));
  return file_io_access_status(state);
}

Status harden_desktop_json_store_permissions() {
  auto data = files::app_data_dir();
  if (!data) return fail("app_data_dir: " + data.error());
  fs::path store = *data / kSettingsStoreName;
  struct stat st{};
  if (::stat(store.c_str(), &st) != 0) return {};
  if (::chmod(store.c_str(), 0600) != 0) return fail("chmod: " + core::last_os_error());
  return {};
}

}  // namespace file_io
