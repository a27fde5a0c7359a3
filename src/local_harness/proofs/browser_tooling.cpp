/*
 * Picks the browser channel for an agent, writes browser scripts into a task's worktree, and
 * gathers the screenshots found there. The probe works from the harness kind and two command
 * lookups and keeps no state. Installing and collecting both open the worktree, then go down
 * folder by folder through descriptors, so a folder swapped for a link afterwards cannot redirect
 * later steps. Collecting sorts the names first, pairs an image with its caption by stem, then
 * reads both and any element data through the same folder descriptor.
 */
#include "local_harness/proofs/browser_tooling.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "local_harness/discovery/command_resolution.hpp"
#include "local_harness/runtime/harness_state.hpp"

namespace local_harness {

namespace fs = std::filesystem;
using core::UniqueFd;

namespace {

// Limits caption names as well, since list_names filters those too: ".caption.txt" takes 12 bytes,
// so an image is found with its caption only if its stem has at most 168 bytes.
constexpr size_t kMaxNameBytes = 180;
constexpr size_t kMaxCaptionChars = 200;
constexpr size_t kMaxElementsBytes = 200000;
// Captions and element data are small texts; a file beyond these is taken
// as unreadable instead of being held in memory whole.
constexpr size_t kMaxCaptionFileBytes = 1 << 20;
constexpr size_t kMaxElementsFileBytes = 4 << 20;

// An accepted name has no slash, so it stays a single path component in the openat calls. A name
// with a space or an accented letter is left out of the listing.
bool is_screenshot_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

// The ending decides, in any letter case, and the content is not looked at: "375-home.PNG" gives
// image/png. Caption and element files give nothing, which drops them from the image loop.
std::optional<std::string> image_mime(std::string_view name) {
  if (name.size() < 4) return std::nullopt;
  std::string lower = text::ascii_lower(name);
  auto ends = [&](std::string_view suffix) { return lower.ends_with(suffix); };
  if (ends(".png")) return "image/png";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  if (ends(".webp")) return "image/webp";
  if (ends(".gif")) return "image/gif";
  return std::nullopt;
}

std::string stem_of(std::string_view name) {
  size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

// The part before the first dash, or the whole stem without one, must be three or four digits:
// "1280-home" gives "1280", while "home-375" and "12-home" give none.
std::optional<std::string> viewport_of(std::string_view stem) {
  std::string_view head = stem.substr(0, stem.find('-'));
  if (head.size() < 3 || head.size() > 4) return std::nullopt;
  if (!std::all_of(head.begin(), head.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::string(head);
}

// A regular file of the folder, opened without following a link; nullopt
// for anything else or any failure.
std::optional<std::string> read_small_regular(int dir_fd, const std::string& name, size_t cap) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the fstat below
  // then turns it away. Checking the descriptor ties the answer to the very file that is read.
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto bytes = files::read_to_end(fd.get(), cap);
  if (!bytes || bytes->size() > cap || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// The first line with text, trimmed, cut to 200 characters.
std::optional<std::string> caption_of(std::string_view text_body) {
  for (std::string_view line : text::split(text_body, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) continue;
    size_t i = 0;
    // i counts bytes and chars counts code points, so the cut does not split a UTF-8 sequence: 200
    // two-byte letters keep 400 bytes. The step of at least 1 keeps the loop moving.
    for (size_t chars = 0; i < trimmed.size() && chars < kMaxCaptionChars; ++chars) {
      uint32_t cp = 0;
      i += std::max<size_t>(1, text::utf8_decode_at(trimmed, i, cp));
    }
    return std::string(trimmed.substr(0, i));
  }
  return std::nullopt;
}

Result<std::vector<std::string>> list_names(int dir_fd) {
  // closedir closes the descriptor given to fdopendir, so a duplicate is handed over and dir_fd
  // stays open for the caller. Both share one read position: a second listing of dir_fd would go
  // on from the end.
  int copy = ::dup(dir_fd);
  if (copy < 0) return fail("read screenshots: " + core::last_os_error());
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    std::string err = core::last_os_error();
    ::close(copy);
    return fail("read screenshots: " + err);
  }
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure; errno tells them apart, so it is
    // cleared before each call and saved before closedir can change it.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return fail("read screenshots: " + core::os_error(err));
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (is_screenshot_name(name)) names.emplace_back(name);
  }
  // Byte order, since readdir promises none: "1280-home.png" comes before "375-home.png". The
  // limit on screenshots is applied in this order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

json::Value to_json(const BrowserToolingProbe& p) {
  return json::obj({{"harness", to_json(p.harness)},
                    {"native_browser", p.native_browser},
                    {"playwright_cli", p.playwright_cli},
                    {"node", p.node},
                    {"npx", p.npx},
                    {"channel", p.channel},
                    {"detail", p.detail}});
}

// Both lookups run whatever the harness, so node and npx report what was found even when the
// native channel wins. Playwright itself is not looked up; finding node and npx sets
// playwright_cli.
BrowserToolingProbe probe_browser_tooling_with(LocalHarnessKind harness, const CommandLocator& locate) {
  BrowserToolingProbe p;
  p.harness = harness;
  p.node = locate("node").has_value();
  p.npx = locate("npx").has_value();
  p.native_browser = harness == LocalHarnessKind::Cursor;
  p.playwright_cli = p.node && p.npx;
  if (p.native_browser) {
    p.channel = "native";
    p.detail = "Cursor built-in browser is preferred for visual self-review.";
  } else if (p.playwright_cli) {
    p.channel = "playwright-cli";
    p.detail = "Playwright CLI is available via npx + node.";
  } else {
    p.channel = "none";
    p.detail = "No harness-native browser or Playwright CLI (npx + node) on PATH.";
  }
  return p;
}

BrowserToolingProbe probe_browser_tooling(LocalHarnessKind harness) {
  return probe_browser_tooling_with(harness, [](std::string_view name) { return command_absolute_path(name); });
}

// Sizes are checked before the task lookup and before the disk is touched. The helper is written
// first, so a failure on the companion leaves the new helper in place.
Status install_frontend_browser_helper(LocalHarnessState& state, const std::string& task_id,
                                       const std::string& helper_script,
                                       const std::optional<std::string>& companion_script) {
  if (helper_script.size() > kMaxBrowserScriptBytes) return fail("helper script too large");
  if (companion_script && companion_script->size() > kMaxBrowserScriptBytes) return fail("companion script too large");
  auto task = state.get_task(task_id);
  if (!task) return fail(task.error());

  // ".tessivar" is made in the worktree itself, never through a link and
  // never with missing parents.
  auto create_error = [](std::string err) { return fail("create .tessivar: " + err); };
  UniqueFd worktree(::open((*task)->worktree_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!worktree) return create_error(core::last_os_error());
  // An existing entry passes here whatever its kind; the no-follow open that comes next refuses a
  // link or a plain file.
  if (::mkdirat(worktree.get(), ".tessivar", 0777) != 0 && errno != EEXIST) return create_error(core::last_os_error());
  UniqueFd folder(::openat(worktree.get(), ".tessivar", files::kFolderNoFollowFlags));
  if (!folder) return create_error(core::last_os_error());

  if (auto written = files::write_atomic_at(folder.get(), "tessivar-browser.cjs", helper_script, 0644); !written)
    return fail("write helper: " + written.error());
  if (companion_script)
    if (auto written = files::write_atomic_at(folder.get(), "preview-companion.js", *companion_script, 0644); !written)
      return fail("write companion: " + written.error());
  return {};
}

json::Value to_json(const FrontendScreenshotFile& f) {
  json::Value out = json::obj({{"filename", f.filename},
                               {"caption", f.caption},
                               {"mime", f.mime},
                               {"content_base64", f.content_base64},
                               {"viewport", f.viewport}});
  // The key is left out, not set to null, when there is no element data.
  if (f.elements_json) out.set("elements_json", *f.elements_json);
  return out;
}

Result<std::vector<FrontendScreenshotFile>> collect_frontend_screenshots_from_worktree(const fs::path& worktree) {
  std::vector<FrontendScreenshotFile> out;
  // The worktree path itself may be a link; nothing below it is followed.
  UniqueFd root(::open(worktree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return out;
  UniqueFd tessivar(::openat(root.get(), ".tessivar", files::kFolderNoFollowFlags));
  if (!tessivar) return out;
  UniqueFd shots(::openat(tessivar.get(), "screenshots", files::kFolderNoFollowFlags));
  if (!shots) return out;

  auto names = list_names(shots.get());
  if (!names) return fail(names.error());
  const std::set<std::string> kept(names->begin(), names->end());

  for (const std::string& name : *names) {
    // Counts accepted screenshots, not names looked at, so images skipped below do not use up the
    // limit.
    if (out.size() == kMaxScreenshots) break;
    auto mime = image_mime(name);
    if (!mime) continue;
    std::string stem = stem_of(name);
    std::string caption_name = stem + ".caption.txt";
    if (!kept.contains(caption_name)) continue;
    struct stat st {};
    // A first check by name passes over empty, oversized and non-regular entries without opening
    // them. The file can still change before the open, so kind and size are checked again
    // afterwards.
    if (::fstatat(shots.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
        static_cast<uint64_t>(st.st_size) > kMaxScreenshotBytes)
      continue;
    auto caption_text = read_small_regular(shots.get(), caption_name, kMaxCaptionFileBytes);
    // An unreadable caption file becomes empty text, which has no caption line, so the image is
    // skipped just as with a blank caption.
    auto caption = caption_of(caption_text.value_or(""));
    if (!caption) continue;

    // The image as it is now: a link put in its place is passed over, any
    // other failure to read it ends the listing.
    UniqueFd image(::openat(shots.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!image) {
      if (errno == ELOOP) continue;
      return fail("read screenshot bytes: " + core::last_os_error());
    }
    if (::fstat(image.get(), &st) != 0) return fail("read screenshot bytes: " + core::last_os_error());
    if (!S_ISREG(st.st_mode)) continue;
    auto bytes = files::read_to_end(image.get(), kMaxScreenshotBytes);
    if (!bytes) return fail("read screenshot bytes: " + bytes.error());
    if (bytes->empty() || bytes->size() > kMaxScreenshotBytes) continue;

    FrontendScreenshotFile file;
    file.filename = name;
    file.caption = std::move(*caption);
    file.mime = *mime;
    file.content_base64 = text::base64_encode(*bytes);
    file.viewport = viewport_of(stem);
    // A missing, unreadable, blank or oversized element file leaves the field unset; the
    // screenshot is still returned.
    if (auto elements = read_small_regular(shots.get(), stem + ".elements.json", kMaxElementsFileBytes)) {
      std::string_view trimmed = text::trim(*elements);
      if (!trimmed.empty() && trimmed.size() <= kMaxElementsBytes) file.elements_json = std::string(trimmed);
    }
    out.push_back(std::move(file));
  }
  return out;
}

Result<std::vector<FrontendScreenshotFile>> collect_frontend_screenshots(const std::string& worktree_path) {
  std::string_view trimmed = text::trim(worktree_path);
  if (trimmed.empty() || trimmed.front() != '/') return fail("worktree path must be absolute");
  return collect_frontend_screenshots_from_worktree(fs::path(trimmed));
}

}  // namespace local_harness
