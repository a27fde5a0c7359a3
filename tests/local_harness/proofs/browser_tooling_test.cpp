// Browser tooling probe, helper installation and screenshot collection on
// real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/text.hpp"
#include "local_harness/proofs/browser_tooling.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/runtime/local_task.hpp"
#include "support/task_record.hpp"
#include "support/test_support.hpp"
#include "toolchain/prefixes.hpp"

namespace {

using namespace local_harness;
namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::write_text;

// Turns a result into one string, so that a single comparison covers which files were collected
// and in what order. An empty list gives an empty string, and an error is marked as such.
std::string summary(const Result<std::vector<FrontendScreenshotFile>>& r) {
  if (!r) return "error: " + r.error();
  std::string out;
  for (const auto& f : *r) {
    if (!out.empty()) out += " ";
    out += f.filename;
  }
  return out;
}

// A fresh worktree with an empty screenshots folder. dir is built from worktree, so the two must
// stay declared in this order.
struct Shots {
  fs::path worktree = testing_support::make_temp_dir("wt");
  fs::path dir = worktree / ".tessivar" / "screenshots";
  Shots() { fs::create_directories(dir); }
  void image(const std::string& name, std::string bytes = "PNGDATA") { write_text(dir / name, bytes); }
  // The caption belongs to the image's name without its extension: "a.png" goes with
  // "a.caption.txt".
  void caption(const std::string& stem, std::string text = "A caption") {
    write_text(dir / (stem + ".caption.txt"), text);
  }
  void captioned(const std::string& name, const std::string& stem) {
    image(name);
    caption(stem);
  }
  Result<std::vector<FrontendScreenshotFile>> collect() const {
    return collect_frontend_screenshots(worktree.string());
  }
};

TEST(BrowserTooling, ProbeChannels) {
  // Builds a lookup that finds just the chosen tools. The inner lambda copies the flags because it
  // is used after this call has returned.
  auto locate = [](bool node, bool npx) {
    return [node, npx](std::string_view name) -> std::optional<std::string> {
      if ((name == "node" && node) || (name == "npx" && npx)) return "/usr/bin/" + std::string(name);
      return std::nullopt;
    };
  };
  // The native browser does not depend on the tools: the channel stays "native" although npx is
  // missing.
  EXPECT_EQ(
      to_json(probe_browser_tooling_with(LocalHarnessKind::Cursor, locate(true, false))).dump(),
      R"({"harness":"cursor","native_browser":true,"playwright_cli":false,"node":true,"npx":false,"channel":"native","detail":"Cursor built-in browser is preferred for visual self-review."})");
  EXPECT_EQ(
      to_json(probe_browser_tooling_with(LocalHarnessKind::Codex, locate(true, true))).dump(),
      R"({"harness":"codex","native_browser":false,"playwright_cli":true,"node":true,"npx":true,"channel":"playwright-cli","detail":"Playwright CLI is available via npx + node."})");
  // npx without node is not enough, since the Playwright channel needs both.
  EXPECT_EQ(
      to_json(probe_browser_tooling_with(LocalHarnessKind::Claude, locate(false, true))).dump(),
      R"({"harness":"claude","native_browser":false,"playwright_cli":false,"node":false,"npx":true,"channel":"none","detail":"No harness-native browser or Playwright CLI (npx + node) on PATH."})");
  EXPECT_TRUE(probe_browser_tooling_with(LocalHarnessKind::Cursor, locate(true, true)).playwright_cli);
}

TEST(BrowserTooling, ProbeFindsFakeNodeAndNpxOnPath) {
  auto bin = testing_support::make_temp_dir("bin");
  for (const char* name : {"node", "npx"}) {
    write_text(bin / name, "#!/bin/sh\nexit 0\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  // The value is copied before setenv, which may invalidate the pointer that getenv returned.
  std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", bin.c_str(), 1);
  // Tools are also looked up in the toolchain prefixes. An empty list rules those out, so a node
  // installed on the machine cannot turn up; nullopt below ends the override.
  toolchain::set_toolchain_prefixes(std::vector<fs::path>{});  // only the fake folder is searched
  auto both = probe_browser_tooling(LocalHarnessKind::Grok);
  fs::remove(bin / "npx");
  auto node_only = probe_browser_tooling(LocalHarnessKind::Grok);
  auto cursor = probe_browser_tooling(LocalHarnessKind::Cursor);
  ::setenv("PATH", old_path.c_str(), 1);
  // The results are compared after PATH and the prefixes are back, so a failed check leaves
  // neither changed for later tests.
  toolchain::set_toolchain_prefixes(std::nullopt);
  EXPECT_EQ(both.channel, "playwright-cli");
  EXPECT_TRUE(both.node && both.npx);
  EXPECT_EQ(node_only.channel, "none");
  EXPECT_FALSE(node_only.npx);
  EXPECT_EQ(cursor.channel, "native");
  EXPECT_FALSE(cursor.playwright_cli);
}

TEST(BrowserTooling, CollectPathsAndFolders) {
  EXPECT_EQ(summary(collect_frontend_screenshots("wt/relative")), "error: worktree path must be absolute");
  EXPECT_EQ(summary(collect_frontend_screenshots("   ")), "error: worktree path must be absolute");
  Shots s;
  s.captioned("a.png", "a");
  // Blanks around the path are trimmed before it is used.
  EXPECT_EQ(summary(collect_frontend_screenshots("  " + s.worktree.string() + "\t")), "a.png");
  // A missing folder gives an empty list rather than an error.
  EXPECT_EQ(summary(collect_frontend_screenshots((s.worktree / "missing").string())), "");

  // ".tessivar" or "screenshots" that is a file or a link counts as missing.
  Shots file_case;
  fs::remove_all(file_case.dir);
  write_text(file_case.dir, "x");
  EXPECT_EQ(summary(file_case.collect()), "");
  Shots linked;
  fs::remove_all(linked.worktree / ".tessivar");
  // The link leads to a folder that does hold a captioned image, so the empty result shows that it
  // was not followed. The same goes for the linked screenshots folder below.
  fs::create_directory_symlink(s.worktree / ".tessivar", linked.worktree / ".tessivar");
  EXPECT_EQ(summary(linked.collect()), "");
  Shots linked_shots;
  fs::remove_all(linked_shots.dir);
  fs::create_directory_symlink(s.dir, linked_shots.dir);
  EXPECT_EQ(summary(linked_shots.collect()), "");
  // The given worktree path itself may be a link.
  auto alias = testing_support::make_temp_dir("alias") / "wt";
  fs::create_directory_symlink(s.worktree, alias);
  EXPECT_EQ(summary(collect_frontend_screenshots(alias.string())), "a.png");
}

TEST(BrowserTooling, WhichFilesQualify) {
  Shots s;
  // Ten images are made in reverse order and the first eight by name come back, so the cap applies
  // to the sorted names and not to the order of creation.
  for (int i = 9; i >= 0; --i) s.captioned("shot-" + std::to_string(i) + ".png", "shot-" + std::to_string(i));
  EXPECT_EQ(summary(s.collect()),
            "shot-0.png shot-1.png shot-2.png shot-3.png shot-4.png shot-5.png shot-6.png shot-7.png");

  Shots t;
  t.image("home.png");  // no caption
  // The extension may be in capitals. Its stem differs from that of home.png in case alone, and
  // that image has no caption of its own.
  t.captioned("Home.PNG", "Home");
  t.image("Other.JPG");
  t.caption("other");  // the caption must match the stem's case
  t.captioned("photo.jpeg", "photo");
  t.captioned("anim.gif", "anim");
  t.captioned("pic.webp", "pic");
  t.captioned("notes.txt", "notes");
  t.captioned("with blank.png", "with blank");
  t.captioned("caf\xc3\xa9.png", "caf\xc3\xa9");
  // The image name has 175 + 4 = 179 characters and the caption name 175 + 12 = 187.
  std::string long_stem(175, 'l');  // the image name fits, its caption name does not
  t.captioned(long_stem + ".png", long_stem);
  t.image("empty.png", "");
  t.caption("empty");
  t.image("blank.png");
  // A caption of nothing but blanks counts as none, and the empty image above is dropped although
  // it has a caption.
  t.caption("blank", " \n\t\r\n");
  auto coll = t.collect();
  // Names sort by byte value, which puts the capital H before the small letters.
  EXPECT_EQ(summary(coll), "Home.PNG anim.gif photo.jpeg pic.webp");
  ASSERT_TRUE(coll);
  EXPECT_EQ((*coll)[0].mime, "image/png");
  EXPECT_EQ((*coll)[1].mime, "image/gif");
  EXPECT_EQ((*coll)[2].mime, "image/jpeg");
  EXPECT_EQ((*coll)[3].mime, "image/webp");
}

TEST(BrowserTooling, SizesLinksAndUnreadableNeighbours) {
  Shots s;
  auto outside = testing_support::make_temp_dir("outside");
  write_text(outside / "secret.txt", "Outside caption\n");
  write_text(outside / "secret.json", R"({"outside":true})");
  write_text(outside / "real.png", "PNG");
  // The limit itself is still accepted; the next image is one byte larger and is dropped.
  s.image("a-limit.png", std::string(kMaxScreenshotBytes, 'x'));
  s.caption("a-limit");
  s.image("b-over.png", std::string(kMaxScreenshotBytes + 1, 'x'));
  s.caption("b-over");
  fs::create_symlink(outside / "real.png", s.dir / "c-link.png");
  s.caption("c-link");
  // A caption that is a link costs the image its place, because a caption is required. Elements
  // are optional, so for the next image a linked elements file is ignored and the image stays.
  s.image("d-linked-caption.png");
  fs::create_symlink(outside / "secret.txt", s.dir / "d-linked-caption.caption.txt");
  s.captioned("e-linked-elements.png", "e-linked-elements");
  fs::create_symlink(outside / "secret.json", s.dir / "e-linked-elements.elements.json");
  s.image("f-fifo.png");
  // Opening a fifo for reading normally waits for a writer, and there is none here, so a plain
  // open would hang the test.
  ASSERT_EQ(::mkfifo((s.dir / "f-fifo.caption.txt").c_str(), 0600), 0);  // never blocks
  auto coll = s.collect();
  EXPECT_EQ(summary(coll), "a-limit.png e-linked-elements.png");
  ASSERT_TRUE(coll);
  // Base64 turns every three bytes, or part of three, into four characters: 7 bytes give (7 + 2) /
  // 3 * 4 = 12.
  EXPECT_EQ((*coll)[0].content_base64.size(), (kMaxScreenshotBytes + 2) / 3 * 4);
  EXPECT_FALSE((*coll)[1].elements_json);
}

TEST(BrowserTooling, CaptionsElementsViewportsAndJson) {
  Shots s;
  s.image("1280-home.png", "\x89PNG\r\n");
  // The caption is the first line that is not blank, trimmed: the two blank lines, the padding and
  // the second line all go, which leaves "Landing page".
  s.caption("1280-home", "\n  \n   Landing page  \r\nsecond line\n");
  s.captioned("mobile-375.png", "mobile-375");
  s.captioned("375.png", "375");
  s.captioned("12345-x.png", "12345-x");
  s.image("long.png");
  std::string long_caption;
  // The character takes two bytes, so 210 of them make 420 bytes. The cut after 200 characters
  // leaves the 400 bytes expected below.
  for (int i = 0; i < 210; ++i) long_caption += "\xc3\xa9";
  s.caption("long", long_caption);
  write_text(s.dir / "1280-home.elements.json", "  [{\"selector\":\"#a\"}]\n");
  // An elements file with nothing but blanks is treated as absent.
  write_text(s.dir / "375.elements.json", " \n ");
  s.captioned("el-fit.png", "el-fit");
  // Two brackets and 199998 digits make exactly 200000 bytes. The file is four bytes longer
  // because of the blanks around them, so the limit must apply to the trimmed text. The next file
  // has 200001 bytes without any blanks and loses its elements, though not its place in the list.
  std::string fit = "[" + std::string(199998, '1') + "]";
  write_text(s.dir / "el-fit.elements.json", "\n " + fit + " \n");
  s.captioned("el-over.png", "el-over");
  write_text(s.dir / "el-over.elements.json", "[" + std::string(199999, '1') + "]");
  auto coll = s.collect();
  ASSERT_TRUE(coll) << coll.error();
  // The checks below use positions in this order. "12345-x" comes before "1280-home" because the
  // names are compared as text, and '3' is less than '8'.
  ASSERT_EQ(summary(coll), "12345-x.png 1280-home.png 375.png el-fit.png el-over.png long.png mobile-375.png");
  const auto& v = *coll;
  // The viewport comes from digits at the start of the name: "1280-home" gives 1280 and "375"
  // gives 375. Five digits in "12345-x" are too many, and in "mobile-375" the digits do not lead.
  EXPECT_EQ(v[0].viewport, std::nullopt);
  EXPECT_EQ(v[1].viewport, "1280");
  EXPECT_EQ(v[2].viewport, "375");
  EXPECT_EQ(v[6].viewport, std::nullopt);
  EXPECT_EQ(v[1].caption, "Landing page");
  EXPECT_EQ(v[5].caption, long_caption.substr(0, 400));  // 200 characters, not bytes
  EXPECT_EQ(v[1].elements_json, "[{\"selector\":\"#a\"}]");
  EXPECT_EQ(v[2].elements_json, std::nullopt);
  EXPECT_EQ(v[3].elements_json, fit);
  EXPECT_EQ(v[4].elements_json, std::nullopt);
  EXPECT_EQ(to_json(v[1]).dump(),
            R"({"filename":"1280-home.png","caption":"Landing page","mime":"image/png","content_base64":")" +
                text::base64_encode("\x89PNG\r\n") +
                R"(","viewport":"1280","elements_json":"[{\"selector\":\"#a\"}]"})");
  // The two missing values are written differently: elements_json is left out of the object, while
  // viewport stays as null.
  EXPECT_EQ(to_json(v[0]).dump().find("elements_json"), std::string::npos);
  EXPECT_NE(to_json(v[0]).dump().find(R"("viewport":null)"), std::string::npos);
}

// Gives each test a state with one saved task, "t1", that points to an existing temporary
// worktree. install() fills in that task, so a test names another one just to see the lookup fail.
class BrowserHelperInstall : public testing::Test {
 protected:
  LocalHarnessState state;
  fs::path worktree = testing_support::make_temp_dir("task-wt");
  void SetUp() override {
    PersistedTask t = testing_support::task_record("t1", "/r", worktree, "b", "abc");
    t.port = 4242;
    testing_support::insert_saved_task(state, std::move(t));
  }
  Status install(const std::string& helper, std::optional<std::string> companion = std::nullopt,
                 const std::string& task = "t1") {
    return install_frontend_browser_helper(state, task, helper, companion);
  }
};

TEST_F(BrowserHelperInstall, WritesBothScriptsAndChecksSizesFirst) {
  std::string limit(kMaxBrowserScriptBytes, 'h');
  ASSERT_TRUE(install(limit, "companion"));
  EXPECT_EQ(read_text(worktree / ".tessivar" / "tessivar-browser.cjs"), limit);
  EXPECT_EQ(read_text(worktree / ".tessivar" / "preview-companion.js"), "companion");
  // The task does not exist, yet the error is about size: both sizes are checked before the task
  // is looked up, and so before anything is written.
  EXPECT_EQ(install(limit + "h", std::nullopt, "nope").error(), "helper script too large");
  EXPECT_EQ(install("x", std::string(kMaxBrowserScriptBytes + 1, 'c'), "nope").error(), "companion script too large");
  EXPECT_EQ(install("x", std::nullopt, "nope").error(), "task nope not found");
  ASSERT_TRUE(install("second"));  // an existing folder and file are fine
  EXPECT_EQ(read_text(worktree / ".tessivar" / "tessivar-browser.cjs"), "second");
  // Installing without a companion leaves the one from before in place.
  EXPECT_EQ(read_text(worktree / ".tessivar" / "preview-companion.js"), "companion");
}

TEST_F(BrowserHelperInstall, NeverWritesThroughALink) {
  auto outside = testing_support::make_temp_dir("outside");
  write_text(outside / "target.cjs", "keep me");
  fs::create_directories(worktree / ".tessivar");
  fs::create_symlink(outside / "target.cjs", worktree / ".tessivar" / "tessivar-browser.cjs");
  // A hard link shares its content with the outside file and does not show up as a link, so
  // writing into the existing file would change the target. The content kept outside shows that
  // the name was given a new file instead.
  fs::create_hard_link(outside / "target.cjs", worktree / ".tessivar" / "preview-companion.js");
  ASSERT_TRUE(install("helper", "companion"));
  EXPECT_EQ(read_text(outside / "target.cjs"), "keep me");
  EXPECT_FALSE(fs::is_symlink(worktree / ".tessivar" / "tessivar-browser.cjs"));
  EXPECT_EQ(read_text(worktree / ".tessivar" / "tessivar-browser.cjs"), "helper");
  EXPECT_EQ(read_text(worktree / ".tessivar" / "preview-companion.js"), "companion");

  // ".tessivar" itself as a link or a file is refused.
  fs::remove_all(worktree / ".tessivar");
  // The link leads to a real folder, so following it would succeed and put the helper outside the
  // worktree. The check that no such file exists there rules that out.
  fs::create_directory_symlink(outside, worktree / ".tessivar");
  EXPECT_EQ(install("x").error(), "create .tessivar: Not a directory (os error 20)");
  fs::remove(worktree / ".tessivar");
  write_text(worktree / ".tessivar", "file");
  EXPECT_EQ(install("x").error(), "create .tessivar: Not a directory (os error 20)");
  EXPECT_FALSE(fs::exists(outside / "tessivar-browser.cjs"));

  // The worktree must exist; its parents are never made.
  fs::remove(worktree / ".tessivar");
  fs::remove_all(worktree);
  // The error is now "no such file" instead of "not a directory", and the worktree is still
  // missing afterwards.
  EXPECT_EQ(install("x").error(), "create .tessivar: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(worktree));
}

}  // namespace
