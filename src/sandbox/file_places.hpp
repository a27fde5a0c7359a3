#pragma once
// Files a confined program may make, write and remove by name in a folder it
// may not otherwise write: Devin's sessions database with SQLite's journal,
// WAL and shared-memory files beside it, and its few state files, in a
// folder that also holds its own program and what the user's Devin keeps
// there.
//
// No mount or Landlock rule can allow a name without allowing the folder:
// a folder writable for one name is writable for every name, and for
// everything below it. So the folder stays read-only in the program's view
// (it sees the host's folder as it changes), and the launcher's inner side
// acts for it: a filter hands each opening for writing and each removal the
// program asks for to the inner side (a user notification), which, when the
// name is one of the folder's places and the folder named is that folder,
// opens or removes the host's file itself, without following a link, and
// hands the opened file to the program. Every other call goes on as the
// kernel would run it (and fails there, in the read-only folder). Whatever
// the program makes the inner side read (a changed path, another process's
// folder), the inner side only ever acts on those names in that folder.
//
// An SQLite rollback journal among the places (a name ending in
// "-journal") is never the host's file in the program's hands: the host's
// own SQLite reads a journal it finds, and a super-journal record there
// names a file it deletes once the journal is rolled back, any file of the
// user's. The program gets a journal of its own (an unnamed file), and the inner
// side puts a copy of it at the host's name each time the program syncs it
// or cuts its length, and only then: a fresh file renamed into place, with
// no super-journal record, never written again. SQLite syncs its journal
// before it writes the database (unless told not to sync at all), and its
// commit removes, truncates or syncs the journal, so the host's journal
// holds what a reader needs to roll back whatever the program's SQLite had
// begun to write, whenever its locks are let go, also by a kill; nothing the
// program writes there reaches the host's journal as it stands.
//
// Nothing but regular files and folders are the program's to make below a
// folder it shares with the host's tool (LinkRules::link_free): a link, a
// FIFO, a socket or a whiteout there would be followed, block or confuse
// that tool, unconfined. So the filter also hands over every link and node
// made, and every address a socket is bound to; the inner side makes links
// and nodes itself where they may stand, and names no socket in the file
// system (the program's Unix sockets are connected pairs, which a name
// serves no one). A whiteout made by a rename is refused outright.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/os.hpp"
#include "core/result.hpp"

namespace sandbox {

// A folder of file places: the host's folder, open (the program's view of
// it is read-only), and the names the program may make, write and remove
// there.
struct FilePlaceFolder {
  core::UniqueFd folder;
  std::vector<std::string> names;
};

// Whether a place is an SQLite rollback journal (see above).
bool is_journal_place(std::string_view name);

// The program's journals are handed to it at descriptors from
// kFirstJournalSlot up, so that the filter hands over the syncs and
// truncations of those alone: a program's first files (the kernel hands out
// the lowest free descriptor) are the kernel's to sync and truncate, at no
// cost. Each journal goes to a free one below the program's limit on open
// files as it stands at the opening, which it may have lowered since it
// started. 0 where the program may open too few files for that at its
// start: the syncs and truncations of every file are handed over then.
inline constexpr int kFirstJournalSlot = 64;
int first_journal_slot();

// In the program's process, last before it runs: the filter that hands
// those calls to the inner side, and the syncs and truncations of the
// descriptors from `journal_slot` up (first_journal_slot) too when
// `journals` (a journal is among the places). Answers the listening
// descriptor to pass to the inner side, or an error where the kernel has no
// user notification (older than 5.9).
Result<core::UniqueFd> install_file_place_filter(bool journals, int journal_slot);

// The filter hands over the links the program makes too: the host's tool
// follows a link it finds in a folder it shares with the program, to the
// user's files. The inner side makes each link itself, in the folder the
// path names as it stands when looked up (so that no link swapped in
// meanwhile moves it), only below a folder the program may write
// (`writable`) and never below one it shares with the host's tool
// (`link_free`). Where the folder lies is read from the file system, never
// from the mounts the program may make: a folder that is the root of a
// mount but none of these is no place for a link.
struct LinkRules {
  std::vector<std::string> writable;
  std::vector<std::string> link_free;
};

// In the inner side, on a thread of its own, for the rest of the run: acts
// for the program on its calls that the filter hands over; `journal_slot`
// as the filter was given it.
void serve_file_places(core::UniqueFd listener, std::vector<FilePlaceFolder> folders, const LinkRules& links,
                       int journal_slot);

}  // namespace sandbox
