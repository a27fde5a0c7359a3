/*
 * Checks the two tests a local session must pass: dispatch, for a saved task, which claims the
 * task's resources and saves the claim, and the offer, which only looks. Both ask about the disk
 * first and about resources held by other tasks afterwards, and both answer with either "ready" or
 * a hold that carries a kind, a reason and a remedy. Most tests go through Preflights, whose probe
 * replaces the disk measurement so the machine's real free space does not matter. The bridge test
 * at the end makes the same two calls through a session, with the real disk.
 */
#include "local_harness/proofs/local_preflight.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "local_harness/proofs/proof_batch.hpp"
#include "local_harness/runtime/private_files.hpp"
#include "local_harness/worktrees/git_fixture.hpp"
#include "support/fixture_tool.hpp"
#include "support/headless_session.hpp"
#include "support/task_record.hpp"
#include "support/test_support.hpp"
#include "toolchain/prefixes.hpp"

namespace local_preflight_test {
namespace {

using namespace local_harness;
namespace fs = std::filesystem;
using testing_support::FixtureTool;
using testing_support::make_temp_dir;
using testing_support::read_text;
using testing_support::sh;
using testing_support::write_text;
using worktree_tests::ScopedEnv;

constexpr uint64_t GiB = 1ull << 30;

// A harness whose disk measurement answers `space` and records what it
// measured; its tasks have plain worktrees with no toolchain pins.
struct Preflights {
  LocalHarnessState state;
  fs::path base = make_temp_dir("preflight");
  // Guards measured and space inside the probe, which runs on ten threads at once in one of the
  // tests.
  std::mutex mutex;
  std::vector<fs::path> measured;
  // Tests assign a new value, or a failure, between calls to choose what the next measurement
  // answers.
  Result<DiskSpace> space = DiskSpace{100 * GiB, 50, "/vol"};

  Preflights() {
    // The probe keeps a pointer to this object, so it must not outlive it; the destructor removes
    // it.
    set_disk_space_probe([this](const fs::path& p) -> Result<DiskSpace> {
      std::lock_guard lock(mutex);
      measured.push_back(p);
      return space;
    });
  }
  ~Preflights() { set_disk_space_probe({}); }

