/*
 * Checks how version texts are read and compared, and how a worktree's files say which Node and
 * package manager it needs. One table calls the pure text functions; another writes files into a
 * temp folder and runs one of four readers on it. Differently typed results are flattened into
 * strings, so one table can mix functions, and a failure is compared with its reason, remediation
 * and hold kind together. The last two tests cover pin files that are FIFOs or symbolic links.
 */
#include "local_harness/proofs/toolchain_pins.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace toolchain_pins_test {
namespace {

using namespace local_harness;
namespace fs = std::filesystem;
using testing_support::make_temp_dir;
using testing_support::write_text;

// A failing row prints this value as a number, 0 for PlainSemver up to 5 for YarnrcPath, so
// reordering changes what the messages refer to.
enum class Fn { PlainSemver, Normalized, Matches, Compatible, Same, YarnrcPath };

// The second operand matters only for the three comparisons, where a is the declared version and b
// the observed one. The other functions ignore b. The views may point at string literals because
// those live as long as the program.
struct TextCase {
  Fn fn;
  std::string_view a;
  std::string_view b;
  std::string_view want;
};

std::string run(const TextCase& c) {
  auto yes_no = [](bool b) { return std::string(b ? "true" : "false"); };
  // An absent result becomes the word "none", so no row may expect that word as a real value.
  auto or_none = [](const std::optional<std::string>& s) { return s ? *s : std::string("none"); };
  switch (c.fn) {
    case Fn::PlainSemver: return yes_no(plain_semver(c.a));
    case Fn::Normalized: return or_none(normalized_version_text(c.a));
    case Fn::Matches: return yes_no(node_version_matches(c.a, c.b));
    case Fn::Compatible: return yes_no(node_version_compatible(c.a, c.b));
    case Fn::Same: return yes_no(same_version(c.a, c.b));
    case Fn::YarnrcPath: return or_none(yarnrc_yarn_path(c.a));
  }
  // Reached only with a value outside the enum, and it gives the function a result on that path
  // too.
  return "?";
}

// Plain semver wants exactly three numeric parts and allows neither a "v" nor spaces. A wholly
// empty suffix as in "1.2.3-" passes, but an empty piece between dots as in "rc..1" does not.
// Normalising is looser: it drops one leading "v", takes the first word and rewrites numbers, so
// "09.1.0" becomes "9.1.0". A part of twenty nines exceeds the 64-bit maximum 18446744073709551615
// and gives no version.
TEST(VersionTexts, GrammarExamplesAndEdgeCases) {
  // Matching treats "18" as 18.0.0 exactly, while compatibility lets it cover 18.5.2. There
  // "18.17" accepts 18.20.1 but neither 18.16.9 nor 19.0.0, and it takes no operators at all. For
  // ">=18 <21" matching weighs the lower bound alone, so 22.1.0 is a match. Sameness fills missing
  // parts with zero and ignores a suffix. The yarnPath key must start in the first column, and
  // empty values are passed over until a later line has one.
  const TextCase cases[] = {
      {Fn::PlainSemver, "1.2.3", "", "true"},
      {Fn::PlainSemver, "01.2.3", "", "true"},
      {Fn::PlainSemver, "1.2.3-rc.1+build.5", "", "true"},
      {Fn::PlainSemver, "4.1.0+sha224.3f9a2b7c0d", "", "true"},
      {Fn::PlainSemver, "1.2.3-", "", "true"},
      {Fn::PlainSemver, "1.2.3+", "", "true"},
      {Fn::PlainSemver, "1.2.3-a-b.0", "", "true"},
      {Fn::PlainSemver, "1.2", "", "false"},
      {Fn::PlainSemver, "1.2.3.4", "", "false"},
      {Fn::PlainSemver, "v1.2.3", "", "false"},
      {Fn::PlainSemver, "1.2.x", "", "false"},
      {Fn::PlainSemver, " 1.2.3", "", "false"},
      {Fn::PlainSemver, "1.2.3 ", "", "false"},
      {Fn::PlainSemver, "1.2.3-rc..1", "", "false"},
      {Fn::PlainSemver, "1.2.3+a..b", "", "false"},
      {Fn::PlainSemver, "1..3", "", "false"},
      {Fn::PlainSemver, "1.2.3-rc_1", "", "false"},
      {Fn::PlainSemver, "", "", "false"},
      {Fn::Normalized, "v20.11.1\n", "", "20.11.1"},
      {Fn::Normalized, "09.1.0", "", "9.1.0"},
      {Fn::Normalized, "1.22.19-rc.1 and more words", "", "1.22.19-rc.1"},
      {Fn::Normalized, "4.1.0+git.20240101.hash", "", "4.1.0+git.20240101.hash"},
      {Fn::Normalized, "Yarn 4.1.0", "", "none"},
      {Fn::Normalized, "vv1.2.3", "", "none"},
      {Fn::Normalized, "v18", "", "none"},
      {Fn::Normalized, "99999999999999999999.0.0", "", "none"},
      {Fn::Normalized, " \n", "", "none"},
      {Fn::Matches, "v18.17.0", "18.17.0", "true"},
      {Fn::Matches, ">=18 <21", "22.1.0", "true"},
      {Fn::Matches, ">=18.17.0", "18.16.9", "false"},
      {Fn::Matches, " >= 18 ", "18.0.0", "true"},
      {Fn::Matches, "^18.0.0", "18.0.0", "false"},
      {Fn::Matches, "18", "18.0.0", "true"},
      {Fn::Matches, "18", "18.1.0", "false"},
      {Fn::Matches, "lts/iron", "20.0.0", "false"},
      {Fn::Matches, "20", "node", "false"},
      {Fn::Compatible, "18", "18.5.2", "true"},
      {Fn::Compatible, "18.17", "18.17.0", "true"},
      {Fn::Compatible, "18.17", "18.20.1", "true"},
      {Fn::Compatible, "18.17", "18.16.9", "false"},
      {Fn::Compatible, "18.17", "19.0.0", "false"},
      {Fn::Compatible, ">=18", "18.0.0", "false"},
      {Fn::Compatible, "lts/iron", "20.0.0", "false"},
      {Fn::Compatible, "^20", "20.1.0", "false"},
      {Fn::Compatible, "20.x", "20.1.0", "false"},
      {Fn::Same, "v20.11.1", "20.11.1", "true"},
      {Fn::Same, "18", "18.0.0-rc.1", "true"},
      {Fn::Same, "18", "18.0.1", "false"},
      {Fn::Same, "18", "x", "false"},
      {Fn::YarnrcPath, "yarnPath: .yarn/releases/yarn-4.1.0.cjs # pinned\n", "", ".yarn/releases/yarn-4.1.0.cjs"},
      {Fn::YarnrcPath, "\"yarnPath\": \"tools/yarn-3.6.4.js\"\n", "", "tools/yarn-3.6.4.js"},
      {Fn::YarnrcPath, "'yarnPath' : 'a b.cjs' trailing", "", "a b.cjs"},
      {Fn::YarnrcPath, "yarnPath: \"unterminated", "", "unterminated"},
      {Fn::YarnrcPath, "yarnPath:x#y", "", "x"},
      {Fn::YarnrcPath, "nodeLinker: pnp\r\nyarnPath: a.cjs\r\n", "", "a.cjs"},
      {Fn::YarnrcPath, "yarnPath:\nyarnPath: \"\"\nyarnPath: b.cjs", "", "b.cjs"},
      {Fn::YarnrcPath, "  yarnPath: a.cjs", "", "none"},
      {Fn::YarnrcPath, "\tyarnPath: a.cjs", "", "none"},
      {Fn::YarnrcPath, "# yarnPath: a.cjs", "", "none"},
      {Fn::YarnrcPath, "yarnPathX: a.cjs", "", "none"},
      {Fn::YarnrcPath, "YarnPath: a.cjs", "", "none"},
      {Fn::YarnrcPath, "", "", "none"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(c), c.want) << "function " << static_cast<int>(c.fn) << " of \"" << c.a << "\", \"" << c.b << "\"";
}

// --- Readers of a worktree -----------------------------------------------------

enum class Reader { Node, Pin, Manager, Yarn };

// An empty file list means a bare worktree. Folders can stand in for files because a folder at a
// pin file's name is a case of its own.
struct PinCase {
  const char* name;
  Reader reader;
  std::vector<std::pair<std::string, std::string>> files;  // "<dir>" makes a folder
  // May contain the marker "PARSE", which the test replaces with the JSON parser's message before
  // comparing.
  std::string want;
};

// Joins all three parts of a failure, so a change in the hold kind alone still fails a row.
std::string shown(const PreflightFailure& f) {
  return "failure: " + f.reason + " | " + f.remediation + " | " + to_json(f.hold_kind).dump();
}

// Keeps three outcomes apart: a failure, a successful read that found nothing ("none"), and a
// value. The caller passes the formatting because T is a plain string for some readers and a
// struct for others.
template <class T, class Show>
std::string shown(const PreflightResult<std::optional<T>>& r, Show show) {
  if (!r) return shown(r.error());
  return *r ? show(**r) : std::string("none");
}

// Each branch brings its own formatting, so the table needs to name only the reader.
std::string run(Reader reader, const fs::path& dir) {
  auto text = [](const std::string& s) { return s; };
  switch (reader) {
    case Reader::Node: return shown(node_requirement(dir), text);
    case Reader::Pin:
      return shown(package_manager_requirement(dir), [](const PackageManagerPin& p) { return p.name + " " + p.version; });
    case Reader::Manager:
      // The version is optional here because a manager recognised by its lockfile has a name only:
      // "bun" from bun.lockb, but "pnpm 9.1.0" from a pin.
      return shown(repository_package_manager(dir),
                   [](const RepositoryPackageManager& p) { return p.name + (p.version ? " " + *p.version : ""); });
    case Reader::Yarn: return shown(yarn_release_pin(dir), text);
  }
  return "?";
}

// Expected when packageManager has no "@" or nothing on one side of it, as in "npm", "npm@" and
// "@1.2.3". The sentences appear twice because the hold kind carries its own copy of them.
const std::string kInvalidDeclaration =
    R"(failure: package.json has an invalid packageManager declaration. | Pin packageManager as name@version, then retry. | )"
    R"({"kind":"toolchain","requirement":"name@version","tool":"packageManager",)"
    R"("message":"package.json has an invalid packageManager declaration.",)"
    R"("remediation":"Pin packageManager as name@version, then retry."})";
const std::string kUnknownManager =
    R"(failure: package.json names a package manager Desktop does not run. | )"
    R"(Pin packageManager as npm, pnpm, yarn or bun with a version, then retry. | )"
    R"({"kind":"toolchain","requirement":"known-manager","tool":"packageManager",)"
    R"("message":"package.json names a package manager Desktop does not run.",)"
    R"("remediation":"Pin packageManager as npm, pnpm, yarn or bun with a version, then retry."})";
// Ends with the separator so that the hold kind's JSON can be appended directly.
const std::string kNotSemverTexts =
    "failure: package.json has a packageManager version that is not plain semver. | Pin packageManager as "
    "name@<major.minor.patch>; tags, URLs and hash-only versions cannot be probed before admission. | ";
// For versions that the hold kind repeats under "observed", such as "stable" or "4". The text goes
// in without JSON escaping, so it must hold no quotes or backslashes. The URL row writes out its
// own JSON instead, since there the "observed" key is absent and the message is a general one.
std::string not_semver(std::string_view observed) {
  return kNotSemverTexts + R"({"kind":"toolchain","requirement":"name@semver","observed":")" + std::string(observed) +
         R"(","tool":"packageManager","message":"package.json has a packageManager version that is not plain semver.",)"
         R"("remediation":"Pin packageManager as name@<major.minor.patch>; tags, URLs and hash-only versions cannot )"
         R"(be probed before admission."})";
}
// Expected when yarnPath has a value but its file name yields no version: no number, an ending
// such as .exe, or a number too large for 64 bits.
const std::string kNotReleaseFile =
    "failure: The repository's pinned Yarn release is not a versioned release file. | Point yarnPath at a "
    ".yarn/releases/yarn-<version>.cjs release or remove the pin, then retry. | "
    R"({"kind":"toolchain","requirement":"yarn-<version>.cjs","tool":"yarn",)"
    R"("message":"The repository's pinned Yarn release is not a versioned release file.",)"
    R"("remediation":"Point yarnPath at a .yarn/releases/yarn-<version>.cjs release or remove the pin, then retry."})";
