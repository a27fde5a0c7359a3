/*
 * Checks the private directories that keep Codex accounts apart and the registry that lists them.
 * Registering an account writes an entry to codex-profiles.json and makes a home under
 * codex-profiles; looking up a profile id then leads back to that home, while "default" has its
 * own directory and needs no entry. The tests work on real files, covering modes, links, damaged
 * registries and racing threads, and the last one goes through the program itself. They expect to
 * start without provider homes left by an earlier test.
 */
#include "local_harness/discovery/codex_homes.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/files.hpp"
#include "support/program.hpp"
#include "support/test_support.hpp"

namespace {

using namespace local_harness;
namespace fs = std::filesystem;
using testing_support::file_mode;
using testing_support::read_text;
using testing_support::write_text;

// Asks for the application data directory on each call, so the path follows whatever the
// environment says at that moment.
fs::path provider_homes() { return *files::app_data_dir() / "provider-homes"; }

TEST(CodexHomes, DefaultHomeIsCreatedPrivate) {
  auto home = codex_provider_home();
  ASSERT_TRUE(home) << home.error();
  EXPECT_EQ(*home, provider_homes() / "codex");
  EXPECT_EQ(file_mode(*home), 0700u);
  EXPECT_EQ(file_mode(provider_homes()), 0700u);
  // Group read is added on purpose: a later lookup has to bring an existing home back to 0700, not
  // just create new ones that way. The padded "default" also shows that the id is trimmed.
  fs::permissions(*home, fs::perms::owner_all | fs::perms::group_read);
  EXPECT_EQ(codex_profile_home("  default \t"), *home);
  EXPECT_EQ(file_mode(*home), 0700u);
}

TEST(CodexHomes, ProfileIdShapeAndRegistration) {
  // The shape is checked with case, "codex-1" is too short, and the last bad id has 81 characters
  // and no prefix. "codex-00000000" has a valid shape, so it gets as far as the registry and draws
  // the other message.
  EXPECT_EQ(codex_profile_home("Default").error(), "provider account profile id is invalid");
  EXPECT_EQ(codex_profile_home("codex-1").error(), "provider account profile id is invalid");
  EXPECT_EQ(codex_profile_home(std::string(81, 'a')).error(), "provider account profile id is invalid");
  EXPECT_EQ(codex_profile_home("codex-00000000").error(), "Codex account profile is not registered on this Mac");
  fs::create_directories(provider_homes());
  // An entry in the registry does not make an upper-case id acceptable.
  write_text(provider_homes() / "codex-profiles.json", R"({"profiles":[{"id":"codex-ABCDEF0123","label":"Upper"}]})");
  EXPECT_EQ(codex_profile_home("codex-ABCDEF0123").error(), "provider account profile id is invalid");
}

TEST(CodexHomes, RegistrationWritesTheRegistryAndTheHome) {
  auto reg = register_local_harness_account(LocalHarnessKind::Codex, "  Work account  ");
  ASSERT_TRUE(reg) << reg.error();
  EXPECT_EQ(reg->label, "Work account");
  // Six characters for "codex-" and 24 generated ones.
  ASSERT_EQ(reg->profile_id.size(), 30u);
  EXPECT_TRUE(reg->profile_id.starts_with("codex-"));
  EXPECT_EQ(to_json(*reg).dump(), R"({"kind":"codex","profile_id":")" + reg->profile_id +
                                      R"(","label":"Work account","account_isolation":"codex_home"})");
  const fs::path registry = provider_homes() / "codex-profiles.json";
  EXPECT_EQ(file_mode(registry), 0600u);
  // The file is in two-space pretty form without a final newline.
  EXPECT_EQ(read_text(registry), "{\n  \"profiles\": [\n    {\n      \"id\": \"" + reg->profile_id +
                                     "\",\n      \"label\": \"Work account\"\n    }\n  ]\n}");
  // The temporary file used for writing must not be left behind.
  EXPECT_FALSE(fs::exists(provider_homes() / "codex-profiles.json.tmp"));
  const fs::path home = provider_homes() / "codex-profiles" / reg->profile_id;
  EXPECT_EQ(file_mode(home), 0700u);
  EXPECT_EQ(file_mode(provider_homes() / "codex-profiles"), 0700u);
  EXPECT_EQ(codex_profile_home(reg->profile_id), home);

  // Gone home: re-created on demand.
  fs::remove(home);
  EXPECT_EQ(codex_profile_home(" " + reg->profile_id + " "), home);
  EXPECT_TRUE(fs::is_directory(home));
}

