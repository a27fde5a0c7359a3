/*
 * Tests which paths the identity code lets callers read, and how the grants that widen that set
 * are added, saved and restored. A grant enters a FileIoGrantState through a chosen folder, a
 * native drop or the saved grants file, and current_policy turns that state into a policy whose
 * allows method judges one path. Some tests fill the state directly under its lock, which checks
 * the rule apart from the functions that add grants. The tests work under test_home and share one
 * location for the grants file, and some rely on that file being absent until a folder grant
 * writes it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.hpp"
#include "identity/file_io.hpp"
#include "identity/secret_store.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using file_io::FileIoGrantState;
using testing_support::file_mode;
using testing_support::read_text;
using testing_support::test_home;
using testing_support::write_text;

fs::path data_dir() { return *files::app_data_dir(); }
fs::path grants_file() { return data_dir() / "file-io-grants.json"; }

// A policy as the harvesters and the reads see it, with home H.
file_io::FileIoPolicy policy_with(bool full_disk_access, std::vector<fs::path> granted = {},
                                  std::vector<fs::path> dropped = {}) {
  // The probe ignores the home it is given and returns the flag, so full access here does not
  // depend on the machine that runs the test.
  FileIoGrantState state([full_disk_access](const std::optional<fs::path>&) { return full_disk_access; });
  {
    // The inner block releases the lock before current_policy receives the same state, so the
    // policy is built from a finished set of grants while this function holds nothing.
    auto inner = state.inner().lock_ignoring_poison();
    inner->granted_directories = std::move(granted);
    inner->dropped_paths = std::move(dropped);
    // The built-in roots follow the same flag as the probe, so a case has both halves of built-in
    // access or neither.
    inner->allow_builtin_roots = full_disk_access;
  }
  return file_io::current_policy(state);
}

// None of the listed files is created by the test, so each verdict has to come from the path and
// the policy, not from what is on disk.
TEST(FileIoPolicy, TheRuleOverPathComponents) {
  const fs::path h = test_home();
  const fs::path staging = data_dir() / "ai-history-staging";
  struct Case {
    std::string name;
    file_io::FileIoPolicy policy;
    fs::path path;
    bool allowed;
  };
  // Refusals win over grants: with the whole home granted, .credentials.json below .claude stays
  // closed, and auth.json below .codex stays closed inside a dropped folder. The surrounding
  // components matter, since auth.json in /w/app is allowed and rollout-1.jsonl is allowed in
  // .codex but not in .codex/sessions. Prefixes match whole components: a grant of /a/b shares its
  // letters with /a/bc/x, but the second component is bc, so the path is refused.
  const Case cases[] = {
      {"staging without grants", policy_with(false), staging / "claude.json", true},
      {"nothing else without grants", policy_with(false), h / ".claude/projects/p/s.jsonl", false},
      {"rollout under the home sessions", policy_with(true, {h / ".codex"}), h / ".codex/sessions/2025/rollout-2025.jsonl", false},
      {"rollout under any .codex/sessions", policy_with(false, {"/data"}), "/data/.codex/sessions/x/rollout-1.jsonl", false},
      {"rollout elsewhere in .codex", policy_with(false, {"/data"}), "/data/.codex/rollout-1.jsonl", true},
      {"other file in sessions", policy_with(false, {"/data"}), "/data/.codex/sessions/x/log.jsonl", true},
      {"claude credentials", policy_with(true, {h}), h / ".claude/settings/.credentials.json", false},
      {"codex auth", policy_with(false, {}, {h / "work"}), h / "work/.codex/auth.json", false},
      {"provider home config", policy_with(false, {"/w"}), "/w/provider-homes/x/config.toml", false},
      {"auth.json elsewhere", policy_with(false, {"/w"}), "/w/app/auth.json", true},
      {"dropped file itself", policy_with(false, {}, {"/w/notes.md"}), "/w/notes.md", true},
      {"sibling with a longer name", policy_with(false, {}, {"/w/notes.md"}), "/w/notes.md.bak", false},
      {"inside a dropped folder", policy_with(false, {}, {"/w/dir"}), "/w/dir/a/b.txt", true},
      {"granted prefix is by component", policy_with(false, {"/a/b"}), "/a/bc/x", false},
      {"cursor global db", policy_with(true), h / ".config/Cursor/User/globalStorage/state.vscdb", true},
      {"cursor workspace db", policy_with(true), h / ".config/Cursor/User/workspaceStorage/abc/state.vscdb", true},
      {"dot-cursor db", policy_with(true), h / ".cursor/x/state.vscdb", true},
      {"other cursor db", policy_with(true), h / ".config/Cursor/User/other.db", false},
      {"claude project log", policy_with(true), h / ".claude/projects/p/s.jsonl", true},
      {"claude project json", policy_with(true), h / ".claude/projects/p/s.json", false},
      {"cursor db without access", policy_with(false), h / ".cursor/x/state.vscdb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.policy.allows(c.path), c.allowed) << c.name;

  // The built-in locations are found relative to the home folder. Without one, the same Claude log
  // that the table allows under full access is refused, so a missing home closes these locations
  // instead of matching them loosely.
  auto no_home = policy_with(true);
  no_home.home_dir.reset();
  EXPECT_FALSE(no_home.allows(h / ".claude/projects/p/s.jsonl"));
}

TEST(FileIoPolicy, OverbroadPaths) {
  std::optional<fs::path> home = fs::path("/home/me");
  // Paths are compared after tidying: /home/me/ counts as the home folder and /./usr/ as /usr.
  // /home/me is in the list because it equals the home passed in.
  for (const char* p : {"/", "/Users", "/home", "/System", "/etc", "/private", "/var", "/usr", "/proc", "/sys",
                        "/dev", "/run", "/root", "/home/me", "/home/me/", "/./usr/"})
    EXPECT_TRUE(file_io::is_overbroad_grant(p, home)) << p;
  // The breadth rule is about the listed folders themselves and not about what lies below them:
  // /usr is too broad while /usr/share is accepted, and the home is too broad while its Documents
  // folder is accepted.
  for (const char* p : {"/home/me/Documents", "/tmp", "/usr/share", "/data"})
    EXPECT_FALSE(file_io::is_overbroad_grant(p, home)) << p;
  // A path without components would hold every file.
  for (const char* p : {"", ".", "./."}) EXPECT_TRUE(file_io::is_overbroad_grant(p, std::nullopt)) << '"' << p << '"';
}

TEST(FileIoGrants, AnEmptyPathNeverGrantsTheWholeDisk) {
  fs::create_directories(data_dir());
  // The empty entry must be dropped without losing its neighbour: an empty path has no components,
  // so as a prefix it would match every file. /data comes through the restore as a normal grant.
  write_text(grants_file(), R"({"directories": ["", "/data"]})");
  // The probe denies full access, so a later allowed path can only be due to a grant.
  FileIoGrantState state([](const std::optional<fs::path>&) { return false; });
  file_io::restore_persisted_grants(state);
  EXPECT_EQ(state.inner().lock_ignoring_poison()->granted_directories, std::vector<fs::path>{"/data"});
  testing::internal::CaptureStderr();
  file_io::grant_native_drag_paths(state, {""});
  // The message ends in a space and a newline because the refused path printed after the colon is
  // empty.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[FileIo] refused overbroad drop grant: \n");
  auto policy = file_io::current_policy(state);
  EXPECT_FALSE(policy.allows("/etc/hostname"));
  EXPECT_TRUE(policy.allows("/data/x"));
}

TEST(FileIoPolicy, ThePrivateSecretStoreIsNeverReadable) {
  // Granting a folder above the application data folder still leaves the
  // file-backed keychain out of reach, however the path is reached.
  auto secrets = keychain::make_file_store(*keychain::default_secret_file());
  // The store needs a real entry on disk, so that the refusals below concern an existing file and
  // are not the error for a missing one.
  ASSERT_TRUE(secrets->write("com.tessivar.desktop.execution-runtime", "device-ed25519-v1", "seed"));
  fs::path file = *keychain::default_secret_file();
  // The link lies inside the granted home and points to the folder of the secret file, giving the
  // same file a second name that a comparison of the unresolved path would not recognise.
  fs::create_symlink(file.parent_path(), test_home() / "store-link");
  FileIoGrantState state;
  state.inner().lock_ignoring_poison()->granted_directories = {fs::canonical(test_home())};
  const char* refused = "Path is not in the allowlist. Grant Full Disk Access or choose a folder first.";
  EXPECT_EQ(file_io::read_file_text(state, file.string()).error(), refused);
  EXPECT_EQ(file_io::read_file_text(state, (test_home() / "store-link" / "secrets.json").string()).error(), refused);
  // This file sits in the application data folder under the same grant. Reading it shows that the
  // refusals above are aimed at the secret store and not at the folder as a whole.
  write_text(data_dir() / "other.json", "{}");
  EXPECT_EQ(*file_io::read_file_text(state, (data_dir() / "other.json").string()), "{}");
}

TEST(FileIoGrants, FolderGrantsArePersistedPrivately) {
  FileIoGrantState state;
  fs::path docs = test_home() / "Documents";
  fs::create_directories(docs);
  fs::create_symlink(docs, test_home() / "docs-link");
  // No chosen folder is a success that carries no path, not an error, and it leaves no grants file
  // behind.
  EXPECT_EQ(file_io::grant_user_selected_directory(state, std::nullopt).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(grants_file()));

  auto granted = file_io::grant_user_selected_directory(state, test_home() / "docs-link");
  ASSERT_TRUE(granted) << granted.error();
  // The outer dereference opens the result and the inner one the optional path. The grant is the
  // link's target, so what is stored and saved is the resolved folder and not the link the user
  // picked.
  EXPECT_EQ(**granted, docs.string());
  EXPECT_EQ(file_mode(grants_file()), 0600u);
  EXPECT_EQ(read_text(grants_file()), "{\n  \"directories\": [\n    \"" + docs.string() +
                                          "\"\n  ],\n  \"allowBuiltinRoots\": false\n}");
  // The same folder again adds nothing but writes the file again.
  fs::remove(grants_file());
  // Removing the file first makes the second write visible. The folder is passed by its real path
  // this time, and the size of one shows that it is recognised as the grant already made through
  // the link.
  ASSERT_TRUE(file_io::grant_user_selected_directory(state, docs));
  EXPECT_TRUE(fs::exists(grants_file()));
  EXPECT_EQ(state.inner().lock_ignoring_poison()->granted_directories.size(), 1u);

  const char* too_broad = "That folder is too broad. Choose the Cursor app-support folder or ~/.claude/projects.";
  EXPECT_EQ(file_io::grant_user_selected_directory(state, test_home()).error(), too_broad);
  EXPECT_EQ(file_io::grant_user_selected_directory(state, fs::path("/home")).error(), too_broad);
  // Links to the root and to the home are refused like the folders themselves, so breadth has to
  // be judged on the resolved path. Judged by name, root-link would look like a harmless subfolder
  // of the home.
  fs::create_symlink("/", test_home() / "root-link");
  EXPECT_EQ(file_io::grant_user_selected_directory(state, test_home() / "root-link").error(), too_broad);
  fs::create_symlink(test_home(), test_home() / "Documents" / "home-link");
  EXPECT_EQ(file_io::grant_user_selected_directory(state, docs / "home-link").error(), too_broad);
  auto missing = file_io::grant_user_selected_directory(state, test_home() / "missing");
  EXPECT_TRUE(missing.error().starts_with("Folder not found: ")) << missing.error();
  // The refused and missing folders above must leave the list as it was, with Documents as its
  // single entry.
  EXPECT_EQ(state.inner().lock_ignoring_poison()->granted_directories.size(), 1u);
}

TEST(FileIoGrants, DropsGrantOnlyWhatIsNotOverbroad) {
  FileIoGrantState state;
  fs::path notes = test_home() / "notes.md";
  write_text(notes, "n");
  fs::create_symlink("/", test_home() / "to-root");
  testing::internal::CaptureStderr();
  // Five drops leave two grants: to-root and /etc are refused, notes is kept once although it
  // appears twice, and gone is kept although nothing exists there. One refused path does not stop
  // the ones after it.
  file_io::grant_native_drag_paths(state, {test_home() / "to-root", notes, "/etc", notes, test_home() / "gone"});
  std::string err = testing::internal::GetCapturedStderr();
  // The refusal names the link as it was dropped, not the root it leads to.
  EXPECT_EQ(err, "[FileIo] refused overbroad drop grant: " + (test_home() / "to-root").string() +
                     "\n[FileIo] refused overbroad drop grant: /etc\n");
  auto inner = state.inner().lock_ignoring_poison();
  EXPECT_EQ(inner->dropped_paths, (std::vector<fs::path>{notes, test_home() / "gone"}));
  EXPECT_TRUE(inner->granted_directories.empty()) << "drops are not persisted as folders";
  EXPECT_FALSE(fs::exists(grants_file()));
}

TEST(FileIoGrants, RestoreReadsTheGrantsFile) {
  fs::create_directories(data_dir());
  fs::path real = test_home() / "real";
  fs::create_directories(real);
  fs::create_symlink(real, test_home() / "real-link");
  fs::create_symlink("/", test_home() / "root-link");
  // Of the six entries, real-link is stored as its target, while the root, the home and the link
  // to the root are left out. /no/such/dir cannot be resolved but is kept, and twice, since a
  // restore does not remove duplicates. The unknown key does not make the file malformed.
  write_text(grants_file(), R"({"directories": [")" + (test_home() / "real-link").string() + R"(", "/", ")" +
                                test_home().string() + R"(", ")" + (test_home() / "root-link").string() +
                                R"(", "/no/such/dir", "/no/such/dir"], "allowBuiltinRoots": true, "extra": 1})");
  FileIoGrantState state;
  testing::internal::CaptureStderr();
  file_io::restore_persisted_grants(state);
  // Overbroad entries are skipped silently on restore, unlike drops, which report each refusal on
  // stderr.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  {
    auto inner = state.inner().lock_ignoring_poison();
    EXPECT_EQ(inner->granted_directories, (std::vector<fs::path>{real, "/no/such/dir", "/no/such/dir"}));
    EXPECT_TRUE(inner->allow_builtin_roots);
  }
  // The file is not rewritten by a restore.
  EXPECT_NE(read_text(grants_file()).find("extra"), std::string::npos);

  struct Case {
    std::string content;
    bool malformed;
  };
  // Both keys may be missing, but a key that is present must have the right type, so null is
  // malformed and not the same as absent. A repeated key and text after the closing brace are also
  // malformed, while surrounding white space is accepted.
  const Case cases[] = {
      {"{}", false},
      {"  {\"allowBuiltinRoots\": false}\r\n\t", false},
      {R"({"directories": null})", true},
      {R"({"allowBuiltinRoots": null})", true},
      {R"({"directories": ["/a"], "directories": ["/b"]})", true},
      {R"({"directories": "/a"})", true},
      {R"(["/a"])", true},
      {"{} x", true},
      {"{", true},
  };
  for (const auto& c : cases) {
    write_text(grants_file(), c.content);
    // A new state for each case keeps one file's result from hiding in the next.
    FileIoGrantState fresh;
    testing::internal::CaptureStderr();
    file_io::restore_persisted_grants(fresh);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.malformed ? "[FileIo] ignoring malformed file-io-grants.json\n" : "") << c.content;
    // Malformed input is dropped whole: the file with directories given twice yields neither /a
    // nor /b.
    EXPECT_TRUE(fresh.inner().lock_ignoring_poison()->granted_directories.empty()) << c.content;
  }
  // A missing file is the normal state before any grant, so it gives no message.
  fs::remove(grants_file());
  FileIoGrantState none;
  testing::internal::CaptureStderr();
  file_io::restore_persisted_grants(none);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(FileIoGrants, AFifoInPlaceOfTheGrantsFileNeverHoldsStartUp) {
  FileIoGrantState state;
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open of the
  // grants file could stall the restore. It must return and leave the state without grants.
  EXPECT_TRUE(testing_support::finishes_beside_fifo(grants_file(), [&] { file_io::restore_persisted_grants(state); }));
  EXPECT_TRUE(state.inner().lock_ignoring_poison()->granted_directories.empty());
}

TEST(FileIoGrants, CursorStateDatabasesAreListedPerRoot) {
  const fs::path h = test_home();
  write_text(h / ".config/Cursor/User/globalStorage/state.vscdb", "");
  write_text(h / ".config/Cursor/User/workspaceStorage/w1/state.vscdb", "");
  // A workspace without a database adds no entry, so w2 is absent from the expected list.
  fs::create_directories(h / ".config/Cursor/User/workspaceStorage/w2");
  write_text(h / ".cursor/User/globalStorage/state.vscdb", "");
  fs::create_directories(h / ".config/Cursor Nightly/User/globalStorage/state.vscdb");  // a folder, not a file
  // The vector comparison also fixes the order: the global database, then the workspace ones, then
  // those below .cursor.
  EXPECT_EQ(file_io::cursor_state_db_paths(h),
            (std::vector<fs::path>{h / ".config/Cursor/User/globalStorage/state.vscdb",
                                   h / ".config/Cursor/User/workspaceStorage/w1/state.vscdb",
                                   h / ".cursor/User/globalStorage/state.vscdb"}));
}

}  // namespace
