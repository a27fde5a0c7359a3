// The private home of a sealed Devin process.
#include "local_harness/isolation/devin_isolation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "local_harness/isolation/sandbox_profiles.hpp"
#include "local_harness/worktrees/git_fixture.hpp"
#include "support/test_support.hpp"

namespace devin_isolation_test {
namespace {

namespace fs = std::filesystem;
using testing_support::file_mode;
using testing_support::test_home;
using testing_support::write_text;
using worktree_tests::ScopedEnv;

// With XDG_DATA_HOME unset, this is the path the lookup is expected to give, so a file written
// here is the one the code under test reads.
fs::path credentials() { return test_home() / ".local" / "share" / "devin" / "credentials.toml"; }

// Passed as the first argument of prepare_devin_runtime_isolation, which puts each private home at
// provider-homes/devin/<task id> below it.
fs::path app_data() { return test_home() / ".local" / "share" / "com.tessivar.desktop"; }

// Temporary roots live in the user's shared private base: ids differ per test.
std::string id(std::string_view name) { return std::string(name) + "-" + test_home().filename().string(); }

// The two lookups treat XDG_DATA_HOME differently. The sealed data home accepts only spellings of
// the default folder, while the credential path follows whatever the variable says, even when it
// is relative or empty.
TEST(DevinIsolation, DataHomeAndCredentialPathRules) {
  fs::path home = test_home();
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> sealed;  // nullopt: refused
    // Left empty when the row makes no claim about the credential path.
    std::string credentials;
  };
  // A trailing slash, a doubled slash and a "." component all normalize to the default folder and
  // are accepted. An empty value does not count as unset: it is refused for the sealed home and
  // gives the relative path devin/credentials.toml.
  std::vector<Case> cases = {
      {std::nullopt, (home / ".local/share").string(), (home / ".local/share/devin/credentials.toml").string()},
      {(home / ".local/share/").string(), (home / ".local/share").string(),
       (home / ".local/share/devin/credentials.toml").string()},
      {home.string() + "//.local/./share", (home / ".local/share").string(), ""},
      {(home / "other").string(), std::nullopt, (home / "other/devin/credentials.toml").string()},
      {"", std::nullopt, "devin/credentials.toml"},
      {"rel/data", std::nullopt, "rel/data/devin/credentials.toml"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop body so that one row's value is gone before the next row sets its
    // own.
    ScopedEnv env("XDG_DATA_HOME", c.xdg);
    auto sealed = local_harness::devin_sealed_data_home();
    if (c.sealed) {
      ASSERT_TRUE(sealed) << c.xdg.value_or("<unset>");
      EXPECT_EQ(sealed->string(), *c.sealed);
    } else {
      ASSERT_FALSE(sealed);
      EXPECT_EQ(sealed.error(), "custom XDG_DATA_HOME is unsupported for sealed Devin execution");
    }
    if (!c.credentials.empty()) {
      EXPECT_EQ(local_harness::devin_credentials_path()->string(), c.credentials);
    }
  }
  // The account record stands in for an empty HOME.
  ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  // HOME is present but empty here, so joining onto it would give a relative path. Only the suffix
  // is compared below because the account's real home differs between machines.
  ScopedEnv empty_home("HOME", "");
  auto path = local_harness::devin_credentials_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->string().ends_with("/.local/share/devin/credentials.toml")) << *path;
  EXPECT_TRUE(path->is_absolute());
}

TEST(DevinIsolation, ApiKeyFromTheCredentialFile) {
  struct Case {
    std::string file;
    std::string answer;
  };
  // The value ends at its line, so the CRLF row yields sk-abc without a carriage return. An empty
  // value does not end the search: the third row goes on to the next line and strips both pairs of
  // double quotes. Single quotes and backslash escapes are kept as written, unlike in real TOML.
  std::vector<Case> cases = {
      {"windsurf_api_key = \"sk-abc\"\r\nother = 1\r\n", "sk-abc"},
      {"  windsurf_api_key\t=  key-1  ", "key-1"},
      {"windsurf_api_key = \"\"\nwindsurf_api_key=\"\"second\"\"\n", "second"},
      {"windsurf_api_key_extra = x\n", "_extra = x"},
      {"[auth]\nname = \"a\"\n", "error: Devin credentials carry no windsurf_api_key; run `devin auth login`"},
      {"windsurf_api_key = '\\u0041'\n", "'\\u0041'"},
      {"windsurf_api_key = \xff\n",
       "error: read Devin credentials (devin auth login required): stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_text(credentials(), c.file);
    auto key = local_harness::devin_acp_api_key();
    // Key and failure are folded into one string so that a row can expect either; the prefix keeps
    // an error from passing for a key.
    EXPECT_EQ(key ? std::string(key->view()) : "error: " + key.error(), c.answer) << c.file;
  }
  fs::remove(credentials());
  auto missing = local_harness::devin_acp_api_key();
  ASSERT_FALSE(missing);
  // Only the fixed prefix is compared; the rest of the message is left open and printed if the
  // check fails.
  EXPECT_TRUE(missing.error().starts_with("read Devin credentials (devin auth login required): ")) << missing.error();
  // A FIFO never holds the reader.
  ASSERT_EQ(::mkfifo(credentials().c_str(), 0600), 0);
  // Nobody has the write end open, so an ordinary blocking open for reading would wait forever and
  // this test would hang instead of failing.
  auto fifo = local_harness::devin_acp_api_key();
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "read Devin credentials (devin auth login required): not a regular file");
}

// An earlier run of the task whose places were never kept to their owner
// (the program ended while its cleanup waited) left its mark: the next
// preparation keeps everything there before the new run's launcher takes
// the mark over and looks only at what it sees change.
TEST(DevinIsolation, PrepareKeepsThePlacesAnEarlierRunLeftUnkept) {
  write_text(credentials(), "windsurf_api_key = k\n");
  const fs::path log = test_home() / ".local/share/devin/cli/logs/old/run.log";
  write_text(log, "LOG\n");
  // Must use the same id as the prepare call below, since the mark's path is derived from this
  // home.
  const fs::path home = app_data() / "provider-homes" / "devin" / id("unkept");
  const fs::path unkept = local_harness::sandbox_unkept_path(home);
  // The unmarked round runs first as the control: it shows that preparation leaves the log's mode
  // alone unless a mark is there.
  for (const bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "a mark left" : "no mark");
    // Set again in each round. 06777 carries setuid, setgid and write permission for everyone; the
    // marked round must bring it down to 0755, which drops all three kinds of bits but keeps read
    // and execute.
    fs::permissions(log, fs::perms(06777));
    // The file is empty because its presence alone is the signal.
    if (marked) write_text(unkept, "");
    ASSERT_TRUE(local_harness::prepare_devin_runtime_isolation(app_data(), id("unkept")));
    EXPECT_EQ(file_mode(log), marked ? 0755u : 06777u);
    // Says something only in the marked round, where it shows that prepare also took the mark
    // away.
    EXPECT_FALSE(fs::exists(unkept));
  }
}

