/*
 * Puts a copy of the fixture tool where a test wants a program, steers it through a ".scenario"
 * file beside it and reads its ".runs" log back. Both file names are the copy's full path plus a
 * suffix, and the log is parsed afresh at each call, so a later call can report more runs.
 */
#pragma once
// Copies of tests/fixtures/bin/fixture-tool under a program's name, with the
// scenario that steers them and the runs they recorded.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "support/test_support.hpp"

namespace testing_support {

struct ToolRun {
  std::vector<std::string> argv;  // the arguments after the program
  std::string cwd;
  std::map<std::string, std::string> env;
};

class FixtureTool {
 public:
  // A copy (not a link) of the fixture at dir/name.
  FixtureTool(const std::filesystem::path& dir, const std::string& name, const std::string& scenario = "")
      : path_(dir / name) {
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(testing_support::fixture_bin("fixture-tool"), path_,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(path_.c_str(), 0755);
    // An empty scenario writes nothing, so a scenario file already beside the path stays in force.
    if (!scenario.empty()) set_scenario(scenario);
  }

  const std::filesystem::path& path() const { return path_; }
  void set_scenario(const std::string& scenario) const {
    testing_support::write_text(path_.string() + ".scenario", scenario);
  }

  std::vector<ToolRun> runs() const {
    std::vector<ToolRun> out;
    const std::string log = testing_support::read_text(path_.string() + ".runs");
    for (auto line : text::split(log, '\n')) {
      // An argv line opens a new run; the cwd and env lines after it belong to that run, and those
      // before the first argv line are skipped.
      if (line.starts_with("argv")) {
        out.emplace_back();
        std::string_view rest = line.substr(4);
        while (rest.starts_with(" [")) {
          // For " [a] [b c]" the first end is 3, giving "a" and leaving " [b c]"; no "] [" is left
          // there, so the final bracket at 5 ends "b c".
          size_t end = rest.find("] [", 2);
          if (end == std::string_view::npos) end = rest.size() - 1;
          out.back().argv.emplace_back(rest.substr(2, end - 2));
          rest = rest.substr(end + 1);
        }
      } else if (!out.empty() && line.starts_with("cwd ")) {
        out.back().cwd = line.substr(4);
      } else if (!out.empty() && line.starts_with("env ")) {
        auto kv = line.substr(4);
        auto eq = kv.find('=');
        out.back().env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
      }
    }
    return out;
  }
  size_t run_count() const { return runs().size(); }

 private:
  std::filesystem::path path_;
};

}  // namespace testing_support