TEST(CodexHomes, UnknownKeysLoadAndAreDroppedOnTheNextWrite) {
  fs::create_directories(provider_homes());
  // Neither "version" nor "note" is a key the registry knows.
  write_text(provider_homes() / "codex-profiles.json",
             R"({"version":3,"profiles":[{"id":"codex-aaaaaaaa","label":"Old","note":"x"}]})");
  auto loaded = load_codex_profiles();
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->profiles.size(), 1u);
  auto reg = register_local_harness_account(LocalHarnessKind::Codex, "Old");  // labels may repeat
  ASSERT_TRUE(reg) << reg.error();
  auto doc = json::parse(read_text(provider_homes() / "codex-profiles.json"));
  // The old entry keeps its place and the new one follows it; both unknown keys are gone because
  // the file is rewritten from the loaded profiles.
  EXPECT_EQ(doc->dump(), R"({"profiles":[{"id":"codex-aaaaaaaa","label":"Old"},{"id":")" + reg->profile_id +
                             R"(","label":"Old"}]})");
}

TEST(CodexHomes, UnreadableRegistriesBlockProfilesButNotDefault) {
  fs::create_directories(provider_homes());
  const std::pair<std::string_view, std::string_view> bad[] = {
      {R"({"profiles":[],"profiles":[]})", "duplicate field `profiles`"},
      {R"({"profiles":[{"id":"codex-aaaaaaaa"}]})", "missing field `label`"},
      {R"({"profiles":[{"id":"codex-aaaaaaaa","label":3}]})", "invalid type: integer `3`"},
      {"not json", "parse Codex profile registry: "},
  };
  // Lookup and registration must return the very error that loading gave, so a damaged registry is
  // not treated as an empty one. "default" still works, since its home does not depend on the
  // registry.
  for (const auto& [content, part] : bad) {
    write_text(provider_homes() / "codex-profiles.json", content);
    auto loaded = load_codex_profiles();
    ASSERT_FALSE(loaded) << content;
    // The same prefix covers text that is not JSON and JSON of the wrong form.
    EXPECT_TRUE(loaded.error().starts_with("parse Codex profile registry: ")) << loaded.error();
    EXPECT_NE(loaded.error().find(part), std::string::npos) << loaded.error();
    EXPECT_EQ(codex_profile_home("codex-aaaaaaaa").error(), loaded.error());
    EXPECT_EQ(register_local_harness_account(LocalHarnessKind::Codex, "x").error(), loaded.error());
    EXPECT_TRUE(codex_profile_home("default"));
  }
}

TEST(CodexHomes, LabelsAndOtherKindsAreRefusedWithoutWriting) {
  const std::string refused = "account profile label must contain 1 to 80 printable characters";
  std::string three_byte;
  // These are just 27 characters, so a refusal shows that the limit of 80 counts bytes.
  for (int i = 0; i < 27; ++i) three_byte += "\xe2\x82\xac";  // 81 bytes
  // The last label holds U+0085, a control character encoded in two bytes. Its literal is split
  // because the b would otherwise be read as another hexadecimal digit of the escape.
  for (const std::string& label : {std::string(81, 'a'), three_byte, std::string("a\tb"), std::string("  "),
                                   std::string("a\xc2\x85"
                                               "b")})
    EXPECT_EQ(register_local_harness_account(LocalHarnessKind::Codex, label).error(), refused);
  EXPECT_TRUE(register_local_harness_account(LocalHarnessKind::Codex, std::string(80, 'a')));
  // Clears what the accepted label wrote, so that the final check speaks for the Claude attempt
  // alone.
  fs::remove_all(provider_homes());
  EXPECT_EQ(register_local_harness_account(LocalHarnessKind::Claude, "x").error(),
            "additional account registration is unavailable: Claude Code stores macOS subscription credentials in "
            "the shared Keychain; CLAUDE_CONFIG_DIR does not create an independently authenticated account on macOS");
  EXPECT_FALSE(fs::exists(provider_homes() / "codex-profiles.json"));
}

