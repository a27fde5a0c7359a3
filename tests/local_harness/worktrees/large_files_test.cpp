// Content the user's large-file filter (git-lfs, set up as `git lfs install`
// writes it) keeps outside git's objects, with Debian's git-lfs and local bare
// remotes whose large-file stores git-lfs reaches by their paths.
#include <gtest/gtest.h>

#include "handoff_fixture.hpp"
#include "local_harness/worktrees/finalize.hpp"

namespace large_files_test {

using namespace local_harness;
using testing_support::write_text;
using worktree_tests::HandoffRig;
using worktree_tests::must_sh;
using worktree_tests::quoted;
using A = FinalizeWorktreeAction;

const std::string kBasePicture = "the base picture\n";

// The user's set-up: git-lfs installed as `git lfs install` writes it, and a
// repository routing "*.png" to it with one picture pushed (git-lfs's own
// pre-push hook, in the checkout, sends its content to the remote's store).
void with_large_files(HandoffRig& rig) {
  must_sh("git lfs install --skip-repo");
  must_sh("cd " + quoted(rig.checkout) +
          " && printf '*.png filter=lfs diff=lfs merge=lfs -text\\n' > .gitattributes && printf " +
          quoted(fs::path(kBasePicture)) +
          " > base.png && git add . && git commit -qm pictures && git push -q origin main");
}

TEST(LargeFiles, TheWorkspacesOwnLargeFileSettingsNeverRunAProgram) {
  HandoffRig rig(LocalExecutionMode::Artifact, with_large_files);
  const fs::path marker = rig.base / "ran";
  rig.sh_in_workspace("git config lfs.extension.x.clean 'touch " + marker.string() +
                      "' && git config lfs.extension.x.smudge cat && git config lfs.extension.x.priority 0");
  write_text(rig.workspace / "art.png", "a new picture\n");
  auto state = rig.restored();

  auto pushed = finalize_worktree(*state, HandoffRig::input(A::Push));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error(), "worktree Git configuration sets lfs.extension.x.clean; refusing host-owned Git");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(rig.remote_tip(), "");
}

}  // namespace large_files_test
