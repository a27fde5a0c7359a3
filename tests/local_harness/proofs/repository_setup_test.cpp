/*
 * Pins the exact JSON of repository setup receipts and of held preflight results, together with
 * the wording of the bootstrap commands. Each receipt row writes its files into a fresh temp
 * folder, joins them with a hand-built observation and compares the rendered text. Successes and
 * failures pass through one helper into a single string, so one table can hold both. Key order and
 * null values count as well, because dumped text is compared and not parsed values.
 */
#include "local_harness/proofs/repository_setup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "local_harness/proofs/preflight_result.hpp"
#include "support/test_support.hpp"

namespace {

using namespace local_harness;
namespace fs = std::filesystem;
using testing_support::make_temp_dir;
using testing_support::write_text;

// A receipt draws on two sources, so a row has to supply both. In the ".nvmrc" row the file "20\n"
// becomes the declared range "20", while "20.11.1" comes from the observation and is never written
// to disk.
struct ReceiptCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  RepositorySetupObservation observed;  // the worktree is filled in
  // Holds the full expected text, or the marker "PARSE" when only the start of a failure can be
  // fixed in advance.
  std::string want;
};

// A receipt's text begins with "{", so the "failure: " prefix cannot be mistaken for one.
std::string receipt_json(const PreflightResult<ObservedRepositorySetupRequirementsV1>& r) {
  if (!r) return "failure: " + r.error().reason;
  return to_json(*r).dump();
}

// Closes a receipt that has no environment names and no usable scripts. It begins right after the
// comma that follows the bootstrap value, so the text before it must end with that comma.
const std::string kEmptyTail = R"("requiredNonSecretEnv":[],"verificationCommands":[],"missing":[]})";

