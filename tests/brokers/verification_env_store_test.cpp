/*
 * Saves a signed verification profile, loads it back and checks the refusals on the way, first by
 * direct calls and then through the headless program. A save signs the profile with the device
 * key, runs the admission checks and then writes one JSON file per repository; a load finds that
 * file again from the repository name. Both sides share the app data folder, so what the program
 * writes is read here straight from disk. The last test also checks the stored signature with
 * openssl, apart from the project's own code.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "brokers/verification_env_broker/store.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "framework/app.hpp"
#include "identity/device_identity.hpp"
#include "identity/secret_store.hpp"
#include "support/program.hpp"
#include "support/test_support.hpp"
#include "verification_env_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace verification_env_broker;
using testing_support::make_temp_dir;
using testing_support::read_text;
using testing_support::run_headless;
using testing_support::sh;
using testing_support::write_text;
using verification_env_test::sample_profile;

// Dereferences the result unchecked, so the tests need an app data folder that resolves.
fs::path store_dir() { return *files::app_data_dir() / "verification-env"; }
// The file name is the SHA-256 of the name exactly as given, with no folding here: pass it in
// lower case, or the path will not match the one the store uses.
fs::path file_for(std::string_view lower_name) { return store_dir() / (crypto::sha256_hex(lower_name) + ".json"); }

// Each instance gets a fresh in-memory secret store, so signing does not touch a system keychain.
// A signature can be checked only against the key of the instance that made it.
struct Store {
  framework::AppHandle app;
  device_identity::DeviceIdentityStore identity{keychain::make_memory_store()};
};

TEST(VerificationProfileStore, SaveSignsAdmitsAndStoresPretty) {
  Store s;
  auto p = sample_profile();
  p.signature = "submitted and ignored";
  auto saved = save_verification_env_profile(s.app, s.identity, p);
  ASSERT_TRUE(saved) << saved.error();
  // An Ed25519 signature is 64 bytes, which base64 pads to 22 groups of 4 characters, 88 in all.
  // The submitted text would fail this, so the length also shows that it was replaced.
  EXPECT_EQ(saved->signature.size(), 88u);
  EXPECT_TRUE(admit_profile(*saved, *s.identity.verifying_key()));
  EXPECT_EQ(read_text(file_for("acme/web")), pretty_profile(*saved));
  // Only the owner may read or write the file.
  EXPECT_EQ(testing_support::file_mode(file_for("acme/web")), 0600u);

  // The lookup trims Unicode white space too (U+2003 is an em space) and folds case, so this name
  // reaches the file hashed from "acme/web". The profile inside keeps the spelling it was saved
  // with.
  auto loaded = load_stored_profile(s.app, " \tacme/WEB\u2003");
  ASSERT_TRUE(loaded) << loaded.error();
  // Two layers: the outer result says whether the load failed, the inner optional whether a
  // profile is stored.
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(to_json(**loaded).dump(), to_json(*saved).dump());
  EXPECT_EQ((*loaded)->repo_full_name, "Acme/Web");
}

TEST(VerificationProfileStore, AFailedSaveLeavesTheStoredFileAsItWas) {
  Store s;
  ASSERT_TRUE(save_verification_env_profile(s.app, s.identity, sample_profile()));
  const std::string before = read_text(file_for("acme/web"));

  auto prod = sample_profile();
  // One refused host is enough to stop the save before the stored file is touched.
  prod.egress.allow_hosts.push_back("api.prod.example.com");
  auto refused = save_verification_env_profile(s.app, s.identity, prod);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "verification-env profile may not allow the production host api.prod.example.com");
  EXPECT_EQ(read_text(file_for("acme/web")), before);

  // A write that cannot replace the file: nothing is lost, no temporary file
  // is left behind.
  fs::path other = file_for("acme/other");
  // A directory stands where the profile file should go, and a file cannot be renamed over a
  // directory. The child inside shows afterwards that its content survived.
  fs::create_directories(other / "blocker");
  auto changed = sample_profile();
  changed.repo_full_name = "acme/other";
  auto blocked = save_verification_env_profile(s.app, s.identity, changed);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("store verification-env profile: ")) << blocked.error();
  EXPECT_TRUE(fs::is_directory(other / "blocker"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(store_dir())) ++entries;
  // The two entries are the file of the first save and the blocking directory; a temporary file
  // left over would be a third.
  EXPECT_EQ(entries, 2u);
}

TEST(VerificationProfileStore, RefusalsBeforeThePathStepCreateNoFolder) {
  Store s;
  auto big = sample_profile();
  // This profile breaks two rules at once: the text alone fills 1 MiB, so the payload with its
  // other fields is over the limit, and there are too many hosts. The signing error wins because
  // signing comes before the admission checks.
  big.approved_by = std::string(1048576, 'x');
  big.egress.allow_hosts.assign(65, "api.example.com");
  auto too_big = save_verification_env_profile(s.app, s.identity, big);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "device signing payload must be between 1 byte and 1 MiB");

  auto many = sample_profile();
  // The same host 65 times is still too many: entries are counted, not distinct names.
  many.egress.allow_hosts.assign(65, "api.example.com");
  EXPECT_EQ(save_verification_env_profile(s.app, s.identity, many).error(),
            "verification-env profile allows too many hosts");
  auto blank = sample_profile();
  blank.repo_full_name = " \n";
  EXPECT_EQ(save_verification_env_profile(s.app, s.identity, blank).error(),
            "verification-env profile must name a repository");
  // Holds only if the test starts with an app data folder of its own, since the saves and loads of
  // the other tests create this one.
  EXPECT_FALSE(fs::exists(store_dir()));
}

TEST(VerificationProfileStore, LoadAnswersNoneOrTheReadersError) {
  framework::AppHandle app;
  // No stored file is a normal answer, success with an empty optional, and the load still creates
  // the store folder.
  auto none = load_stored_profile(app, "acme/never");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_TRUE(fs::is_directory(store_dir()));
  EXPECT_EQ(load_stored_profile(app, "  ").error(), "verification-env profile must name a repository");

  // Stored content and the exact error it must give. In the second case the closing brace is
  // character 56, the space 57 and the stray x 58, so columns count from one. The third shows that
  // a repeated key is refused instead of the last one winning.
  struct Case {
    const char* content;
    const char* error;
  } cases[] = {
      {R"({"version":"1","repoFullName":"a","egress":null})",
       "parse verification-env profile: invalid type: null, expected struct VerificationEnvEgressInput"},
      {R"({"version":"1","repoFullName":"a","egress":{"mode":"m"}} x)",
       "parse verification-env profile: trailing characters at line 1 column 58"},
      {R"({"version":"1","repoFullName":"a","repoFullName":"b","egress":{"mode":"m"}})",
       "parse verification-env profile: duplicate field `repoFullName`"},
  };
  for (const auto& c : cases) {
    write_text(file_for("acme/web"), c.content);
    auto r = load_stored_profile(app, "Acme/Web");
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error(), c.error);
  }

  // Edited by hand: loads, trailing white space and unknown keys included,
  // but no longer admits.
  Store s;
  // The malformed text of the last case still lies at this path; a save replaces it without having
  // to read it.
  auto saved = save_verification_env_profile(s.app, s.identity, sample_profile());
  ASSERT_TRUE(saved);
  auto edited = *saved;
  edited.approved_by = "someone else";
  write_text(file_for("acme/web"), to_json(edited).dump(2) + "\n\n");
  auto loaded = load_stored_profile(app, "acme/web");
  ASSERT_TRUE(loaded && *loaded);
  // The approver is part of the signed payload, so changing it breaks the signature. The load
  // above did not notice: it parses but does not verify, and admission is a separate step.
  EXPECT_EQ(admit_profile(**loaded, *s.identity.verifying_key()).error(),
            "verification-env profile signature is invalid");
}

// --- Through the program ----------------------------------------------------

json::Value call(int id, const char* cmd, json::Value args) {
  // The id ties a request to its answer: run.ok(id) and run.error(id) look it up below.
  return json::obj({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
}

TEST(VerificationProfileCommands, SaveAndLoadThroughTheBridge) {
  auto p = sample_profile();
  p.signature = "c2lnbmVkIGVsc2V3aGVyZQ==";
  auto p_json = to_json(p);
  // The requests run in order in one process: the first load comes before any save and answers
  // null, the fourth sees the saved file. Request 5 gives its input as an array, read by position,
  // and fails only on the blank name.
  auto run = run_headless({
      call(1, "load_verification_env_profile", json::obj({{"input", json::obj({{"repoFullName", "acme/web"}})}})),
      call(2, "save_verification_env_profile", json::obj({{"profile", p_json}})),
      call(3, "save_verification_env_profile", json::obj({{"profile", p_json}})),
      call(4, "load_verification_env_profile", json::obj({{"input", json::obj({{"repoFullName", "  ACME/Web "}})}})),
      call(5, "load_verification_env_profile", json::obj({{"input", json::arr({" "})}})),
      call(6, "device_identity_get_or_create", json::Value::object()),
  });
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(run.ok(1)) << run.error(1);
  EXPECT_TRUE(run.ok(1)->is_null());

  const json::Value* first = run.ok(2);
  const json::Value* second = run.ok(3);
  ASSERT_TRUE(first && second) << run.error(2);
  const std::string sig = first->find("signature")->as_string();
  EXPECT_EQ(sig.size(), 88u);
  EXPECT_NE(sig, p.signature);
  // Ed25519 is deterministic, so saving the same profile twice gives the same signature.
  EXPECT_EQ(second->find("signature")->as_string(), sig);
  auto expected = p;
  expected.signature = sig;
  EXPECT_EQ(first->dump(), to_json(expected).dump());

  fs::path file = file_for("acme/web");
  EXPECT_EQ(read_text(file), to_json(expected).dump(2));
  ASSERT_TRUE(run.ok(4)) << run.error(4);
  EXPECT_EQ(run.ok(4)->dump(), to_json(expected).dump());
  EXPECT_EQ(run.error(5), "verification-env profile must name a repository");

  // The stored signature stands on its own: openssl checks it against the
  // device's public key over the tag and the file in canonical order.
  if (sh("command -v jq >/dev/null").code != 0) GTEST_SKIP() << "jq is not installed";
  // Reached only where jq is installed, because the skip above leaves the test at once.
  const json::Value* identity = run.ok(6);
  ASSERT_TRUE(identity) << run.error(6);
  auto dir = make_temp_dir("openssl");
  // openssl does not take a bare key: the fixed header for this key type goes in front of the raw
  // bytes. Those 12 and 32 bytes become 60 base64 characters, which fit on one PEM line.
  std::string spki = *text::hex_decode("302a300506032b6570032100") +
                     *text::base64_decode(identity->find("public_key")->as_string());
  write_text(dir / "dev.pem", "-----BEGIN PUBLIC KEY-----\n" + text::base64_encode(spki) + "\n-----END PUBLIC KEY-----\n");
  write_text(dir / "sig.bin", *text::base64_decode(sig));
  // Rebuilds the signed bytes: the tag line, then compact JSON with the keys in this order and
  // without the signature. The j flag keeps jq from adding a final newline, which would make the
  // check fail.
  std::string payload_cmd = "cd '" + dir.string() + "' && printf 'verif-profile/v1\\n' > payload.bin && jq -cj " +
                            "'{version, repoFullName, approvedAt, approvedBy, secrets, egress}' '" + file.string() +
                            "' >> payload.bin";
  ASSERT_EQ(sh(payload_cmd).code, 0);
  // With -rawin openssl gets the message itself and not a digest.
  auto verified = sh("cd '" + dir.string() +
                     "' && openssl pkeyutl -verify -pubin -inkey dev.pem -rawin -in payload.bin -sigfile sig.bin 2>&1");
  EXPECT_NE(verified.out.find("Signature Verified Successfully"), std::string::npos) << verified.out;

  // Ordinary device signing refuses that payload text.
  auto refused = run_headless({call(1, "device_identity_sign",
                                    json::obj({{"payload", read_text(dir / "payload.bin")}}))});
  // Were this text accepted, the general signing command could produce a valid profile signature
  // for a profile that had not passed the save checks.
  EXPECT_EQ(refused.error(1), "device signing payload must not begin with the verification-profile signing tag");
}

}  // namespace
