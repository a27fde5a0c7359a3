#pragma once
// tessivar-reaper: stands between this program and one walked tree; see
// core/tree_reaper.hpp for what it does and how the spawn layer talks to it.
namespace reaper {

int reaper_main(int argc, char** argv);

}  // namespace reaper
