#include "support/test_support.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

fs::path test_home() {
  const char* h = std::getenv("HOME");
  return h ? fs::path(h) : fs::temp_directory_path();
}

fs::path make_temp_dir(std::string_view name) {
  static int counter = 0;
  fs::path p = test_home() / (std::string(name) + "-" + std::to_string(++counter));
  fs::create_directories(p);
  return p;
}

fs::path fixtures_dir() { return fs::path(TESSIVAR_FIXTURES_DIR); }
fs::path fixture_bin(std::string_view name) { return fixtures_dir() / "bin" / name; }

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, std::string_view content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

unsigned file_mode(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

ShellResult sh(const std::string& command_line) {
  FILE* f = ::popen(command_line.c_str(), "r");
  if (!f) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = ::pclose(f);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return {code, out};
}

}  // namespace testing_support
