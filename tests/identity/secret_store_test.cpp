/*
 * Exercises the secret stores through their shared read, write and remove calls: the private JSON
 * file, including damaged, linked and half-written ones, and the Secret Service on a session bus.
 * The process-wide default store is picked on first use and then kept, so tests that depend on the
 * choice reset it with set_default_store(nullptr) before and after. Some tests change the
 * environment or start child processes: one kills forked writers, another runs this same binary
 * again inside a private bus.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/files.hpp"
#include "core/process.hpp"
#include "identity/device_identity.hpp"
#include "identity/secret_store.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::file_mode;
using testing_support::make_temp_dir;
using testing_support::read_text;
using testing_support::write_text;

// Runs the body with a variable removed, putting it back afterwards.
struct WithoutEnv {
  // Keeps the pointer to the name, so pass a string literal. The value is copied before the
  // variable is removed, because getenv's pointer need not stay valid after that.
  explicit WithoutEnv(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
    ::unsetenv(name);
  }
  ~WithoutEnv() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
  }
  const char* name_;
  // Empty when the variable was not set at all, in which case it stays unset; a variable set to ""
  // is put back as "".
  std::optional<std::string> saved_;
};

TEST(SecretStore, FileBackendIsPrivateAndSurvivesReopening) {
  // The secure-storage directory does not exist yet; the first write has to create it, and its
  // mode is checked below.
  fs::path file = make_temp_dir("store") / "secure-storage" / "secrets.json";
  auto store = keychain::make_file_store(file);
  EXPECT_EQ(store->read("svc", "acct").error().text, "No matching entry found in secure storage");
  EXPECT_EQ(store->remove("svc", "acct").error().kind, keychain::SecretErrorKind::NoEntry);
  ASSERT_TRUE(store->write("svc", "acct", "s3cret"));
  // An empty secret is a stored entry, not a missing one.
  ASSERT_TRUE(store->write("svc", "empty", ""));
  ASSERT_TRUE(store->write("svc2", "acct", "other"));
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_EQ(file_mode(file.parent_path()), 0700u);

  auto reopened = keychain::make_file_store(file);
  EXPECT_EQ(*reopened->read("svc", "acct"), "s3cret");
  EXPECT_EQ(*reopened->read("svc", "empty"), "");
  ASSERT_TRUE(reopened->write("svc", "acct", "replaced"));
  ASSERT_TRUE(reopened->remove("svc2", "acct"));
  // Both objects work on the same path, and the older one sees the newer one's changes, so a store
  // must not answer from contents it read earlier.
  EXPECT_EQ(*store->read("svc", "acct"), "replaced");
  EXPECT_FALSE(store->read("svc2", "acct"));
}

TEST(SecretStore, FileBackendRefusesWhatItCannotTrust) {
  fs::path dir = make_temp_dir("store");
  fs::path file = dir / "secrets.json";
  auto store = keychain::make_file_store(file);

  // A damaged file is reported and never overwritten: its items would be lost.
  write_text(file, "{\"items\": [");
  ::chmod(file.c_str(), 0600);
  // Writing has to read the existing items first, and these are cut off in the middle of the JSON.
  auto bad = store->write("svc", "acct", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, keychain::SecretErrorKind::Failure);
  EXPECT_TRUE(bad.error().text.starts_with("Platform secure storage failure: ")) << bad.error().text;
  EXPECT_EQ(read_text(file), "{\"items\": [");

  // A secret that is not UTF-8.
  write_text(file, R"({"version":1,"items":[{"service":"s","account":"a","secret":"/w=="}]})");
  // The document itself parses, so it gets past the damage check above; the refusal is about the
  // secret's bytes alone.
  EXPECT_EQ(store->read("s", "a").error().text, "Data is not UTF-8 encoded");

  // A widened mode is narrowed again; a link in the file's place is refused.
  ::chmod(file.c_str(), 0644);
  // The entry does not exist, so the read fails either way; it is called for its side effect of
  // putting the mode back.
  EXPECT_FALSE(store->read("s", "other"));
  EXPECT_EQ(file_mode(file), 0600u);
  // The link cannot be created while a file holds the name. Its target is a valid, empty store, so
  // following it would answer NoEntry; Unreachable shows that the link itself was refused.
  fs::remove(file);
  write_text(dir / "elsewhere.json", R"({"version":1,"items":[]})");
  fs::create_symlink(dir / "elsewhere.json", file);
  auto linked = store->read("s", "a");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, keychain::SecretErrorKind::Unreachable);
}

TEST(SecretStore, FileBackendNeverBlocksOnAFifo) {
  fs::path file = make_temp_dir("store") / "secrets.json";
  auto store = keychain::make_file_store(file);
  // Starts out holding a value, an empty string, so the failure checked below can only come from
  // the read inside the lambda.
  keychain::SecretResult<std::string> read;
  // Opening a FIFO for reading normally waits for a writer, and a plain open here would hang the
  // caller.
  ASSERT_TRUE(testing_support::finishes_beside_fifo(file, [&] { read = store->read("s", "a"); }));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, keychain::SecretErrorKind::Unreachable);
  EXPECT_NE(read.error().text.find("not a regular file"), std::string::npos) << read.error().text;
}

// Writers killed at any point (100 times, and once just before the rename)
// leave temporary copies that hold secrets; the next operation of the store
// removes them, and the store still reads.
TEST(SecretStore, CopiesLeftByKilledWritesAreRemoved) {
  fs::path dir = make_temp_dir("store");
  fs::path file = dir / "secrets.json";
  auto store = keychain::make_file_store(file);
  ASSERT_TRUE(store->write("svc", "acct", "first"));
  auto temporaries = [&] {
    size_t n = 0;
    // Each comparison adds 0 or 1, which counts the names with the temporary prefix.
    for (auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with(".secrets.json.tmp-");
    return n;
  };
  // Forks a child that writes without end until SIGKILL stops it. With at_rename the child kills
  // itself from the hook, set only in its own copy of the process; otherwise the parent kills it
  // after the delay. The parent then waits for it, so no writer is alive when the directory is
  // looked at.
  auto killed_writer = [&](bool at_rename, std::chrono::microseconds after) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (at_rename) files::set_before_rename_hook([] { ::raise(SIGKILL); });
      for (int i = 0;; ++i) (void)store->write("svc", "acct", "secret " + std::to_string(i));
    }
    if (!at_rename) {
      std::this_thread::sleep_for(after);
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  };
  killed_writer(true, {});
  EXPECT_GE(temporaries(), 1u);
  // The step of 977 modulo 20000 spreads the kills between 500 and 20499 microseconds: round 1
  // waits 1477, round 21 wraps around to 1017.
  for (int i = 0; i < 100; ++i) killed_writer(false, std::chrono::microseconds(500 + (i * 977) % 20000));
  // This read comes before the count because it is the operation that has to clear away the
  // leftovers.
  auto read = store->read("svc", "acct");
  ASSERT_TRUE(read) << read.error().text;
  // Whichever write was last to finish, the value is a whole one: the original or some child's.
  EXPECT_TRUE(read->starts_with("first") || read->starts_with("secret ")) << *read;
  EXPECT_EQ(temporaries(), 0u);
}

TEST(SecretStore, WithoutASessionBusTheFileBackendIsChosenAndAnnouncedOnce) {
  // Both variables go, since a session bus can also be found through its socket in the runtime
  // directory.
  WithoutEnv bus("DBUS_SESSION_BUS_ADDRESS");
  WithoutEnv runtime("XDG_RUNTIME_DIR");
  keychain::set_default_store(nullptr);
  EXPECT_FALSE(keychain::session_bus_offers_secret_service());
  testing::internal::CaptureStderr();
  auto a = keychain::default_store();
  auto b = keychain::default_store();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(a, b);
  // Two calls and one line: the second call gets the store already chosen and says nothing.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.starts_with("[Keychain] No Secret Service on the session bus; secrets are kept in the private file "))
      << err;
  ASSERT_TRUE(a->write("com.tessivar.desktop", "k", "v"));
  fs::path file = *files::app_data_dir() / "secure-storage" / "secrets.json";
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_EQ(file_mode(file.parent_path()), 0700u);
  keychain::set_default_store(nullptr);
}

// The Secret Service backend against a real daemon: the test runs itself
// again inside a private session bus with an unlocked keyring.
TEST(SecretStore, SecretServiceBackendUnderAPrivateSessionBus) {
  // The variable marks the inner run. Without this branch the child would start a child of its
  // own.
  if (std::getenv("TESSIVAR_SECRET_SERVICE_CHILD")) {
    if (!keychain::session_bus_offers_secret_service()) GTEST_SKIP() << "the keyring daemon did not start";
    auto store = keychain::make_secret_service_store();
    const char* svc = "com.tessivar.desktop.test";
    EXPECT_EQ(store->read(svc, "acct").error().text, "No matching entry found in secure storage");
    auto written = store->write(svc, "acct", "s3cret \xe2\x9c\x93");
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_EQ(*store->read(svc, "acct"), "s3cret \xe2\x9c\x93");
    ASSERT_TRUE(store->write(svc, "acct", ""));
    EXPECT_EQ(*store->read(svc, "acct"), "");
    EXPECT_EQ(store->read(svc, "other").error().kind, keychain::SecretErrorKind::NoEntry);
    EXPECT_EQ(store->read("com.tessivar.desktop", "acct").error().kind, keychain::SecretErrorKind::NoEntry);
    // Attributes are C strings there: a NUL must not cut the service short.
    std::string cut = std::string(svc) + std::string("\0x", 2);
    // Cut at the NUL, this service would equal svc and the read would find the entry written
    // above. The same holds for the write and the remove that follow, and the entry is then shown
    // to be untouched.
    EXPECT_EQ(store->read(cut, "acct").error().kind, keychain::SecretErrorKind::Failure);
    EXPECT_FALSE(store->write(cut, "acct", "evil"));
    EXPECT_FALSE(store->remove(svc, std::string("acct\0", 5)));
    EXPECT_EQ(*store->read(svc, "acct"), "");
    ASSERT_TRUE(store->remove(svc, "acct"));
    EXPECT_EQ(store->remove(svc, "acct").error().text, "No matching entry found in secure storage");

    // The process's store is the Secret Service, chosen without a word.
    keychain::set_default_store(nullptr);
    testing::internal::CaptureStderr();
    auto chosen = keychain::default_store();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The second identity goes through a store of its own, so equal public keys mean that the key
    // was kept in the keyring and not just in the first object.
    auto first = device_identity::DeviceIdentityStore(chosen).public_identity();
    auto second = device_identity::DeviceIdentityStore(keychain::make_secret_service_store()).public_identity();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->public_key, second->public_key);
    keychain::set_default_store(nullptr);
    return;
  }
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon"})
    if (testing_support::sh(std::string("command -v ") + tool + " >/dev/null").code != 0)
      GTEST_SKIP() << tool << " is not installed";
  char self[4096];
  // readlink does not terminate its result, hence the byte held back and the '\0' added after it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  fs::path home = testing_support::test_home();
  fs::path runtime = make_temp_dir("runtime");
  ::chmod(runtime.c_str(), 0700);
  proc::Command cmd("dbus-run-session");
  // The shell receives the path of this binary as $0 and replaces itself with it, so the exit
  // status is that of the inner test. 77 is kept for a daemon that fails to start.
  cmd.args = {"--", "sh", "-c",
              "printf keyring-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77; "
              "exec \"$0\" --gtest_filter=SecretStore.SecretServiceBackendUnderAPrivateSessionBus",
              self};
  // Starts from a short list instead of the full environment, so the outer session's bus address
  // does not reach the child.
  cmd.env = proc::inherit_env({"PATH", "LANG"});
  testing_support::add_sanitizer_options(cmd.env);
  cmd.set_env("HOME", home.string());
  cmd.set_env("XDG_DATA_HOME", (home / ".local" / "share").string());
  cmd.set_env("XDG_RUNTIME_DIR", runtime.string());
  cmd.set_env("TESSIVAR_SECRET_SERVICE_CHILD", "1");
  auto out = proc::run(cmd, std::chrono::seconds(180));
  ASSERT_TRUE(out) << "the child did not finish";
  // A skipped test still exits with success, so the output has to be searched for it too.
  if (out->status.code() == 77 || out->out.find("[  SKIPPED ]") != std::string::npos)
    GTEST_SKIP() << "the keyring daemon cannot run here";
  EXPECT_TRUE(out->status.success()) << out->out << out->err;
  // Success alone would not show that the filter matched; the count proves that one test ran.
  EXPECT_NE(out->out.find("[  PASSED  ] 1 test"), std::string::npos) << out->out;
}

}  // namespace