  // The claimed flag sets up a task that already holds its resources without going through
  // dispatch. Only the worktree folder is created; the repository folder is just a path.
  LocalTask& add(const std::string& id, std::vector<std::string> needs, bool claimed = false) {
    PersistedTask saved = testing_support::task_record(id, base / "repo", base / id);
    saved.resource_needs = std::move(needs);
    saved.resources_claimed = claimed;
    saved.managed_repository = true;
    fs::create_directories(saved.worktree_path);
    return *testing_support::insert_saved_task(state, std::move(saved));
  }
  LocalPreflightResult dispatch(const std::string& id, std::vector<std::string> env = {}) {
    return preflight_local_dispatch(state, id, env);
  }
  // With no size given, the check asks git count-objects for one. Passing 0 avoids git and leaves
  // only the disk floor to be met.
  LocalPreflightResult offer(std::optional<std::string> name = std::nullopt,
                             std::optional<std::string> target = std::nullopt,
                             std::optional<uint64_t> size = std::nullopt,
                             std::optional<std::vector<std::string>> needs = std::nullopt) {
    return static_preflight_local_offer(state, name, target, size, needs);
  }
};

// The first star takes the guard out of the lock result and the second reads the flag, so this is
// only for locks that are not poisoned.
bool claimed(LocalTask& task) { return **task.resources_claimed.lock(); }

// The result's JSON with its duration set to 0.
std::string exact(LocalPreflightResult r) {
  // The duration differs from run to run; with it fixed, the whole JSON can be compared.
  r.duration_ms = 0;
  return to_json(r).dump();
}

// "kind:detail-or-resource/owner|reason" of a held result, "ready" otherwise.
std::string summary(const LocalPreflightResult& r) {
  // A ready result has no hold, so it has to return before the hold is read.
  if (r.ready) return "ready";
  const auto kind = to_json(r.hold->hold_kind);
  std::string out(kind.find("kind")->as_string());
  if (auto d = kind.find("detail")) out += ":" + d->as_string();
  if (auto res = kind.find("resource")) out += ":" + res->as_string() + "/" + kind.find("owner_task_id")->as_string();
  if (auto req = kind.find("required_bytes")) out += ":" + req->dump();
  return out + "|" + r.hold->reason;
}

TEST(DispatchPreflight, TheDiskComesBeforeTheTask) {
  Preflights p;
  // 1 GiB is below the 2 GiB floor. Task t9 does not exist, yet the disk hold is what comes back,
  // which shows the order of the two checks.
  p.space = DiskSpace{GiB, 50, "/vol"};
  EXPECT_EQ(exact(p.dispatch("t9")),
            R"({"ready":false,"duration_ms":0,"node_version":null,"package_manager_version":null,)"
            R"("dependencies":"unverified","claimed_resources":[],"repository_setup":null,"hold":{"status":"held",)"
            R"("hold_kind":{"kind":"disk_capacity","available_bytes":1073741824,"available_percent":50,)"
            R"("required_bytes":2147483648,"volume":"/vol"},"reason":"Your Mac has 1.0 GB free; Tessivar needs 2 GB",)"
            R"("remediation":"Free disk space on this Mac, then retry."}})");
  ASSERT_EQ(p.measured.size(), 1u);
  // A dispatch measures the folder where managed worktrees are kept, not the worktree of the task.
  EXPECT_EQ(p.measured[0], *app_data_subdir("managed-worktrees"));

  // A measurement that fails holds the task, and its error is passed on inside the reason.
  p.space = fail("df broke");
  EXPECT_EQ(summary(p.dispatch("t9")), "internal:disk_inspect_failed|Could not inspect local disk capacity: df broke");

  p.space = DiskSpace{100 * GiB, 50, "/vol"};
  auto missing = p.dispatch("t9");
  EXPECT_EQ(summary(missing), "internal:task_context_missing|task t9 not found");
  EXPECT_EQ(missing.hold->remediation, "Archive any stale local workspace state, then retry.");
}

TEST(DispatchPreflight, ClaimsAndConflicts) {
  Preflights p;
  // Lists its needs in the opposite order from t1. Both clash, and the hold names "a", which comes
  // first in the asking task's list.
  p.add("owner", {"b", "a"}, true);
  p.add("t1", {"a", "b"});
  // Resource names are compared with case, so "A" does not clash with the "a" that owner holds.
  p.add("upper", {"A"});
  p.add("free", {});
  p.add("idle", {"a"});  // not claimed: blocks nobody

  auto busy = p.dispatch("t1");
  EXPECT_EQ(summary(busy), "resource_busy:a/owner|This Mac already has a local session running (task owner).");
  EXPECT_EQ(busy.hold->remediation, "Wait for the active local session on this Mac to finish, then retry.");
  // A refused dispatch must leave no claim behind, or t1 would in turn block others.
  EXPECT_FALSE(claimed(*p.state.get_task("t1").value()));

  // The second round shows that a task's own claim does not stand in its way.
  for (int round = 0; round < 2; ++round) {
    auto upper = p.dispatch("upper");
    ASSERT_TRUE(upper.ready) << summary(upper);
    EXPECT_EQ(upper.claimed_resources, std::vector<std::string>{"A"});
    EXPECT_TRUE(claimed(*p.state.get_task("upper").value()));
  }
  auto free = p.dispatch("free");
  EXPECT_EQ(exact(free),
            R"({"ready":true,"duration_ms":0,"node_version":null,"package_manager_version":null,)"
            R"("dependencies":"not_applicable","claimed_resources":[],"repository_setup":{"version":1,)"
            R"("runtime":{"kind":"node","declaredRange":null,"observedVersion":null,"available":null},)"
            R"("packageManager":{"name":null,"declaredVersion":null,"observedVersion":null,"available":null},)"
            R"("bootstrap":null,"requiredNonSecretEnv":[],"verificationCommands":[],"missing":[]},"hold":null})");

  // The claim is saved.
  auto saved = json::parse(read_text(*state_path()));
  ASSERT_TRUE(saved);
  std::map<std::string, bool> flags;
  // The owner was claimed from the start and upper claimed by its dispatch. The task without needs
  // was admitted too but stays unclaimed, as does t1, which was refused.
  for (const auto& t : saved->find("tasks")->as_array())
    flags[t.find("task_id")->as_string()] = t.find("resources_claimed")->as_bool();
  EXPECT_EQ(flags, (std::map<std::string, bool>{
                       {"free", false}, {"idle", false}, {"owner", true}, {"t1", false}, {"upper", true}}));

  // After a restart the claim of a task that does not run blocks nobody.
  LocalHarnessState restarted;
  // The file still says that owner holds both resources, yet t1 can claim them in the restored
  // state.
  ASSERT_TRUE(restarted.restore());
  auto again = preflight_local_dispatch(restarted, "t1", {});
  EXPECT_TRUE(again.ready) << summary(again);
  EXPECT_EQ(again.claimed_resources, (std::vector<std::string>{"a", "b"}));
}

TEST(DispatchPreflight, AFailedSaveWithdrawsOnlyAFreshClaim) {
  Preflights p;
  // Holds its claim before the failing save, so it must still hold it afterwards; the other task's
  // new claim has to be taken back.
  LocalTask& earlier = p.add("earlier", {"x"}, true);
  LocalTask& fresh = p.add("fresh", {"y"});
  p.add("none", {});
  fs::create_directories(*state_path());  // the task file replaced by a folder

  // The task without needs is held as well, so the save is attempted even when there is nothing to
  // claim.
  for (const char* id : {"earlier", "fresh", "none"}) {
    auto r = p.dispatch(id);
    EXPECT_TRUE(summary(r).starts_with("internal:resource_claim_persist_failed|Could not persist the local "
                                       "resource claim: "))
        << id << ": " << summary(r);
    EXPECT_EQ(r.hold->remediation, "Retry the local session; route to cloud if this Mac stays unavailable.");
  }
  EXPECT_TRUE(claimed(earlier));
  EXPECT_FALSE(claimed(fresh));
}

TEST(DispatchPreflight, TenAtOnceAdmitOne) {
  Preflights p;
  // One shared need makes the ten tasks exclude each other.
  for (int i = 0; i < 10; ++i) p.add("t" + std::to_string(i), {"db"});
  // Sized before the threads start, so they write to separate elements and the vector never
  // reallocates under them.
  std::vector<LocalPreflightResult> results(10);
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&, i] { results[i] = p.dispatch("t" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  std::vector<std::string> admitted;
  for (int i = 0; i < 10; ++i)
    if (results[i].ready) admitted.push_back("t" + std::to_string(i));
  // Must stop the test on failure, because the next statement reads the first element.
  ASSERT_EQ(admitted.size(), 1u);
  // The losers must all name the winner as owner, so looking for conflicts and claiming have to be
  // one step as seen from other threads.
  const std::string busy =
      "resource_busy:db/" + admitted[0] + "|This Mac already has a local session running (task " + admitted[0] + ").";
  for (const auto& r : results) {
    if (!r.ready) {
      EXPECT_EQ(summary(r), busy);
    }
  }
}

TEST(DispatchPreflight, ProofsRunWithTheSelectedNode) {
  Preflights p;
  const fs::path path_dir = p.base / "path";
  const fs::path nvm = p.base / "nvm";
  const fs::path selected = nvm / "versions/node/v20.11.1/bin";
  // Two fake nodes with different versions: 18.19.0 is found through PATH and 20.11.1 only through
  // the nvm folder.
  for (const auto& [dir, version] : {std::pair{path_dir, "18.19.0"}, std::pair{selected, "20.11.1"}}) {
    fs::create_directories(dir);
    write_text(dir / "node", std::string("#!/bin/sh\necho v") + version + "\n");
    ::chmod((dir / "node").c_str(), 0755);
  }
  // The system folders stay on the path because the scripts and the proof command need a shell.
  ScopedEnv path("PATH", path_dir.string() + ":/usr/bin:/bin");
  ScopedEnv nvm_dir("NVM_DIR", nvm.string());
  // An empty list hides any toolchain installed on the machine, leaving PATH and nvm as set up
  // here.
  toolchain::set_toolchain_prefixes(std::vector<fs::path>{});
  const fs::path worktree = p.add("t1", {}).worktree_path;
  // Asks for the version that is not the one on PATH, so a check that ignored this file would
  // report 18.19.0.
  write_text(worktree / ".nvmrc", "20.11.1\n");
  auto r = p.dispatch("t1");
  // Reset before the assertion, so that a failure cannot leave the empty list in place for later
  // tests.
  toolchain::set_toolchain_prefixes(std::nullopt);
  ASSERT_TRUE(r.ready) << summary(r);
  EXPECT_EQ(r.node_version, "20.11.1");

  const fs::path out = p.base / "which-node";
  // The proof writes down which node its shell finds. That must be the selected one, although the
  // test's own PATH leads to the other.
  auto report = run_proof_commands(p.state, ProofCommandRunInput{"t1", {"command -v node > '" + out.string() + "'"},
                                                                 std::nullopt, std::nullopt});
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(read_text(out), (selected / "node").string() + "\n");
}

TEST(OfferPreflight, TargetVolumeAndCloneSize) {
  Preflights p;
  const fs::path tools = p.base / "tools";
  // It reads the user's configuration (none) as git does, and fails at
  // anything else.
  FixtureTool git(tools, "git", "case \"$*\" in *'config --show-scope'*) exit 0;; esac\nexit 1\n");
  ScopedEnv path("PATH", tools.string() + ":/usr/bin:/bin");
  p.space = DiskSpace{GiB, 50, "/vol"};
  // Host git also reads the user's configuration once.
  auto counts = [&] {
    // Counts only the size queries; git is started for its configuration as well, so the total
    // number of runs would mislead.
    return std::ranges::count_if(git.runs(), [](const auto& run) {
      return std::ranges::find(run.argv, "count-objects") != run.argv.end();
    });
  };

  // No arguments: managed-worktrees, git fails there, the floor alone.
  EXPECT_EQ(summary(p.offer()), "disk_capacity:2147483648|Your Mac has 1.0 GB free; Tessivar needs 2 GB");
  EXPECT_EQ(p.measured.back(), *app_data_subdir("managed-worktrees"));
  // Git was asked once and failed, which counts as a size of 0 and is no reason to hold with an
  // error.
  EXPECT_EQ(counts(), 1);

  // 100 loose plus 900 packed make 1000 KiB, or 1,024,000 bytes. With the floor of 2,147,483,648
  // that gives the 2,148,507,648 expected below. The plus sign and the carriage return must not
  // spoil the reading.
  git.set_scenario(
      "printf 'count: 3\\nsize: 100\\nin-pack: 7\\npacks: 1\\nsize-pack: +900\\nprune-packable: 0\\r\\n'\n");
  const fs::path target = p.base / "target";
  fs::create_directories(target);
  EXPECT_EQ(summary(p.offer(std::nullopt, target.string())),
            "disk_capacity:2148507648|Your Mac has 1.0 GB free; Tessivar needs 2 GB");
  EXPECT_EQ(p.measured.back(), target);
  auto counted = git.runs().back();
  // Only the last two arguments are fixed; options that come before them are left open.
  EXPECT_EQ(std::vector<std::string>(counted.argv.end() - 2, counted.argv.end()),
            (std::vector<std::string>{"count-objects", "-v"}));

  EXPECT_EQ(summary(p.offer(std::nullopt, std::nullopt, 0)),
            "disk_capacity:2147483648|Your Mac has 1.0 GB free; Tessivar needs 2 GB");
  // Floor plus size would overflow, so the requirement stops at the largest value instead of
  // wrapping to a small one.
  EXPECT_EQ(summary(p.offer(std::nullopt, std::nullopt, UINT64_MAX)),
            "disk_capacity:18446744073709551615|Your Mac has 1.0 GB free; Tessivar needs 2 GB");
  // Still two: the calls that brought their own size did not ask git for one.
  EXPECT_EQ(counts(), 2);

  // A relative target is no candidate: managed-worktrees is measured.
  p.space = DiskSpace{2 * GiB, 5, "/vol"};
  // Exactly the 2 GiB floor with exactly 5 percent free is still enough.
  EXPECT_EQ(summary(p.offer(std::nullopt, "relative/dir", 0)), "ready");
  EXPECT_EQ(p.measured.back(), *app_data_subdir("managed-worktrees"));
}

TEST(OfferPreflight, CloneSizeFromCountObjects) {
  // The two figures are added and taken as KiB: (100 + 900) * 1024 = 1,024,000.
  EXPECT_EQ(clone_size_from_count_objects("size: 100\nsize-pack: 900\n"), 1'024'000u);
  // An unreadable value counts as 0, and of two size-pack lines the later one wins: 1 * 1024, not
  // 2 or 3 times that.
  EXPECT_EQ(clone_size_from_count_objects("size: x\nsize-pack: 2\nsize-pack: 1\n"), 1024u);
  // The key must be followed by a blank, and size-garbage is a different key, so nothing is
  // counted here.
  EXPECT_EQ(clone_size_from_count_objects("size:1\nsize-garbage: 5\n"), 0u);
  // The sum already overflows before the multiplication; in the next case 2^54 * 1024 does. Both
  // saturate.
  EXPECT_EQ(clone_size_from_count_objects("size: 18446744073709551615\nsize-pack: 1\n"), UINT64_MAX);
  EXPECT_EQ(clone_size_from_count_objects("size: 18014398509481984\n"), UINT64_MAX);
}

TEST(OfferPreflight, RememberedCheckouts) {
  Preflights p;
  const fs::path checkout = p.base / "checkout";
  fs::create_directories(checkout);
  // A real repository whose origin is o/r backs the first entry below. The folders of the other
  // two entries are never created.
  ASSERT_EQ(sh("cd '" + checkout.string() + "' && git init -q && git remote add origin https://github.com/o/r.git")
                .code,
            0);
  {
    // The block ends the lock before the offers below, which need the same map and may remove
    // entries from it.
    auto roots = p.state.repo_roots.lock();
    (**roots)["o/r"] = checkout;
    (**roots)["o/gone"] = p.base / "gone";
    (**roots)["o/gone2"] = p.base / "gone2";
  }
  EXPECT_EQ(summary(p.offer("o/r", std::nullopt, 0)), "ready");
  // The checkout is measured under its canonical path, with links resolved.
  EXPECT_EQ(p.measured.back(), fs::canonical(checkout));
  const fs::path target = p.base / "target";
  // A given target path wins over the remembered checkout, even when that checkout is there.
  EXPECT_EQ(summary(p.offer("o/r", target.string(), 0)), "ready");
  EXPECT_EQ(p.measured.back(), target);

  // A stale checkout beside a target path is forgotten, saved, and the target measured.
  EXPECT_EQ(summary(p.offer("o/gone", target.string(), 0)), "ready");
  EXPECT_EQ(p.measured.back(), target);
  const std::string saved = read_text(*state_path());
  // The closing quote is part of the search because "o/gone" is also the beginning of "o/gone2".
  EXPECT_EQ(saved.find("o/gone\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("o/gone2"), std::string::npos) << saved;

  // With nothing else to measure: the saved folder is missing.
  const fs::path managed = *app_data_subdir("managed-worktrees");
  // A file in place of the managed-worktrees folder takes away the last place that could be
  // measured.
  fs::remove(managed);
  write_text(managed, "a file in the way");
  // With neither a target nor a usable default, the stale entry itself becomes the reason to hold.
  // The call after it names no repository and so gets the general message.
  auto missing = p.offer("o/gone2", std::nullopt, 0);
  EXPECT_EQ(summary(missing),
            "internal:saved_repo_root_missing|The saved folder for o/gone2 is missing; Desktop will re-clone it");
  EXPECT_EQ(missing.hold->remediation, "Retry the Mission; Desktop re-clones the repository.");
  auto none = p.offer(std::nullopt, std::nullopt, 0);
  EXPECT_EQ(summary(none), "internal:disk_inspect_failed|Could not resolve a local target volume for disk preflight.");
  EXPECT_EQ(none.hold->remediation, "Retry after Desktop can see the repository volume.");
}

TEST(OfferPreflight, BusyResourcesAfterTheDisk) {
  Preflights p;
  LocalTask& owner = p.add("owner", {"db", "cache"}, true);
  // Needs the same resource but has not claimed it, so it blocks nobody.
  p.add("other", {"db"});
  // Nobody holds "queue", but owner holds "cache"; one clash among several needs is enough to
  // hold.
  const auto needs = std::vector<std::string>{"queue", "cache"};

  auto busy = p.offer(std::nullopt, std::nullopt, 0, needs);
  EXPECT_EQ(summary(busy), "resource_busy:cache/owner|This Mac already has a local session running (task owner).");
  EXPECT_TRUE(claimed(owner));
  // Leaving the needs out and passing an empty list come to the same: nothing can clash.
  EXPECT_EQ(summary(p.offer(std::nullopt, std::nullopt, 0)), "ready");
  EXPECT_EQ(summary(p.offer(std::nullopt, std::nullopt, 0, std::vector<std::string>{})), "ready");
  EXPECT_EQ(summary(p.offer(std::nullopt, std::nullopt, 0, std::vector<std::string>{"DB"})), "ready");
  auto admitted = p.offer(std::nullopt, std::nullopt, 0, std::vector<std::string>{"queue"});
  // An admitted offer claims nothing and looks at no worktree, so the resources stay empty, the
  // dependencies "unverified" and the setup null.
  EXPECT_EQ(exact(admitted),
            R"({"ready":true,"duration_ms":0,"node_version":null,"package_manager_version":null,)"
            R"("dependencies":"unverified","claimed_resources":[],"repository_setup":null,"hold":null})");

  // The needs would clash here too, but too little disk is reported first.
  p.space = DiskSpace{GiB, 1, "/vol"};
  EXPECT_EQ(summary(p.offer(std::nullopt, std::nullopt, 0, needs)),
            "disk_capacity:2147483648|Your Mac has 1.0 GB free; Tessivar needs 2 GB");
  EXPECT_FALSE(claimed(*p.state.get_task("other").value()));
}

// Leaves the task's claim lock poisoned, as a panic inside it would.
void poison_claim(LocalTask& task) {
  try {
    // The exception has to leave the block while this guard is alive; releasing the lock during
    // unwinding is what poisons it.
    auto held = task.resources_claimed.lock();
    throw 1;
  } catch (int) {
  }
}

TEST(LocalPreflight, APoisonedClaimLockHolds) {
  Preflights p;
  p.add("t1", {"db"});
  // Its need does not overlap with t1's. The dispatch is held all the same, because a claim that
  // cannot be read cannot be ruled out.
  poison_claim(p.add("broken", {"other"}));
  auto dispatch = p.dispatch("t1");
  EXPECT_EQ(summary(dispatch),
            "internal:resource_claim_failed|Could not reserve local resources: poisoned lock: another task failed "
            "inside");
  EXPECT_EQ(dispatch.hold->remediation, "Retry the local session; route to cloud if this Mac stays unavailable.");
  // The failed dispatch must not have claimed anything for t1.
  EXPECT_FALSE(**p.state.get_task("t1").value()->resources_claimed.lock());
  // The offer inspects every claim even without needs of its own.
  EXPECT_EQ(summary(p.offer(std::nullopt, std::nullopt, 0)),
            "internal:resource_claim_failed|Could not inspect local resources: poisoned lock: another task failed "
            "inside");
}

TEST(LocalPreflight, ServedThroughTheBridge) {
  const fs::path wt = make_temp_dir("bridge-wt");
  write_text(wt / ".nvmrc", "20.11.1\n");
  // The test sets no NVM_DIR, so node goes into the .nvm folder of the test's home.
  const fs::path nvm_bin = testing_support::test_home() / ".nvm/versions/node/v20.11.1/bin";
  fs::create_directories(nvm_bin);
  write_text(nvm_bin / "node", "#!/bin/sh\necho v20.11.1\n");
  ::chmod((nvm_bin / "node").c_str(), 0755);
  // Written before the session starts, which takes its tasks from this file. The entry has no
  // resources_claimed field, and the task must then count as unclaimed for the dispatch to claim
  // "db".
  write_text(*state_path(), R"({"repo_roots":{},"tasks":[{"task_id":"t1","repo_full_name":"o/r","repo_root":")" +
                                wt.string() + R"(","worktree_path":")" + wt.string() +
                                R"(","branch":"b","port":4100,"resource_needs":["db"]}]})");
  testing_support::HeadlessSession session;
  json::Value args = json::Value::object();
  args.append("taskId", json::Value("t1"));
  args.append("requiredEnv", json::Value::array());
  auto admitted = testing_support::ok_of(session.call("preflight_local_dispatch", std::move(args)));
  ASSERT_TRUE(admitted.is_object()) << admitted.dump();
  // No probe is installed, so the real disk is measured. Only a disk hold excuses the test; any
  // other hold goes on to fail below.
  if (!admitted.find("ready")->as_bool() &&
      admitted.find("hold")->find("hold_kind")->find("kind")->as_string() == "disk_capacity")
    GTEST_SKIP() << "this machine's disk is under pressure: " << admitted.dump();
  EXPECT_TRUE(admitted.find("ready")->as_bool()) << admitted.dump();
  EXPECT_EQ(admitted.find("node_version")->as_string(), "20.11.1");
  EXPECT_EQ(admitted.find("claimed_resources")->dump(), R"(["db"])");

  json::Value offer = json::Value::object();
  // A size of 0 keeps git out of the offer, leaving the claim made by the first call as the thing
  // under test.
  offer.append("cloneSizeBytes", json::Value(uint64_t{0}));
  json::Value needs = json::Value::array();
  needs.push(json::Value("db"));
  offer.append("resourceNeeds", std::move(needs));
  auto busy = testing_support::ok_of(session.call("static_preflight_local_offer", std::move(offer)));
  ASSERT_TRUE(busy.is_object()) << busy.dump();
  // The offer is refused because of the dispatch before it, so both commands work on the same
  // state within the session.
  EXPECT_EQ(busy.find("hold")->find("hold_kind")->dump(),
            R"({"kind":"resource_busy","resource":"db","owner_task_id":"t1"})");
  EXPECT_EQ(session.finish(), 0);
}

}  // namespace
}  // namespace local_preflight_test
