/*
 * Pins down the JSON that a failed preflight check turns into, byte for byte. PreflightFailure
 * constructors build a failure with a hold kind, a reason and a remediation; to_json renders the
 * kind alone, and hold_from wraps it with the full texts. The table test walks the constructors
 * across length, character and wording limits, where a rejected text is either dropped from the
 * kind or replaced by fixed wording. The later tests render kinds built directly and show that the
 * outer hold keeps the caller's text even when the kind does not. The tests share only constants
 * and a padding helper.
 */
#include "local_harness/proofs/preflight_failure.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace local_harness;

// Gives a string of exactly size bytes by filling with x, so two calls with 300 and 301 differ in
// one final byte and nothing else. A start longer than size would be cut, so keep the starts
// short.
std::string padded(std::string_view start, size_t size) {
  std::string s(start);
  s.resize(size, 'x');
  return s;
}

// These two texts are within the limits and free of control characters, so a case that pairs one
// of them with a bad partner shows that the partner alone caused the rejection.
const std::string kRequired = "Required tool pnpm 9.1.0 is not installed.";
const std::string kInstall = "Install pnpm 9.1.0, then retry.";
// The tail of an expected object, from the message key through the closing brace. The text put
// before it must therefore open the object and end in a comma, as in
// {"kind":"toolchain","tool":"node", followed by this.
const std::string kFixedToolchain =
    R"("message":"Repository toolchain pin does not match an installed tool.",)"
    R"("remediation":"Repair the toolchain pin or install its required version, then retry."})";

// One row of the table: name is printed when the row fails, and json is the whole expected dump of
// failure.hold_kind.
struct KindCase {
  const char* name;
  PreflightFailure failure;
  std::string json;
};