// The npm row lists check before lint but expects lint first, which shows the order is the
// receipt's own and not that of package.json. Its numeric "test" script is dropped, while the
// empty "lint" string still counts. The dependency state decides the bootstrap part:
// "not_applicable" gives null, "verified_link_farm" gives a command marked available, and the
// deferred state gives a command marked unavailable.
TEST(RepositorySetupReceipt, EveryEdgeCaseAsExactJson) {
  std::optional<RepositoryPackageManager> npm = RepositoryPackageManager{"npm", std::nullopt};
  std::optional<RepositoryPackageManager> pnpm = RepositoryPackageManager{"pnpm", std::string("9.1.0")};
  std::optional<RepositoryPackageManager> yarn = RepositoryPackageManager{"yarn", std::nullopt};
  // An observation is filled by position, so a new or moved member shifts every row. An observed
  // name without "@", as in "npm", leaves the version null but the manager available, and the
  // observedFrom key is then left out rather than set to null.
  const ReceiptCase cases[] = {
      {"empty repository", {}, {{}, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "not_applicable", false},
       R"({"version":1,"runtime":{"kind":"node","declaredRange":null,"observedVersion":null,"available":null},)"
       R"("packageManager":{"name":null,"declaredVersion":null,"observedVersion":null,"available":null},)"
       R"("bootstrap":null,)" + kEmptyTail},
      {"scripts as an array",
       {{"package.json", R"({"scripts":["lint"]})"}, {".nvmrc", "20\n"}},
       {{}, {}, "20.11.1", npm, "npm@10.2.4", "binary", "deferred_install_confined_attempt", false},
       R"({"version":1,"runtime":{"kind":"node","declaredRange":"20","observedVersion":"20.11.1","available":true},)"
       R"("packageManager":{"name":"npm","declaredVersion":null,"observedVersion":"10.2.4","observedFrom":"binary",)"
       R"("available":true},"bootstrap":{"command":"npm_config_git=<trusted-git> npm ci --prefer-offline )"
       R"(--ignore-scripts","available":false},)" + kEmptyTail},
      {"npm check and lint in fixed order, a number script",
       {{"package.json", R"({"scripts":{"check":"x","test":7,"lint":""}})"}},
       {{}, {"NODE_ENV", "CI"}, std::nullopt, npm, "npm", std::nullopt, "not_applicable", true},
       R"({"version":1,"runtime":{"kind":"node","declaredRange":null,"observedVersion":null,"available":null},)"
       R"("packageManager":{"name":"npm","declaredVersion":null,"observedVersion":null,"available":true},)"
       R"("bootstrap":null,"requiredNonSecretEnv":[{"name":"NODE_ENV","available":true},)"
       R"({"name":"CI","available":true}],"verificationCommands":[{"command":"npm run lint","available":true},)"
       R"({"command":"npm run check","available":true}],"missing":[]})"},
      {"linked pnpm",
       {{"package.json", R"({"scripts":{"test":"t","typecheck":"tc"}})"}},
       {{}, {}, std::nullopt, pnpm, "pnpm@9.1.0", "binary", "verified_link_farm", false},
       R"({"version":1,"runtime":{"kind":"node","declaredRange":null,"observedVersion":null,"available":null},)"
       R"("packageManager":{"name":"pnpm","declaredVersion":"9.1.0","observedVersion":"9.1.0","observedFrom":"binary",)"
       R"("available":true},"bootstrap":{"command":"pnpm install --frozen-lockfile --prefer-offline --ignore-scripts )"
       R"(--ignore-pnpmfile","available":true},"requiredNonSecretEnv":[],"verificationCommands":[)"
       R"({"command":"pnpm typecheck","available":true},{"command":"pnpm test","available":true}],"missing":[]})"},
      {"yarn 1", {}, {{}, {}, std::nullopt, yarn, "yarn@1.22.19", "binary", "deferred_install_confined_attempt", false},
       R"({"version":1,"runtime":{"kind":"node","declaredRange":null,"observedVersion":null,"available":null},)"
       R"("packageManager":{"name":"yarn","declaredVersion":null,"observedVersion":"1.22.19","observedFrom":"binary",)"
       R"("available":true},"bootstrap":{"command":"YARN_IGNORE_PATH=1 yarn install --frozen-lockfile )"
       R"(--ignore-scripts","available":false},)" + kEmptyTail},
      {"yarn 4 from the release file", {},
       {{}, {}, std::nullopt, yarn, "yarn@4.1.0", "release_file_name", "deferred_install_confined_attempt", false},
       R"({"version":1,"runtime":{"kind":"node","declaredRange":null,"observedVersion":null,"available":null},)"
       R"("packageManager":{"name":"yarn","declaredVersion":null,"observedVersion":"4.1.0",)"
       R"("observedFrom":"release_file_name","available":true},"bootstrap":{"command":"YARN_IGNORE_PATH=1 )"
       R"(YARN_ENABLE_SCRIPTS=0 yarn install --immutable --mode=skip-build","available":false},)" + kEmptyTail},
      {"yarn without an observed version", {},
       {{}, {}, std::nullopt, yarn, std::nullopt, std::nullopt, "deferred_install_confined_attempt", false},
       "failure: Could not determine the managed repository's Yarn generation."},
      {"package.json not JSON", {{"package.json", "{"}},
       {{}, {}, std::nullopt, npm, std::nullopt, std::nullopt, "not_applicable", false}, "PARSE"},
  };
  for (const auto& c : cases) {
    // A folder for each row keeps one row's package.json from being read by the next.
    fs::path dir = make_temp_dir("receipt");
    for (const auto& [name, content] : c.files) write_text(dir / name, content);
    // The table is const and the folder is known only now, so the worktree goes into a copy.
    RepositorySetupObservation observed = c.observed;
    observed.worktree = dir;
    std::string got = receipt_json(repository_setup_receipt(observed));
    // The rest of this message is the JSON parser's own wording, so only the prefix is checked.
    if (c.want == "PARSE")
      EXPECT_TRUE(got.starts_with("failure: Could not parse package.json: ")) << got;
    else
      EXPECT_EQ(got, c.want) << c.name;
  }
}