TEST(CodexHomes, LinksAreNeverPrivateHomesNorFollowedForTheRegistry) {
  fs::create_directories(provider_homes());
  fs::path elsewhere = testing_support::make_temp_dir("elsewhere");
  // The link leads to a real directory, so a check that followed links would accept it.
  fs::create_directory_symlink(elsewhere, provider_homes() / "codex");
  EXPECT_EQ(codex_provider_home().error(), "Codex provider home is not a private directory");
  EXPECT_EQ(codex_profile_home("default").error(), "Codex provider home is not a private directory");

  write_text(elsewhere / "victim", "keep");
  // The link sits at the temporary name that registration writes to. Opening it as an ordinary
  // file would overwrite the victim, so the write has to fail, and without it the registry must
  // not appear.
  fs::create_symlink(elsewhere / "victim", provider_homes() / "codex-profiles.json.tmp");
  auto reg = register_local_harness_account(LocalHarnessKind::Codex, "x");
  ASSERT_FALSE(reg);
  EXPECT_TRUE(reg.error().starts_with("write private file ")) << reg.error();
  EXPECT_EQ(read_text(elsewhere / "victim"), "keep");
  EXPECT_FALSE(fs::exists(provider_homes() / "codex-profiles.json"));
}

TEST(CodexHomes, ConcurrentCreationOfOneHomeSucceedsEverywhere) {
  for (int round = 0; round < 20; ++round) {
    // Each round starts with nothing on disk, so the threads compete to create the parent as well
    // as the home. A thread that finds the directory already made by another must count that as
    // success.
    fs::remove_all(provider_homes());
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own slot and no lock is needed. The
    // slots are read after the joins.
    std::vector<std::string> errors(8);
    for (size_t i = 0; i < errors.size(); ++i)
      threads.emplace_back([&, i] {
        auto home = codex_provider_home();
        if (!home) errors[i] = home.error();
      });
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
  }
}

TEST(CodexHomes, RegistrationThroughTheProgram) {
  std::string three_byte;
  for (int i = 0; i < 27; ++i) three_byte += "\xe2\x82\xac";
  // Five requests go to one run of the program, and the ids tie the answers to them. The first is
  // valid; the others have a label of 81 bytes, a label with a tab, a kind that cannot be
  // registered, and a harness name in the wrong case.
  auto run = testing_support::run_headless({
      json::obj({{"id", 1},
                 {"cmd", "register_local_harness_account"},
                 {"args", json::obj({{"harness", "codex"}, {"label", "Work"}})}}),
      json::obj({{"id", 2},
                 {"cmd", "register_local_harness_account"},
                 {"args", json::obj({{"harness", "codex"}, {"label", three_byte}})}}),
      json::obj({{"id", 3},
                 {"cmd", "register_local_harness_account"},
                 {"args", json::obj({{"harness", "codex"}, {"label", "a\tb"}})}}),
      json::obj({{"id", 4},
                 {"cmd", "register_local_harness_account"},
                 {"args", json::obj({{"harness", "claude"}, {"label", "x"}})}}),
      json::obj({{"id", 5},
                 {"cmd", "register_local_harness_account"},
                 {"args", json::obj({{"harness", "Codex"}, {"label", "x"}})}}),
  });
  // Refused requests do not make the program fail; they are answered and the exit code stays 0.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json::Value* ok = run.ok(1);
  ASSERT_TRUE(ok) << run.out;
  const std::string id = ok->find("profile_id")->as_string();
  EXPECT_EQ(file_mode(provider_homes() / "codex-profiles.json"), 0600u);
  EXPECT_EQ(file_mode(provider_homes() / "codex-profiles" / id), 0700u);
  EXPECT_EQ(run.error(2), "account profile label must contain 1 to 80 printable characters");
  EXPECT_EQ(run.error(3), "account profile label must contain 1 to 80 printable characters");
  EXPECT_TRUE(run.error(4).starts_with("additional account registration is unavailable: Claude Code")) << run.error(4);
  // The wrong case is caught while the arguments are read, so the message names the argument and
  // the command.
  EXPECT_TRUE(
      run.error(5).starts_with("invalid args `harness` for command `register_local_harness_account`: "
                               "unknown variant `Codex`"))
      << run.error(5);
  auto doc = json::parse(read_text(provider_homes() / "codex-profiles.json"));
  // Of the five requests, just the first may leave an entry.
  EXPECT_EQ(doc->find("profiles")->size(), 1u);
}

}  // namespace