TEST(PreflightHoldKind, EachConstructorAndEdgeCaseAsExactJson) {
  // The limit is 300 bytes for reason and remediation alike, so every text comes in a pair that
  // sits on the limit and one past it. The starts matter as well: new_ copies a reason only when
  // it opens with wording it knows, such as "Required tool " with its blank.
  const std::string r300 = padded("Dependencies are not installed", 300);
  const std::string r301 = padded("Dependencies are not installed", 301);
  const std::string t300 = padded("Required tool node ", 300);
  const std::string t301 = padded("Required tool node ", 301);
  const std::string m300 = padded("Install it", 300);
  const std::string m301 = padded("Install it", 301);
  // The constructors reject text differently. In the new_ rows one bad text drops message and
  // remediation together and leaves the bare kind. In the toolchain rows the tool name stays and
  // both texts are swapped for the fixed pair. A requirement or observed value that is refused
  // loses its key and also forces the fixed pair: 64 ones are kept with "r" and "m", while 65 ones
  // lose both the key and those texts. A missing observed value only omits its key, and an empty
  // requirement is kept as an empty string.
  const KindCase cases[] = {
      {"new: known prefix", PreflightFailure::new_(kRequired, kInstall),
       R"({"kind":"toolchain","message":")" + kRequired + R"(","remediation":")" + kInstall + R"("})"},
      {"new: prefix without its blank", PreflightFailure::new_("Required toolpnpm is missing.", kInstall),
       R"({"kind":"toolchain"})"},
      {"new: disk text", PreflightFailure::new_("Not enough free disk space on /home.", "Free some space."),
       R"({"kind":"toolchain"})"},
      {"new: reason of 300 bytes", PreflightFailure::new_(r300, "Retry."),
       R"({"kind":"toolchain","message":")" + r300 + R"(","remediation":"Retry."})"},
      {"new: reason of 301 bytes", PreflightFailure::new_(r301, "Retry."), R"({"kind":"toolchain"})"},
      {"new: remediation of 300 bytes", PreflightFailure::new_(kRequired, m300),
       R"({"kind":"toolchain","message":")" + kRequired + R"(","remediation":")" + m300 + R"("})"},
      {"new: remediation of 301 bytes", PreflightFailure::new_(kRequired, m301), R"({"kind":"toolchain"})"},
      {"new: a tab", PreflightFailure::new_("Required tool pnpm\tis missing.", kInstall), R"({"kind":"toolchain"})"},
      {"new: a line feed in the remediation", PreflightFailure::new_(kRequired, "Install pnpm.\nThen retry."),
       R"({"kind":"toolchain"})"},
      {"new: a C1 control", PreflightFailure::new_("Required tool pnpm\u0085is missing.", kInstall),
       R"({"kind":"toolchain"})"},
      {"new: DEL", PreflightFailure::new_("Required tool pnpm\x7fis missing.", kInstall), R"({"kind":"toolchain"})"},
      {"new: not UTF-8", PreflightFailure::new_("Required tool pnpm \xff is missing.", kInstall),
       R"({"kind":"toolchain"})"},
      {"new: non-ASCII letters are fine", PreflightFailure::new_("Could not read package.json: café", "Réparer."),
       R"({"kind":"toolchain","message":"Could not read package.json: café","remediation":"Réparer."})"},
      {"env: none missing", PreflightFailure::env({}, "r", "m"), R"({"kind":"env","missing":[]})"},
      {"env: two missing", PreflightFailure::env({"API_KEY", "DB_URL"}, "r", "m"),
       R"({"kind":"env","missing":["API_KEY","DB_URL"]})"},
      {"internal", PreflightFailure::internal("disk_inspect_failed", "r", "m"),
       R"({"kind":"internal","detail":"disk_inspect_failed"})"},
      {"toolchain: safe pieces", PreflightFailure::toolchain("node", ">=18.17.0", "16.20.0", t300, "Install it."),
       R"({"kind":"toolchain","requirement":">=18.17.0","observed":"16.20.0","tool":"node","message":")" + t300 +
           R"(","remediation":"Install it."})"},
      {"toolchain: observed none", PreflightFailure::toolchain("pnpm", "9.1.0", "none", kRequired, kInstall),
       R"({"kind":"toolchain","requirement":"9.1.0","observed":"none","tool":"pnpm","message":")" + kRequired +
           R"(","remediation":")" + kInstall + R"("})"},
      {"toolchain: no observed value", PreflightFailure::toolchain("node", "20", std::nullopt, kRequired, m300),
       R"({"kind":"toolchain","requirement":"20","tool":"node","message":")" + kRequired + R"(","remediation":")" +
           m300 + R"("})"},
      {"toolchain: reason of 301 bytes", PreflightFailure::toolchain("node", "20", std::nullopt, t301, kInstall),
       R"({"kind":"toolchain","requirement":"20","tool":"node",)" + kFixedToolchain},
      {"toolchain: remediation of 301 bytes", PreflightFailure::toolchain("node", "20", std::nullopt, kRequired, m301),
       R"({"kind":"toolchain","requirement":"20","tool":"node",)" + kFixedToolchain},
      {"toolchain: a URL requirement",
       PreflightFailure::toolchain("node", "https://nodejs.example/v20.tgz", std::nullopt, kRequired, kInstall),
       R"({"kind":"toolchain","tool":"node",)" + kFixedToolchain},
      {"toolchain: a slash", PreflightFailure::toolchain("node", "a/b", std::nullopt, kRequired, kInstall),
       R"({"kind":"toolchain","tool":"node",)" + kFixedToolchain},
      {"toolchain: a colon", PreflightFailure::toolchain("node", "lts:iron", std::nullopt, kRequired, kInstall),
       R"({"kind":"toolchain","tool":"node",)" + kFixedToolchain},
      {"toolchain: 64 bytes", PreflightFailure::toolchain("node", std::string(64, '1'), std::nullopt, "r", "m"),
       R"({"kind":"toolchain","requirement":")" + std::string(64, '1') +
           R"(","tool":"node","message":"r","remediation":"m"})"},
      {"toolchain: 65 bytes", PreflightFailure::toolchain("node", std::string(65, '1'), std::nullopt, "r", "m"),
       R"({"kind":"toolchain","tool":"node",)" + kFixedToolchain},
      {"toolchain: empty requirement", PreflightFailure::toolchain("node", "", std::nullopt, "r", "m"),
       R"({"kind":"toolchain","requirement":"","tool":"node","message":"r","remediation":"m"})"},
      {"toolchain: unsafe observed", PreflightFailure::toolchain("node", "20", "v20 (lts/iron)", "r", "m"),
       R"({"kind":"toolchain","requirement":"20","tool":"node",)" + kFixedToolchain},
      {"toolchain: non-ASCII token", PreflightFailure::toolchain("node", "20", "２０", "r", "m"),
       R"({"kind":"toolchain","requirement":"20","tool":"node",)" + kFixedToolchain},
      {"toolchain: ToKeN", PreflightFailure::toolchain("node", "20", std::nullopt, "Your ToKeN expired.", "m"),
       R"({"kind":"toolchain","requirement":"20","tool":"node",)" + kFixedToolchain},
      {"toolchain: PassWord in the remediation",
       PreflightFailure::toolchain("node", "20", std::nullopt, "r", "Enter the PassWord."),
       R"({"kind":"toolchain","requirement":"20","tool":"node",)" + kFixedToolchain},
      {"toolchain: path=", PreflightFailure::toolchain("node", "20", std::nullopt, "PATH=/usr/bin", "m"),
       R"({"kind":"toolchain","requirement":"20","tool":"node",)" + kFixedToolchain},
      {"toolchain: a tab", PreflightFailure::toolchain("node", "20", std::nullopt, "Required\tnode", "m"),
       R"({"kind":"toolchain","requirement":"20","tool":"node",)" + kFixedToolchain},
  };
  // The dumps are compared as text, so the order of keys and the absence of a key count as much as
  // the values. Adding or reordering a field in to_json breaks these rows.
  for (const auto& c : cases) EXPECT_EQ(to_json(c.failure.hold_kind).dump(), c.json) << c.name;
}

