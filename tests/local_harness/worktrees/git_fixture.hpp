#pragma once
// Small helpers for the git tests: repositories made with the real git, a
// scoped environment variable and executable scripts.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/text.hpp"
#include "support/test_support.hpp"

namespace worktree_tests {

namespace fs = std::filesystem;

inline std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs a shell line; fails the test when it does not exit 0.
inline std::string must_sh(const std::string& line) {
  auto r = testing_support::sh(line + " 2>&1");
  if (r.code != 0) throw std::runtime_error("command failed: " + line + "\n" + r.out);
  return r.out;
}

// git's output in `dir` without surrounding blanks; fails the test when git
// does not exit 0.
inline std::string git_out(const fs::path& dir, const std::string& args) {
  return std::string(text::trim(must_sh("git -C " + quoted(dir) + " " + args)));
}

// A repository with one commit of "file.txt", an identity and, when given,
// an origin.
inline fs::path make_repo(const fs::path& dir, const std::string& origin = "") {
  fs::create_directories(dir);
  must_sh("cd " + quoted(dir) +
          " && git init -q -b main . && git config user.email t@example.invalid && git config user.name T"
          " && printf 'one\\n' > file.txt && git add file.txt && git commit -q -m first");
  if (!origin.empty()) must_sh("cd " + quoted(dir) + " && git remote add origin '" + origin + "'");
  return dir;
}

// `count` patterns within every limit on one pattern, whose wildcards git's
// matcher tries at every place of a long name of "a"s: "*a*a*a0001", ...,
// each line followed by `attributes` when given (" -diff").
inline std::string many_wildcard_patterns(int count, const std::string& attributes = "") {
  std::string lines;
  for (int i = 1; i <= count; ++i) {
    const std::string number = std::to_string(i);
    lines += "*a*a*a" + std::string(4 - std::min<size_t>(4, number.size()), '0') + number + attributes + "\n";
  }
  return lines;
}

// Ten files in `folder` whose names are 249 "a"s and a digit.
inline void write_long_names(const fs::path& folder) {
  for (int i = 0; i < 10; ++i) testing_support::write_text(folder / (std::string(249, 'a') + std::to_string(i)), "x\n");
}

inline void write_script(const fs::path& path, const std::string& body) {
  testing_support::write_text(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Sets (or unsets) a variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string key, std::optional<std::string> value) : key_(std::move(key)) {
    if (const char* old = std::getenv(key_.c_str())) old_ = old;
    if (value) ::setenv(key_.c_str(), value->c_str(), 1);
    else ::unsetenv(key_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(key_.c_str(), old_->c_str(), 1);
    else ::unsetenv(key_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string key_;
  std::optional<std::string> old_;
};

// PATH with the given directories in front of the current one.
inline std::string path_with_front(const std::string& front) {
  const char* p = std::getenv("PATH");
  return front + (p ? ":" + std::string(p) : "");
}

}  // namespace worktree_tests

#include <memory>

#include "core/time.hpp"
#include "local_harness/worktrees/repository_access.hpp"
#include "support/git_http_server.hpp"

namespace worktree_tests {

inline constexpr const char* kToken = "ghs_Zq7xT0kenV4lue9sEcretW1thEnoughLength";

// A managed repository "o/n" served over smart HTTP with Basic auth, reached
// as https://github.com/o/n through an insteadOf rule in the test's HOME,
// and a git wrapper first on PATH that logs every argument vector (and
// git's own trace of the commands it starts) before running the real git.
struct ManagedRemote {
  fs::path base = testing_support::make_temp_dir("managed");
  fs::path served = base / "srv";
  fs::path bare = served / "o" / "n";
  fs::path work = base / "work";
  fs::path args_log = base / "git-args.log";
  fs::path trace_log = base / "git-trace.log";
  // Outside every folder that git runs in here.
  fs::path wrap_dir = testing_support::make_temp_dir("wrapbin");
  std::unique_ptr<testing_support::GitHttpServer> server;
  std::unique_ptr<ScopedEnv> path;

  ManagedRemote() {
    fs::create_directories(served / "o");
    must_sh("git init -q --bare -b main " + quoted(bare));
    make_repo(work, bare.string());
    must_sh("cd " + quoted(work) + " && git push -q origin main");
    server = std::make_unique<testing_support::GitHttpServer>(served, "x-access-token", kToken);
    testing_support::write_text(testing_support::test_home() / ".gitconfig",
                                "[url \"" + server->base_url() + "\"]\n\tinsteadOf = https://github.com/\n");
    write_script(wrap_dir / "git", "printf '%s\\n' \"$@\" '--' >> " + quoted(args_log) +
                                            "\nGIT_TRACE=" + quoted(trace_log) + " exec /usr/bin/git \"$@\"\n");
    path = std::make_unique<ScopedEnv>("PATH", path_with_front(wrap_dir.string()));
  }

  // Pushes one more commit to the served repository; answers its id.
  std::string push_commit(const std::string& message) {
    must_sh("cd " + quoted(work) + " && git commit -q --allow-empty -m " + message + " && git push -q origin main");
    return std::string(text_trim(must_sh("cd " + quoted(work) + " && git rev-parse HEAD")));
  }

  static std::string_view text_trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    return s;
  }

  static local_harness::ManagedRepositoryAccess access(std::string token = kToken,
                                                       std::string url = "https://github.com/o/n") {
    return {std::move(url), "x-access-token", std::move(token),
            timeutil::format_rfc3339(timeutil::now() + std::chrono::hours(1))};
  }

  size_t count_invocations(std::string_view subcommand) const {
    size_t n = 0;
    std::string log = testing_support::read_text(args_log);
    for (size_t at = log.find("\n" + std::string(subcommand) + "\n"); at != std::string::npos;
         at = log.find("\n" + std::string(subcommand) + "\n", at + 1))
      ++n;
    return n;
  }
};

}  // namespace worktree_tests
