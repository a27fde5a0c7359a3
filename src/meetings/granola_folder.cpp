/*
 * Walks the data folder and reads files from it, holding everything to the folder's canonical
 * path. Both factories resolve that path once, and later checks resolve the candidate and compare
 * it with the stored one, so links and ".." are judged by where they lead.
 */
#include "meetings/granola_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "meetings/granola_sync.hpp"

namespace granola_sync::folder {

Result<fs::path> real_path(const fs::path& path) {
  // A path with a zero byte names no file.
  if (path.native().find('\0') != std::string::npos) return fail(core::os_error(EINVAL));
  // With a null buffer realpath allocates the result itself, hence the free below.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return fail(core::last_os_error());
  fs::path out(real);
  std::free(real);
  return out;
}

Result<Folder> Folder::at(const fs::path& base) {
  auto real = real_path(base);
  if (!real) return fail(real.error());
  Folder f;
  // The path as given is kept for building entry paths, the resolved one for comparing.
  f.base_ = base;
  f.real_ = std::move(*real);
  return f;
}

Result<Folder> Folder::open(const fs::path& base) {
  std::unique_ptr<DIR, CloseDir> dir(::opendir(base.c_str()));
  if (!dir) return fail(core::last_os_error());
  auto f = at(base);
  if (!f) return f;
  f->dir_ = std::move(dir);
  return f;
}

bool Folder::has_inside(const fs::path& path) const {
  // A path that does not resolve, for instance because it does not exist, counts as not inside.
  auto real = real_path(path);
  return real && text::path_starts_with(*real, real_);
}

void Folder::each_meeting(const std::function<void(const std::string&, const fs::path&)>& fn) {
  if (!dir_) return;
  // The stream is never rewound, so one Folder can be enumerated only once.
  while (const dirent* e = ::readdir(dir_.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    fs::path dir = base_ / name;
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Both are checked, since a folder inside may still hold a metadata.json that links elsewhere.
    if (!has_inside(dir) || !has_inside(dir / "metadata.json")) continue;
    fn(name, dir);
  }
}

std::optional<std::string> Folder::read_inside(const fs::path& path) const {
  auto fd = files::open_regular(path, files::Links::Follow);
  if (!fd) return std::nullopt;
  // Checked on the opened descriptor: a link swapped in after any earlier
  // look still cannot lead out.
  auto where = files::descriptor_path(fd->get());
  if (!where || !text::path_starts_with(*where, real_)) return std::nullopt;
  auto bytes = files::read_to_end(fd->get(), kMaxFileBytes);
  // A file of exactly kMaxFileBytes is still accepted.
  if (!bytes || bytes->size() > kMaxFileBytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace granola_sync::folder