TEST(PreflightHoldKind, KindsBuiltByTheirCallers) {
  // These kinds are filled in directly, without a PreflightFailure constructor. The byte counts
  // must come out as plain integers, so 5000000000, which does not fit in 32 bits, has to survive
  // unchanged.
  EXPECT_EQ(to_json(LocalPreflightHoldKind(DiskCapacityHold{1024, 3, 5000000000, "/home"})).dump(),
            R"({"kind":"disk_capacity","available_bytes":1024,"available_percent":3,"required_bytes":5000000000,)"
            R"("volume":"/home"})");
  EXPECT_EQ(to_json(LocalPreflightHoldKind(ResourceBusyHold{"port:3000", "task-1"})).dump(),
            R"({"kind":"resource_busy","resource":"port:3000","owner_task_id":"task-1"})");
}

TEST(PreflightHold, KeepsTheFullTextsWhateverTheKindCopies) {
  // The reason contains both the word token and a tab, and the table above shows that either one
  // is enough for the kind to fall back to the fixed texts.
  auto failure = PreflightFailure::toolchain("node", "20", std::nullopt, "Your token\tis stale.", "Sign in again.");
  EXPECT_EQ(failure.reason, "Your token\tis stale.");
  EXPECT_EQ(failure.remediation, "Sign in again.");
  // The fixed pair sits inside hold_kind, whose closing brace comes from kFixedToolchain, and the
  // caller's own reason and remediation follow outside it. The \t in the raw string is a backslash
  // and a t, the JSON escape for the tab in the reason.
  EXPECT_EQ(to_json(hold_from(failure)).dump(),
            R"({"status":"held","hold_kind":{"kind":"toolchain","requirement":"20","tool":"node",)" + kFixedToolchain +
                R"(,"reason":"Your token\tis stale.","remediation":"Sign in again."})");
}

}  // namespace
