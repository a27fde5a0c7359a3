#pragma once
// Reuse of a remembered checkout's pnpm install in a task worktree: when the
// lockfile pnpm recorded in the checkout equals the worktree's byte for
// byte, every package directory of the worktree gets a "node_modules" that
// reproduces the checkout's links, its ".pnpm" virtual store a symbolic link
// into the checkout. Nothing is downloaded and no package script runs.
//
// Only the worktree is written, and never through a link: folders are
// entered without following links, files are created exclusively, links are
// never replaced, and an existing "node_modules" that is not a real folder is
// refused.
#include <expected>
#include <filesystem>
#include <string_view>

#include "local_harness/proofs/preflight_failure.hpp"

namespace local_harness {

inline constexpr std::string_view kDependenciesNotApplicable = "not_applicable";
inline constexpr std::string_view kDependenciesVerifiedLinkFarm = "verified_link_farm";

// "not_applicable" when the worktree has no "pnpm-lock.yaml" (nothing is
// touched), "verified_link_farm" once the locks matched and every package
// got its farm.
std::expected<std::string_view, PreflightFailure> verify_pnpm_dependencies(const std::filesystem::path& repository_root,
                                                                           const std::filesystem::path& worktree_root);

// Walks the worktree depth first (never into ".git", ".next", ".turbo",
// "target", "node_modules" or a linked folder) and builds the farm of every
// package directory whose counterpart in the checkout has a "node_modules".
std::expected<void, PreflightFailure> attach_verified_node_modules(const std::filesystem::path& repository_root,
                                                                   const std::filesystem::path& worktree_root);

// One step of the walk: `dir` and everything below it; `dir` must lie inside
// the worktree.
std::expected<void, PreflightFailure> visit(const std::filesystem::path& repository_root,
                                            const std::filesystem::path& worktree_root,
                                            const std::filesystem::path& dir);

// Reproduces `source` (a checkout "node_modules") at `target`: folders are
// rebuilt, small files copied, links recreated with the same target text,
// ".pnpm" linked to the checkout's, ".cache" left out. What already exists at
// a target path is left as it is.
std::expected<void, PreflightFailure> copy_dependency_link_farm(const std::filesystem::path& source,
                                                                const std::filesystem::path& target);

}  // namespace local_harness