// Yarn's flags follow the observed major version: 1.22.19 gets --frozen-lockfile, 4.1.0 gets
// --immutable and has scripts turned off through the environment. The text <trusted-git> is
// literally part of the npm command.
TEST(RepositorySetupReceipt, BootstrapCommandTexts) {
  EXPECT_EQ(*package_manager_bootstrap_command("pnpm", std::nullopt),
            "pnpm install --frozen-lockfile --prefer-offline --ignore-scripts --ignore-pnpmfile");
  EXPECT_EQ(*package_manager_bootstrap_command("npm", "npm@10.2.4"),
            "npm_config_git=<trusted-git> npm ci --prefer-offline --ignore-scripts");
  EXPECT_EQ(*package_manager_bootstrap_command("bun", std::nullopt), "bun install --frozen-lockfile --ignore-scripts");
  EXPECT_EQ(*package_manager_bootstrap_command("yarn", "yarn@1.22.19"),
            "YARN_IGNORE_PATH=1 yarn install --frozen-lockfile --ignore-scripts");
  EXPECT_EQ(*package_manager_bootstrap_command("yarn", "yarn@4.1.0"),
            "YARN_IGNORE_PATH=1 YARN_ENABLE_SCRIPTS=0 yarn install --immutable --mode=skip-build");
}

TEST(PreflightResult, HeldResultsCarryNothingObservedAndTheCallersKind) {
  const auto start = std::chrono::steady_clock::now();
  auto toolchain = PreflightFailure::new_("Required tool node failed its version probe.", "Repair it.");
  // The first result uses the failure's own hold kind, the second a kind chosen by the caller with
  // the same failure's texts, and the third is built from disk figures alone.
  const LocalPreflightResult held[] = {
      held_preflight_result(start, toolchain.hold_kind, toolchain),
      held_preflight_result(start, ResourceBusyHold{"db", "t1"}, toolchain),
      disk_capacity_held_result(start, DiskSpace{1610612736, 3, "/home"}, kDiskFloorBytes),
  };
  for (const auto& r : held) {
    EXPECT_FALSE(r.ready);
    // Ten minutes is a loose bound that catches a wrapped or garbage duration without depending on
    // the machine's speed.
    EXPECT_LT(r.duration_ms, 600'000u);
    auto copy = r;
    // The measured time differs from run to run, so it is zeroed before the text is compared.
    copy.duration_ms = 0;
    const std::string json = to_json(copy).dump();
    EXPECT_TRUE(json.starts_with(R"({"ready":false,"duration_ms":0,"node_version":null,"package_manager_version":null,)"
                                 R"("dependencies":"unverified","claimed_resources":[],"repository_setup":null,)"
                                 R"("hold":{"status":"held","hold_kind":{)"))
        << json;
  }
  // The sizes are shown in units of 1024 cubed: 1610612736 bytes is 1.5 and the required
  // 2147483648 is 2. This also pins the value of the floor constant, and the 12 shows that the
  // duration is written out unchanged.
  auto disk = held[2];
  disk.duration_ms = 12;
  EXPECT_EQ(to_json(disk).dump(),
            R"({"ready":false,"duration_ms":12,"node_version":null,"package_manager_version":null,)"
            R"("dependencies":"unverified","claimed_resources":[],"repository_setup":null,"hold":{"status":"held",)"
            R"("hold_kind":{"kind":"disk_capacity","available_bytes":1610612736,"available_percent":3,)"
            R"("required_bytes":2147483648,"volume":"/home"},"reason":"Your Mac has 1.5 GB free; Tessivar needs 2 GB",)"
            R"("remediation":"Free disk space on this Mac, then retry."}})");
  // The kind comes from the caller and the reason and remediation from the toolchain failure, so
  // neither overwrites the other.
  EXPECT_EQ(to_json(*held[1].hold).dump(),
            R"({"status":"held","hold_kind":{"kind":"resource_busy","resource":"db","owner_task_id":"t1"},)"
            R"("reason":"Required tool node failed its version probe.","remediation":"Repair it."})");
}

}  // namespace