// Expected when the key is present but gives no usable value, being indented or empty. A key that
// appears only in a comment counts as no pin and gives "none".
const std::string kUnreadableYarnPath =
    "failure: Could not read the repository's .yarnrc.yml yarnPath pin. | Pin yarnPath as `yarnPath: "
    ".yarn/releases/yarn-<version>.cjs` or remove it, then retry. | "
    R"({"kind":"toolchain","requirement":"yarn-<version>.cjs","tool":"yarn",)"
    R"("message":"Could not read the repository's .yarnrc.yml yarnPath pin.",)"
    R"("remediation":"Pin yarnPath as `yarnPath: .yarn/releases/yarn-<version>.cjs` or remove it, then retry."})";
// Shared by the remediation text and its copy inside the hold kind, so both stay the same.
const std::string kPackageJsonRepair = "Repair package.json, then retry the local session.";

// The Node reader tries .node-version, .nvmrc and then engines.node, and stops at the first with
// content; that is why a broken package.json does no harm beside .node-version "22". Text from the
// pin files is trimmed, whereas the engines range keeps its leading space. Files that are not
// valid UTF-8 are failures and do not count as absent.
TEST(ToolchainPins, ReadersOfTheWorktree) {
  // A packageManager pin outranks a lockfile, and a value that is not a string is passed over in
  // favour of the lockfile. Among lockfiles pnpm comes before yarn and npm before bun. When a JSON
  // key is repeated the last one counts. For Yarn only the final path component is read, with
  // slashes and backslashes both as separators and trailing ones ignored, so
  // "C:\y\yarn-1.22.19.js\/" gives 1.22.19.
  const PinCase cases[] = {
      {"blank .node-version, then .nvmrc", Reader::Node, {{".node-version", " \n\t"}, {".nvmrc", "20\n"}}, "20"},
      {".node-version folder passed over", Reader::Node, {{".node-version", "<dir>"}, {".nvmrc", " v18.17.0 \n"}},
       "v18.17.0"},
      {".node-version wins", Reader::Node, {{".node-version", "22"}, {".nvmrc", "20"}, {"package.json", "{"}}, "22"},
      {"engines range as written", Reader::Node, {{"package.json", R"({"engines":{"node":" >=18 <21"}})"}},
       " >=18 <21"},
      {"engines number", Reader::Node, {{"package.json", R"({"engines":{"node":18}})"}}, "none"},
      {"engines not an object", Reader::Node, {{"package.json", R"({"engines":"node 18"})"}}, "none"},
      {"repeated keys: the last counts", Reader::Node,
       {{"package.json", R"({"engines":{"node":"16"},"engines":{"node":"18","node":"20"}})"}}, "20"},
      {"nothing", Reader::Node, {}, "none"},
      {"package.json an array", Reader::Node, {{"package.json", "[1]"}}, "none"},
      {".nvmrc not UTF-8", Reader::Node, {{".nvmrc", "20\xff"}},
       R"(failure: Could not read the repository's .nvmrc: stream did not contain valid UTF-8 | )"
       R"(Repair .nvmrc, then retry the local session. | {"kind":"toolchain"})"},
      {"package.json not UTF-8", Reader::Node, {{"package.json", "{\"a\":\"\xc3\"}"}},
       "failure: Could not read package.json: stream did not contain valid UTF-8 | " + kPackageJsonRepair +
           R"( | {"kind":"toolchain","message":"Could not read package.json: stream did not contain valid UTF-8",)"
           R"("remediation":")" + kPackageJsonRepair + R"("})"},
      {"package.json not JSON", Reader::Pin, {{"package.json", "{\"a\":"}},
       "failure: Could not parse package.json: PARSE | " + kPackageJsonRepair +
           R"( | {"kind":"toolchain","message":"Could not parse package.json: PARSE","remediation":")" +
           kPackageJsonRepair + R"("})"},
      {"pin over the lockfile", Reader::Manager, {{"package.json", R"({"packageManager":"pnpm@9.1.0"})"}, {"yarn.lock", ""}},
       "pnpm 9.1.0"},
      {"hash build stored whole", Reader::Pin,
       {{"package.json", R"({"packageManager":"yarn@4.1.0+sha224.953c8233f7a92884eee2de69a1b92d1f2ec1655e66d08071ba9a02fa"})"}},
       "yarn 4.1.0+sha224.953c8233f7a92884eee2de69a1b92d1f2ec1655e66d08071ba9a02fa"},
      {"last packageManager counts", Reader::Pin,
       {{"package.json", R"({"packageManager":"yarn@stable","packageManager":"npm@10.2.4"})"}}, "npm 10.2.4"},
      {"tag", Reader::Pin, {{"package.json", R"({"packageManager":"yarn@stable"})"}}, not_semver("stable")},
      {"major only", Reader::Pin, {{"package.json", R"({"packageManager":"yarn@4"})"}}, not_semver("4")},
      {"URL version", Reader::Pin, {{"package.json", R"({"packageManager":"pnpm@https://example.com/pnpm.tgz"})"}},
       R"(failure: package.json has a packageManager version that is not plain semver. | Pin packageManager as )"
       R"(name@<major.minor.patch>; tags, URLs and hash-only versions cannot be probed before admission. | )"
       R"({"kind":"toolchain","requirement":"name@semver","tool":"packageManager",)"
       R"("message":"Repository toolchain pin does not match an installed tool.",)"
       R"("remediation":"Repair the toolchain pin or install its required version, then retry."})"},
      {"scoped name", Reader::Pin, {{"package.json", R"({"packageManager":"@scope/tool@1.0.0"})"}}, kUnknownManager},
      {"names are case-sensitive", Reader::Manager, {{"package.json", R"({"packageManager":"Yarn@4.1.0"})"}},
       kUnknownManager},
      {"empty version", Reader::Pin, {{"package.json", R"({"packageManager":"npm@"})"}}, kInvalidDeclaration},
      {"empty name", Reader::Pin, {{"package.json", R"({"packageManager":"@1.2.3"})"}}, kInvalidDeclaration},
      {"no @", Reader::Manager, {{"package.json", R"({"packageManager":"npm"})"}}, kInvalidDeclaration},
      {"packageManager not a string", Reader::Manager, {{"package.json", R"({"packageManager":9})"}, {"bun.lockb", ""}},
       "bun"},
      {"no package.json, no lockfile", Reader::Manager, {}, "none"},
      {"bun.lock", Reader::Manager, {{"bun.lock", ""}}, "bun"},
      {"bun.lockb", Reader::Manager, {{"bun.lockb", ""}}, "bun"},
      {"package-lock.json", Reader::Manager, {{"package-lock.json", "{}"}, {"bun.lock", ""}}, "npm"},
      {"lockfile order", Reader::Manager, {{"yarn.lock", ""}, {"pnpm-lock.yaml", ""}}, "pnpm"},
      {"lockfile folder passed over", Reader::Manager, {{"pnpm-lock.yaml", "<dir>"}, {"yarn.lock", ""}}, "yarn"},
      {"release file and a comment", Reader::Yarn, {{".yarnrc.yml", "yarnPath: .yarn/releases/yarn-4.1.0.cjs # pin\n"}},
       "4.1.0"},
      {"quoted key and value", Reader::Yarn, {{".yarnrc.yml", "\"yarnPath\": \"tools/yarn-3.6.4.js\""}}, "3.6.4"},
      {"normalised, suffix kept", Reader::Yarn, {{".yarnrc.yml", "yarnPath: yarn-04.0.0-rc.1.mjs"}}, "4.0.0-rc.1"},
      {"trailing slashes and backslashes", Reader::Yarn, {{".yarnrc.yml", "yarnPath: C:\\y\\yarn-1.22.19.js\\/"}},
       "1.22.19"},
      {"release name without a version", Reader::Yarn, {{".yarnrc.yml", "yarnPath: .yarn/releases/yarn-berry.cjs"}},
       kNotReleaseFile},
      {"not a release name", Reader::Yarn, {{".yarnrc.yml", "yarnPath: .yarn/releases/yarn-4.1.0.exe"}},
       kNotReleaseFile},
      {"version beyond 64 bits", Reader::Yarn, {{".yarnrc.yml", "yarnPath: yarn-99999999999999999999.0.0.cjs"}},
       kNotReleaseFile},
      {"indented key", Reader::Yarn, {{".yarnrc.yml", "nodeLinker: pnp\n  yarnPath: yarn-4.1.0.cjs\n"}},
       kUnreadableYarnPath},
      {"empty value", Reader::Yarn, {{".yarnrc.yml", "yarnPath: \"\"\n"}}, kUnreadableYarnPath},
      {"comment only", Reader::Yarn, {{".yarnrc.yml", "# yarnPath: .yarn/releases/yarn-4.1.0.cjs\n"}}, "none"},
      {"no .yarnrc.yml", Reader::Yarn, {}, "none"},
      {".yarnrc.yml folder", Reader::Yarn, {{".yarnrc.yml", "<dir>"}}, "none"},
      {".yarnrc.yml not UTF-8", Reader::Yarn, {{".yarnrc.yml", "yarnPath: \xfe"}},
       "failure: Could not read .yarnrc.yml: stream did not contain valid UTF-8 | Repair .yarnrc.yml or remove the "
       R"(Yarn release pin, then retry. | {"kind":"toolchain"})"},
  };
  for (const auto& c : cases) {
    // A new folder for each row matters because the readers also react to files that a row does
    // not mention, such as a leftover lockfile.
    fs::path dir = make_temp_dir("pins");
    for (const auto& [name, content] : c.files) {
      // The whole content must equal the marker for a folder to be made; any other content is
      // written as it stands, including bytes that are not UTF-8.
      if (content == "<dir>")
        fs::create_directories(dir / name);
      else
        write_text(dir / name, content);
    }
    // The table is const, so the marker is replaced in a copy.
    std::string want = c.want;
    // The marker stands twice in a wanted text, once in the reason and once in the hold kind, so
    // the loop runs until none is left. Each search starts from the beginning, so the parser's
    // message must not contain the marker itself. It also goes into the JSON part unescaped.
    if (auto at = want.find("PARSE"); at != std::string::npos) {
      // The parser's own words, as the system's JSON reader gives them.
      std::string error = json::parse("{\"a\":").error();
      while ((at = want.find("PARSE")) != std::string::npos) want.replace(at, 5, error);
    }
    EXPECT_EQ(run(c.reader, dir), want) << c.name;
  }
}

