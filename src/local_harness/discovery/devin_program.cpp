/*
 * Decides whether a Devin executable may be run by looking at where its path really leads. Links
 * are resolved first, and then one of two branches applies: a target inside the state folder must
 * match the version layout exactly, while for a target outside it the path as given must not start
 * inside the state folder. Both branches return the resolved path.
 */
#include "local_harness/discovery/devin_program.hpp"

#include <sys/stat.h>

#include "core/files.hpp"
#include "core/os.hpp"
#include "core/text.hpp"

namespace local_harness {

namespace fs = std::filesystem;

Result<fs::path> verify_devin_program_path(const fs::path& program) {
  auto home = files::home_dir();
  if (!home) return fail("resolve user home for Devin CLI verification");
  std::error_code ec;
  const fs::path canonical = fs::canonical(program, ec);
  if (ec) return fail("resolve Devin CLI path: " + core::os_error(ec.value()));
  struct stat st{};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("resolved Devin CLI path " + canonical.string() + " is not a regular file");

  const fs::path state_joined = *home / ".local/share/devin";
  // The program path is already resolved, so the state folder has to be resolved too; otherwise a
  // linked home folder would make a program inside it look as if it were outside.
  const fs::path state = files::canonical_or_self(state_joined);

  if (text::path_starts_with(canonical, state)) {
    const fs::path versions = state / "cli" / "_versions";
    if (!text::path_starts_with(canonical, versions))
      return fail(
          "Devin CLI resolves inside its state dir but outside _versions \u2014 refusing to run a binary a "
          "lane could plant");
    const auto all = text::path_components(canonical);
    // What remains below the versions folder: "_versions/1.2.3/bin/devin" leaves "1.2.3", "bin"
    // and "devin", the three parts checked below.
    const std::vector<std::string> rest(all.begin() + static_cast<long>(text::path_components(versions).size()),
                                        all.end());
    if (rest.empty() || !text::is_valid_utf8(rest.front())) return fail("Devin CLI path has no version segment");
    const std::string& segment = rest.front();
    // Tested before the layout check, so that a staging folder is named as such even when the rest
    // of its path fits.
    if (segment.starts_with('_'))
      return fail("Devin CLI resolves to updater staging directory " + segment + " \u2014 refusing");
    if (rest.size() != 3 || rest[1] != "bin" || rest[2] != "devin") {
      fs::path below;
      for (const auto& c : rest) below /= c;
      return fail("Devin CLI resolves to unexpected install path " + below.string());
    }
    struct stat link{};
    // lstat looks at the entry itself, where stat would follow a link and report its target. An
    // entry that cannot be examined is refused too.
    if (::lstat((versions / segment).c_str(), &link) != 0 || S_ISLNK(link.st_mode))
      return fail("Devin CLI version directory is a symlink \u2014 refusing");
    return canonical;
  }

  fs::path given = program;
  if (!given.is_absolute()) {
    fs::path cwd = fs::current_path(ec);
    if (ec) return fail("resolve cwd for Devin CLI verification: " + core::os_error(ec.value()));
    // Made absolute without resolving links, because the next check needs the path as it was
    // spelled.
    given = cwd / program;
  }
  // Catches a link in the state folder that leads elsewhere: "~/.local/share/devin/tool" pointing
  // to "/opt/x/devin" resolves outside, yet was given inside. Both spellings of the state folder
  // are compared, since the given path may use either.
  if (text::path_starts_with(given, state_joined) || text::path_starts_with(given, state))
    return fail("Devin CLI path resolves outside its state dir \u2014 refusing a repointed install");
  return canonical;
}

}  // namespace local_harness
