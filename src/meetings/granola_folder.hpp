#pragma once
// The Granola data folder as the folder commands and the watcher read it:
// its meeting folders, and files read only when they really lie inside it.
#include <dirent.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace granola_sync::folder {

namespace fs = std::filesystem;

// The canonical absolute form of a path that must exist; the error is the
// system's text.
Result<fs::path> real_path(const fs::path& path);

class Folder {
 public:
  // The folder opened for enumeration; the error is the system's text.
  static Result<Folder> open(const fs::path& base);
  // The folder without enumerating it.
  static Result<Folder> at(const fs::path& base);

  const fs::path& real() const { return real_; }

  // Each direct subfolder (links followed) that lies inside the folder and
  // has a metadata.json inside it, in enumeration order: its entry name and
  // its path. Only for a folder made by open().
  void each_meeting(const std::function<void(const std::string& name, const fs::path& dir)>& fn);

  // The whole text of a file that really lies inside the folder: a regular
  // file of at most 64 MiB, opened non-blocking, valid UTF-8. Nothing for any
  // other file or failure.
  std::optional<std::string> read_inside(const fs::path& path) const;
  // Whether the path exists (links followed) and really lies inside.
  bool has_inside(const fs::path& path) const;

 private:
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  fs::path base_, real_;
  std::unique_ptr<DIR, CloseDir> dir_;
};

}  // namespace granola_sync::folder
