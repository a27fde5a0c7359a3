#pragma once
// What changed, while a confined program ran, below the folders it shares
// with the host's tool (Devin's logs, transcripts and the like), so that the
// run's end keeps to their owner what the run could have changed, and not
// everything the user's own tool has gathered there over months.
//
// Every folder below them is watched from before the program starts (an
// inotify watch each, taken outside the program's namespaces): an entry made
// or moved into a watched folder, and an entry whose mode, owner or access
// list changes there, is noted; an entry made inside a folder made during
// the run is below a noted one. What a watch cannot tell (events dropped
// because too many waited, a watched folder moved, a folder that could not
// be watched, no inotify instance or watch left for the user) makes the end
// look at everything instead, as it would without the watch.
#include <memory>
#include <string>
#include <vector>

namespace sandbox {

class SharedChanges {
 public:
  // Starts watching below each of `folders` (absolute paths; a missing one
  // is none to watch, a link is not followed), and notes what changes there
  // on a thread of its own for the rest of the run.
  static SharedChanges start(const std::vector<std::string>& folders);

  SharedChanges(SharedChanges&&) noexcept;
  SharedChanges& operator=(SharedChanges&&) noexcept;
  ~SharedChanges();

  // Once the run has ended: clears what opens a file to other users
  // (files::keep_to_owner) on each entry noted, and below each folder made
  // or moved there; on everything below the folders where the watch could
  // not tell. Answers a line for each error met.
  std::vector<std::string> keep_to_owner();

  struct Watch;

 private:
  SharedChanges() = default;
  std::vector<std::string> folders_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace sandbox