TEST(DevinIsolation, PrepareMakesPrivateFoldersAndTheEnvironment) {
  write_text(credentials(), "windsurf_api_key = k\n");
  auto isolation = local_harness::prepare_devin_runtime_isolation(app_data(), id("task"));
  ASSERT_TRUE(isolation) << isolation.error();
  EXPECT_EQ(isolation->private_home, app_data() / "provider-homes" / "devin" / id("task"));
  auto base = local_harness::devin_temp_base();
  ASSERT_TRUE(base);
  // The temporary root lies outside the private home, under a base shared between tasks, so
  // cleanup has two separate trees to remove.
  EXPECT_EQ(isolation->temp_root, *base / id("task"));
  for (const auto& dir : {isolation->private_home, isolation->private_home / "tmp", isolation->temp_root, *base})
    EXPECT_EQ(file_mode(dir), 0700u) << dir;
  // Prepare does not start the proxy. The caller has to start one and store it here before asking
  // for the spawn environment, which is refused until then.
  EXPECT_FALSE(isolation->egress_proxy);

  auto no_proxy = local_harness::devin_host_spawn_env(*isolation);
  ASSERT_FALSE(no_proxy);
  EXPECT_EQ(no_proxy.error(), "sealed Devin spawn requires its loopback egress proxy");
  auto proxy = opencode_egress::start_devin_egress_proxy();
  ASSERT_TRUE(proxy);
  isolation->egress_proxy = *proxy;
  auto env = local_harness::devin_host_spawn_env(*isolation);
  ASSERT_TRUE(env) << env.error();
  // The entries are checked by index below, so both their number and their order are fixed by this
  // test.
  ASSERT_EQ(env->size(), 10u);
  EXPECT_EQ((*env)[0], (std::pair<std::string, std::string>{"HOME", isolation->private_home.string()}));
  EXPECT_EQ((*env)[1], (std::pair<std::string, std::string>{"TMPDIR", (isolation->private_home / "tmp").string()}));
  std::string url = "http://127.0.0.1:" + std::to_string((*proxy)->port) + "/";
  EXPECT_EQ((*env)[2], (std::pair<std::string, std::string>{"HTTP_PROXY", url}));
  // An empty no_proxy exempts no host, so clients that honour these variables send everything
  // through the proxy.
  EXPECT_EQ((*env)[9], (std::pair<std::string, std::string>{"no_proxy", ""}));

  // Preparing again reuses the folders and makes them private again.
  write_text(isolation->private_home / "kept", "x");
  ::chmod(isolation->private_home.c_str(), 0755);
  // The new result is dropped on purpose: the same id gives the same paths, so the first isolation
  // value still serves for the cleanup below.
  ASSERT_TRUE(local_harness::prepare_devin_runtime_isolation(app_data(), id("task")));
  EXPECT_EQ(file_mode(isolation->private_home), 0700u);
  EXPECT_TRUE(fs::exists(isolation->private_home / "kept"));

  ASSERT_TRUE(local_harness::cleanup_devin_runtime_isolation(*isolation));
  EXPECT_FALSE(fs::exists(isolation->private_home));
  EXPECT_FALSE(fs::exists(isolation->temp_root));
  EXPECT_TRUE(local_harness::cleanup_devin_runtime_isolation(*isolation)) << "gone homes are no error";
}

