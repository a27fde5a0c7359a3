// Loading the window module: its entry point, or one line that says why not.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "framework/desktop_backend.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

TEST(DesktopModule, TheModuleOfThisBuildAnswersItsEntryPoint) {
  // Loads the module from the build tree, so it has to be built before this test runs.
  auto open = framework::load_desktop_module(fs::path(TESSIVAR_BINARY_DIR) / framework::kDesktopModuleName);
  ASSERT_TRUE(open) << open.error();
  EXPECT_NE(*open, nullptr);
}

TEST(DesktopModule, AMissingDamagedOrForeignLibraryFailsInOneLine) {
  auto dir = testing_support::make_temp_dir("module");
  testing_support::write_text(dir / "damaged.so", "not a library\n");
  Dl_info libc{};
  // Finds the file that strlen was loaded from: a valid shared library that lacks the entry point,
  // which tests the step after loading.
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::strlen), &libc), 0);
  const struct {
    fs::path module;
    std::string error;
  } cases[] = {
      {dir / "missing.so", "the window module does not load: " + (dir / "missing.so").string() +
                               ": cannot open shared object file: No such file or directory"},
      {dir / "damaged.so", "the window module does not load: " + (dir / "damaged.so").string() + ": "},
      {libc.dli_fname,
       std::string("the window module ") + libc.dli_fname + " has no entry point tessivar_open_desktop"},
  };
  for (const auto& c : cases) {
    auto open = framework::load_desktop_module(c.module);
    ASSERT_FALSE(open) << c.module;
    // Compares the start only, because the damaged file's case leaves out the loader's own wording
    // after the path.
    EXPECT_TRUE(open.error().starts_with(c.error)) << open.error();
    // The loader's text becomes part of the message, so it too must not bring in a line break.
    EXPECT_EQ(open.error().find('\n'), std::string::npos) << open.error();
  }
}

}  // namespace