// Opening a FIFO for reading normally waits for a writer, so a reader that simply opened the path
// could hang. Each of the three names is tried in turn, and all three readers run beside it.
TEST(ToolchainPins, AFifoCountsAsAbsentAndNeverBlocks) {
  for (const std::string name : {".node-version", "package.json", ".yarnrc.yml"}) {
    fs::path dir = make_temp_dir("fifo");
    // Gives the Node reader something to find after it has passed over the FIFO at .node-version.
    // With the other two names it is found in any case, so "20" is expected every time.
    write_text(dir / ".nvmrc", "20");
    std::string node, yarn, manager;
    // The lambda fills the strings by reference, so they mean something only once it has finished.
    // The assertion therefore has to come before the comparisons below.
    ASSERT_TRUE(testing_support::finishes_beside_fifo(dir / name, [&] {
      node = run(Reader::Node, dir);
      manager = run(Reader::Manager, dir);
      yarn = run(Reader::Yarn, dir);
    })) << name;
    EXPECT_EQ(node, "20") << name;
    // The folder has no lockfile, so once the FIFO is passed over nothing is left that could name
    // a manager.
    EXPECT_EQ(manager, "none") << name;
    EXPECT_EQ(yarn, "none") << name;
  }
}

// Passing over folders and FIFOs must not turn into refusing links: what counts is the kind of
// file the link leads to.
TEST(ToolchainPins, PinFilesMayBeLinks) {
  fs::path dir = make_temp_dir("links");
  write_text(dir / "shared-nvmrc", "18.19.0\n");
  // A relative link target is resolved from the link's own folder, so the bare file name works
  // whatever the test's working directory is.
  fs::create_symlink("shared-nvmrc", dir / ".nvmrc");
  EXPECT_EQ(run(Reader::Node, dir), "18.19.0");
}

}  // namespace
}  // namespace toolchain_pins_test