TEST(DevinIsolation, RefusalsLeaveNothingBehind) {
  auto homes = app_data() / "provider-homes" / "devin";
  auto prepare = [](std::string task) {
    auto r = local_harness::prepare_devin_runtime_isolation(app_data(), task);
    // A successful preparation is undone at once, so the accepted 128-byte id leaves no folders
    // behind in the shared base.
    if (r) (void)local_harness::cleanup_devin_runtime_isolation(*r);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(prepare(id("a")), "Devin's credential store is missing; connect the seat with `devin auth login`.");
  // The credential check has to come before any folder is made, otherwise the parent folder would
  // already exist here.
  EXPECT_FALSE(fs::exists(homes));
  write_text(credentials(), "windsurf_api_key = k\n");
  const std::string bad_id = "task id must contain only ASCII letters, numbers, '-' or '_'";
  std::string longest = id("a");
  // Pads or cuts the id to exactly 128 bytes, the longest one accepted; the loop below adds one
  // more letter to reach 129.
  longest.resize(128, 'a');
  EXPECT_EQ(prepare(longest), "ok");
  for (std::string task : {longest + "a", std::string(), std::string("a.b"), std::string("a/b")})
    EXPECT_EQ(prepare(task), bad_id) << task;
  {
    ScopedEnv custom("XDG_DATA_HOME", (test_home() / "elsewhere").string());
    EXPECT_EQ(prepare(id("b")), "custom XDG_DATA_HOME is unsupported for sealed Devin execution");
  }
  EXPECT_FALSE(fs::exists(homes / id("b")));
  // A file where the temporary root must be.
  auto base = local_harness::devin_temp_base();
  ASSERT_TRUE(base);
  // The plain file takes the name that prepare needs for the temporary root, so making that folder
  // fails.
  write_text(*base / id("c"), "not a folder");
  auto failed = local_harness::prepare_devin_runtime_isolation(app_data(), id("c"));
  // Removed before the assertions because a failed ASSERT returns at once and would leave the file
  // in the shared base.
  fs::remove(*base / id("c"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("create isolated Devin directory: ")) << failed.error();
  // The failure arose at the temporary root, yet the private home must be gone as well: a refused
  // preparation leaves neither half.
  EXPECT_FALSE(fs::exists(homes / id("c")));

  // A link planted where the private home goes is refused, never followed.
  auto outside = testing_support::make_temp_dir("outside");
  ::chmod(outside.c_str(), 0755);
  fs::create_directories(homes);
  fs::create_directory_symlink(outside, homes / id("d"));
  auto planted = local_harness::prepare_devin_runtime_isolation(app_data(), id("d"));
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error(), "create isolated Devin directory: " + (homes / id("d")).string() +
                                 " is not a folder owned by this user");
  // Had the link been followed, making the home private would have turned this mode into 0700.
  EXPECT_EQ(file_mode(outside), 0755u);
  // symlink_status looks at the name itself, so a leftover link would count even if its target
  // were gone. The refusal thus also removes the planted link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(homes / id("d"))));
  EXPECT_TRUE(fs::exists(outside));
}

// Covers a link in both positions: one in place of the temporary root itself, the other deeper
// inside the private home.
TEST(DevinIsolation, CleanUpNeverFollowsLinks) {
  write_text(credentials(), "windsurf_api_key = k\n");
  auto isolation = local_harness::prepare_devin_runtime_isolation(app_data(), id("task"));
  ASSERT_TRUE(isolation);
  auto outside = testing_support::make_temp_dir("outside");
  write_text(outside / "precious", "keep me");
  // The real folder has to go first, since a symlink cannot be created over an existing name.
  fs::remove_all(isolation->temp_root);
  fs::create_directory_symlink(outside, isolation->temp_root);
  fs::create_directory_symlink(outside, isolation->private_home / "tmp" / "link");
  ASSERT_TRUE(local_harness::cleanup_devin_runtime_isolation(*isolation));
  EXPECT_FALSE(fs::exists(fs::symlink_status(isolation->temp_root)));
  EXPECT_FALSE(fs::exists(isolation->private_home));
  // Cleanup may unlink the links but must not descend through them; this file would be lost if it
  // did.
  EXPECT_EQ(testing_support::read_text(outside / "precious"), "keep me");
}

}  // namespace
}  // namespace devin_isolation_test
