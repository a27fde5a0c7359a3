/*
 * Turns a task between its live record, its saved JSON and its status, and decides whether a
 * recorded pid still belongs to the task's agent. Saving has two routes that must give the same
 * members: a json::Value built from a PersistedTask, and a direct writer that takes either form
 * and locks one live field at a time. The pid, its start time and its process tree count as one
 * fact: they are read together, compared together and cleared together, with the pid's lock taken
 * first. On that snapshot rest the liveness check, the adoption of a tree left by an earlier run
 * and the running flag of the status.
 */
#include "local_harness/runtime/local_task.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "core/process.hpp"
#include "core/text.hpp"

namespace local_harness {

// --- Saved form ----------------------------------------------------------------

Result<TreeProcess> read(const json::Value& v, json::Tag<TreeProcess>) {
  using T = TreeProcess;
  // Both are required because a pid alone does not identify a process: the number can be given to
  // a later one, and only the start time tells them apart.
  static const std::array<json::Field<T>, 2> fields = {
      json::field("pid", &T::pid, json::required),
      json::field("start_time", &T::start_time, json::required),
  };
  return json::read_record<T>(v, "TreeProcess", fields);
}

// Each member is defaulted, so a tree that was saved with only some of its identifying facts still
// reads, and the rest stay absent.
Result<PersistedProcessTree> read(const json::Value& v, json::Tag<PersistedProcessTree>) {
  using T = PersistedProcessTree;
  static const std::array<json::Field<T>, 5> fields = {
      json::field("cgroup", &T::cgroup, json::defaulted),
      json::field("mark", &T::mark, json::defaulted),
      json::field("members", &T::members, json::defaulted),
      json::field("boot_id", &T::boot_id, json::defaulted),
      json::field("cgroup_inode", &T::cgroup_inode, json::defaulted),
  };
  return json::read_record<T>(v, "PersistedProcessTree", fields);
}

json::Value to_json(const PersistedProcessTree& tree) {
  json::Value members = json::Value::array();
  for (const TreeProcess& m : tree.members) members.push(json::obj({{"pid", m.pid}, {"start_time", m.start_time}}));
  return json::obj({{"cgroup", tree.cgroup},
                    {"mark", tree.mark},
                    {"members", std::move(members)},
                    {"boot_id", tree.boot_id},
                    {"cgroup_inode", tree.cgroup_inode}});
}

// Empty text and a zero inode mean "not known" in the live record and become absent values here,
// which the file shows as null. tree_record_of turns them back, so a round trip keeps the
// distinction.
PersistedProcessTree persisted_tree(const proc::TreeRecord& record) {
  PersistedProcessTree tree;
  if (!record.cgroup.empty()) tree.cgroup = record.cgroup;
  if (!record.mark.empty()) tree.mark = record.mark;
  for (const auto& [pid, start] : record.members)
    tree.members.push_back(TreeProcess{static_cast<uint32_t>(pid), start});
  if (!record.boot.empty()) tree.boot_id = record.boot;
  if (record.cgroup_inode != 0) tree.cgroup_inode = record.cgroup_inode;
  return tree;
}

proc::TreeRecord tree_record_of(const PersistedProcessTree& tree) {
  proc::TreeRecord record;
  record.cgroup = tree.cgroup.value_or("");
  record.mark = tree.mark.value_or("");
  record.boot = tree.boot_id.value_or("");
  record.cgroup_inode = tree.cgroup_inode.value_or(0);
  for (const TreeProcess& m : tree.members) {
    // Stops at the number of members a record may hold, so an overlong list in the file is cut to
    // its first entries. Members skipped by the next line do not count towards it.
    if (record.members.size() == proc::kRecordedMembers) break;
    // A larger number would turn negative as a pid_t, and a negative pid addresses a process group
    // or everything when signalled. Such a member is dropped and the others are kept.
    if (m.pid <= static_cast<uint32_t>(INT32_MAX)) record.members.emplace_back(static_cast<pid_t>(m.pid), m.start_time);
  }
  return record;
}

namespace {

// A process tree that this build cannot read is left out and its task kept:
// a stop then reaches what the pid alone reaches, while refusing the task
// would drop it from the file for good.
Result<std::optional<PersistedProcessTree>> tree_or_none(const json::Value& v) {
  auto tree = json::read_as<std::optional<PersistedProcessTree>>(v);
  if (!tree) return std::optional<PersistedProcessTree>();
  return tree;
}

}  // namespace

// The order of this table is the positional form, so a field put in the middle would shift all
// that follow. The two newest process fields stand last and are defaulted, which lets a record
// without them still read.
Result<PersistedTask> read(const json::Value& v, json::Tag<PersistedTask>) {
  using P = PersistedTask;
  // In the positional form, the defaulted fields may be left off only with
  // everything after them; "port" and the three process fields must be there.
  static const std::array<json::Field<P>, 20> fields = {
      json::field("task_id", &P::task_id, json::required),
      json::field("repo_full_name", &P::repo_full_name, json::required),
      json::field("repo_root", &P::repo_root, json::required),
      json::field("worktree_path", &P::worktree_path, json::required),
      json::field("branch", &P::branch, json::required),
      json::field("base_sha", &P::base_sha, json::defaulted),
      json::field("preserve_source_branch", &P::preserve_source_branch, json::defaulted),
      json::field("execution_binding", &P::execution_binding, json::defaulted),
      json::field("execution_mode", &P::execution_mode, json::defaulted),
      json::field("port", &P::port, json::required),
      json::field("command", &P::command, json::optional),
      json::field("pid", &P::pid, json::optional),
      json::field("exit_status", &P::exit_status, json::optional),
      json::field("finalized", &P::finalized, json::defaulted),
      json::field("resource_needs", &P::resource_needs, json::defaulted),
      json::field("resources_claimed", &P::resources_claimed, json::defaulted),
      json::field("managed_repository", &P::managed_repository, json::defaulted),
      json::field("durable_checkpoint", &P::durable_checkpoint, json::defaulted),
      json::field("pid_start_time", &P::pid_start_time, json::defaulted),
      json::field("process_tree", &P::process_tree, json::defaulted, tree_or_none),
  };
  return json::read_record<P>(v, "PersistedTask", fields);
}

namespace {

// Fails instead of replacing bad bytes, because a path altered in the file would name a different
// folder after a restore. status() can afford the lossy text, as it is only shown.
Result<json::Value> path_text(const fs::path& p) {
  const std::string& s = p.native();
  if (!text::is_valid_utf8(s)) return fail("path contains invalid UTF-8 characters");
  return json::Value(s);
}

template <class T>
json::Value optional_record(const std::optional<T>& value) {
  if (!value) return nullptr;
  return to_json(*value);
}

}  // namespace

// Must give the same members in the same order as append_task_json below. A change to one needs
// the same change to the other and to the field table of the reader.
Result<json::Value> to_json(const PersistedTask& t) {
  auto repo_root = path_text(t.repo_root);
  if (!repo_root) return repo_root;
  auto worktree = path_text(t.worktree_path);
  if (!worktree) return worktree;
  json::Value needs = json::Value::array();
  for (const auto& n : t.resource_needs) needs.push(n);
  json::Value record = json::obj({{"task_id", t.task_id},
                    {"repo_full_name", t.repo_full_name},
                    {"repo_root", std::move(*repo_root)},
                    {"worktree_path", std::move(*worktree)},
                    {"branch", t.branch},
                    {"base_sha", t.base_sha},
                    {"preserve_source_branch", t.preserve_source_branch},
                    {"execution_binding", optional_record(t.execution_binding)},
                    {"execution_mode", optional_record(t.execution_mode)},
                    {"port", t.port},
                    {"command", t.command},
                    {"pid", t.pid},
                    {"exit_status", t.exit_status},
                    {"finalized", optional_record(t.finalized)},
                    {"resource_needs", std::move(needs)},
                    {"resources_claimed", t.resources_claimed},
                    {"managed_repository", t.managed_repository},
                    {"durable_checkpoint", optional_record(t.durable_checkpoint)}});
  // These two are left out when absent, while the other optional members are written as null.
  // Appending them here also keeps them at the end, where the reader's table has them.
  if (t.pid_start_time) record.append("pid_start_time", *t.pid_start_time);
  if (t.process_tree) record.append("process_tree", to_json(*t.process_tree));
  return record;
}

namespace {

// A line break and the indentation of `depth` levels, in one append.
void newline(std::string& out, int depth) {
  static constexpr std::string_view kBreak = "\n                                                                ";
  // One character for the break and two for each level: depth 3 gives 7, the break and six spaces.
  // Depths beyond the constant's length take the slower branch with the same result.
  size_t n = 1 + 2 * static_cast<size_t>(depth);
  if (n <= kBreak.size()) {
    out.append(kBreak.data(), n);
  } else {
    out.push_back('\n');
    out.append(n - 1, ' ');
  }
}

template <class I>
void append_integer(std::string& out, I n) {
  // A 64-bit integer needs at most 20 characters with its sign, so the conversion cannot run out
  // of room and its error code is not looked at.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<size_t>(end - buf));
}

// One object laid out as json::Value::dump(2) lays it out, written member by
// member as it goes. The member names are this file's own plain words, so
// they are written as they are.
class PrettyObject {
 public:
  // The opening brace goes out at once, at the current end of the text. There is no destructor
  // that closes the object: close() must be called exactly once, after the last member and after
  // any nested object has been closed.
  PrettyObject(std::string& out, int depth) : out_(out), depth_(depth) { out_.push_back('{'); }

  // Writes the member's key; its value comes next. The comma, the line
  // break, the indentation and the key go in with one append.
  std::string& key(std::string_view name) {
    char text[160];
    size_t n = 0;
    if (!first_) text[n++] = ',';
    first_ = false;
    size_t indent = 2 * static_cast<size_t>(depth_ + 1);
    // The 8 covers the comma, the break, the opening quote and the three characters after the
    // name, six in all, with a little to spare. For "port" at depth 0 that is 2 + 4 + 8 = 14, well
    // within the buffer. Only deep indentation leads to the other branch, which sends the comma
    // out first and starts the buffer again for the key; the name with its quotes must still fit
    // there.
    if (indent + name.size() + 8 > sizeof text) {
      out_.append(text, n);
      newline(out_, depth_ + 1);
      n = 0;
    } else {
      text[n++] = '\n';
      std::memset(text + n, ' ', indent);
      n += indent;
    }
    text[n++] = '"';
    std::memcpy(text + n, name.data(), name.size());
    n += name.size();
    std::memcpy(text + n, "\": ", 3);
    n += 3;
    out_.append(text, n);
    return out_;
  }
  // An object member: a writer one level down (closed by its caller).
  PrettyObject object(std::string_view name) { return PrettyObject(key(name), depth_ + 1); }
  void string(std::string_view name, std::string_view value) { json::append_quoted(key(name), value); }
  void boolean(std::string_view name, bool value) {
    key(name).append(value ? std::string_view("true") : std::string_view("false"));
  }
  template <class I>
  void integer(std::string_view name, I value) {
    append_integer(key(name), value);
  }
  template <class I>
  void integer(std::string_view name, const std::optional<I>& value) {
    if (value)
      integer(name, *value);
    else
      null(name);
  }
  void null(std::string_view name) { key(name).append(std::string_view("null")); }
  void optional_string(std::string_view name, const std::optional<std::string>& value) {
    if (value)
      string(name, *value);
    else
      null(name);
  }
  void strings(std::string_view name, const std::vector<std::string>& values) {
    std::string& out = key(name);
    out.push_back('[');
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out.push_back(',');
      // Elements stand two levels below the object's own braces and the closing bracket one level
      // below. In an object at depth 0 that is four spaces for an element and two for the bracket;
      // an empty list stays "[]" on one line.
      newline(out, depth_ + 2);
      json::append_quoted(out, values[i]);
    }
    if (!values.empty()) newline(out, depth_ + 1);
    out.push_back(']');
  }
  // An array member whose elements are objects, each written by `write`
  // (given a writer one level down).
  template <class T, class Write>
  void objects(std::string_view name, const std::vector<T>& values, Write&& write) {
    std::string& out = key(name);
    out.push_back('[');
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out.push_back(',');
      newline(out, depth_ + 2);
      // The element's braces are at depth_ + 2, so its members land at depth_ + 3. The callback
      // writes members only; the closing brace is added here.
      PrettyObject element(out, depth_ + 2);
      write(element, values[i]);
      element.close();
    }
    if (!values.empty()) newline(out, depth_ + 1);
    out.push_back(']');
  }
  void close() {
    // An object without members stays "{}", with no break between the braces.
    if (!first_) newline(out_, depth_);
    out_.push_back('}');
  }

 private:
  std::string& out_;
  int depth_;
  bool first_ = true;
};

// A field of the saved form is read as it is; a field of the live record
// under its own lock, held only while the field is written (a poisoned lock
// reads as the empty value).
template <class T, class F>
void with_field(const T& value, F&& write) {
  write(value);
}
// A live field picks this overload because Guarded<T>& binds to it without adding const. The saved
// form is passed as const with plain fields, so it can only match the one above. `write` runs
// under the lock and must not lock the same field again.
template <class T, class F>
void with_field(core::Guarded<T>& slot, F&& write) {
  auto lock = slot.lock();
  if (lock)
    write(std::as_const(**lock));
  else
    write(T{});
}

// Both forms give the three process fields as one value. The live one goes through
// recorded_process(), since locking each field separately could pair the pid of one launch with
// the start time of the next.
LocalTask::RecordedProcess recorded(const PersistedTask& t) { return {t.pid, t.pid_start_time, t.process_tree}; }
LocalTask::RecordedProcess recorded(LocalTask& t) { return t.recorded_process(); }

// The members of to_json(PersistedTask) and of the records it holds, in
// their order, from the saved form or straight from the live record.
template <class Task>
Status append_task_json(std::string& out, Task& t, int depth) {
  // Checked before the first brace is written, so a path that cannot be saved leaves `out` as it
  // was instead of ending it in half a record.
  if (!text::is_valid_utf8(t.repo_root.native()) || !text::is_valid_utf8(t.worktree_path.native()))
    return fail("path contains invalid UTF-8 characters");
  PrettyObject task(out, depth);
  task.string("task_id", t.task_id);
  task.string("repo_full_name", t.repo_full_name);
  task.string("repo_root", t.repo_root.native());
  task.string("worktree_path", t.worktree_path.native());
  task.string("branch", t.branch);
  task.string("base_sha", t.base_sha);
  task.boolean("preserve_source_branch", t.preserve_source_branch);
  with_field(t.execution_binding, [&](const std::optional<LocalExecutionBindingV1>& b) {
    if (!b) return task.null("execution_binding");
    PrettyObject binding = task.object("execution_binding");
    binding.integer("version", b->version);
    binding.string("attempt_id", b->attempt_id);
    binding.string("plan_revision_id", b->plan_revision_id);
    binding.string("output_contract_digest", b->output_contract_digest);
    binding.integer("custody_fence", b->custody_fence);
    binding.close();
  });
  if (t.execution_mode)
    task.string("execution_mode", execution_mode_name(*t.execution_mode));
  else
    task.null("execution_mode");
  task.integer("port", t.port);
  with_field(t.command, [&](const std::optional<std::string>& command) {
    if (command)
      task.string("command", *command);
    else
      task.null("command");
  });
  // Taken once here although the start time and the tree are written last: all three members then
  // describe the same process, even if another one is registered while the fields between are
  // written.
  auto [pid, pid_start_time, process_tree] = recorded(t);
  task.integer("pid", pid);
  with_field(t.exit_status, [&](const std::optional<int32_t>& status) { task.integer("exit_status", status); });
  with_field(t.finalized, [&](const std::optional<FinalizeWorktreeOutput>& f) {
    if (!f) return task.null("finalized");
    PrettyObject finalized = task.object("finalized");
    finalized.string("task_id", f->task_id);
    finalized.string("execution_mode", execution_mode_name(f->execution_mode));
    finalized.string("base_sha", f->base_sha);
    finalized.string("head_sha", f->head_sha);
    finalized.string("branch", f->branch);
    finalized.strings("changed_paths", f->changed_paths);
    finalized.boolean("pushed", f->pushed);
    finalized.close();
  });
  task.strings("resource_needs", t.resource_needs);
  with_field(t.resources_claimed, [&](bool claimed) { task.boolean("resources_claimed", claimed); });
  task.boolean("managed_repository", t.managed_repository);
  with_field(t.durable_checkpoint, [&](const std::optional<DurableCheckpointProof>& d) {
    if (!d) return task.null("durable_checkpoint");
    PrettyObject proof = task.object("durable_checkpoint");
    proof.string("checkpoint_id", d->checkpoint_id);
    proof.string("snapshot_commit_sha", d->snapshot_commit_sha);
    proof.string("workspace_state_digest", d->workspace_state_digest);
    proof.close();
  });
  if (pid_start_time) task.integer("pid_start_time", *pid_start_time);
  if (process_tree) {
    PrettyObject tree = task.object("process_tree");
    tree.optional_string("cgroup", process_tree->cgroup);
    tree.optional_string("mark", process_tree->mark);
    tree.objects("members", process_tree->members, [](PrettyObject& member, const TreeProcess& m) {
      member.integer("pid", m.pid);
      member.integer("start_time", m.start_time);
    });
    tree.optional_string("boot_id", process_tree->boot_id);
    tree.integer("cgroup_inode", process_tree->cgroup_inode);
    tree.close();
  }
  task.close();
  return {};
}

}  // namespace

// `depth` is the level of the record's own braces. No break or indentation is put before the
// opening brace, so the caller places it.
Status append_persisted_json(std::string& out, const PersistedTask& task, int depth) {
  return append_task_json(out, task, depth);
}

// Spares the copy that persisted() makes. Each guarded field is locked in turn, so the record is
// not one snapshot of the whole task; only the three process fields are sure to belong together.
Status append_persisted_json(std::string& out, LocalTask& task, int depth) {
  return append_task_json(out, task, depth);
}

void prefetch_record(const LocalTask& task) {
  // The record up to the last field the task file holds.
  const char* from = reinterpret_cast<const char*>(&task);
  const char* to = reinterpret_cast<const char*>(&task.pending_checkpoint_artifacts);
  // One hint for every 64 bytes. The fields themselves are not read, so no lock is needed, but the
  // range covers the saved fields only while they are declared ahead of
  // pending_checkpoint_artifacts.
  for (const char* p = from; p < to; p += 64) __builtin_prefetch(p);
}

// Reads the string objects to find their text, so it gains from prefetch_record having run earlier
// on the same task. It keeps to members without a lock of their own; the text of a guarded field
// could be freed by another thread during the read.
void prefetch_fixed_text(const LocalTask& task) {
  for (const std::string* s : {&task.task_id, &task.repo_full_name, &task.repo_root.native(),
                               &task.worktree_path.native(), &task.branch, &task.base_sha})
    __builtin_prefetch(s->data());
  for (const std::string& need : task.resource_needs) __builtin_prefetch(need.data());
}

json::Value to_json(const TaskStatus& s) {
  return json::obj({{"task_id", s.task_id},
                    {"repo_full_name", s.repo_full_name},
                    {"repo_root", s.repo_root},
                    {"worktree_path", s.worktree_path},
                    {"branch", s.branch},
                    {"base_sha", s.base_sha},
                    {"port", s.port},
                    {"command", s.command},
                    {"running", s.running},
                    {"exit_status", s.exit_status}});
}

// --- Liveness of a recorded pid ----------------------------------------------------

std::optional<uint64_t> process_start_time(uint64_t pid) {
  // The range is tested before the cast to pid_t: 4294967297 would otherwise be cut down to 1 and
  // the start time of an unrelated process would be answered.
  if (pid > static_cast<uint64_t>(INT32_MAX) || !proc::is_signallable_pid(static_cast<int64_t>(pid)))
    return std::nullopt;
  auto st = proc::read_process_stat(static_cast<pid_t>(pid));
  if (!st) return std::nullopt;
  return st->start_time;
}

// Answers Gone only on evidence: no such process, one that has ended, or another start time. With
// a saved start time of 500 and a process under the same pid that started at 900, the answer is
// Gone although that pid is alive. What can be neither proved nor ruled out is Unconfirmed, and
// callers treat it as possibly still the agent.
RecordedPid recorded_pid_state(uint64_t pid, std::optional<uint64_t> start_time) {
  if (pid > static_cast<uint64_t>(INT32_MAX) || !proc::is_signallable_pid(static_cast<int64_t>(pid)))
    return RecordedPid::Gone;
  // Signal 0 only probes; a process of another user (EPERM) exists too.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return RecordedPid::Gone;
  auto st = proc::read_process_stat(static_cast<pid_t>(pid));
  if (!st) {
    // Gone between the probe and the read, or unreadable while it lives.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM ? RecordedPid::Unconfirmed : RecordedPid::Gone;
  }
  // A zombie still answers signal 0 until its parent collects it, so the probe above is not enough
  // to tell that the agent has ended.
  if (st->state == 'Z' || st->state == 'X') return RecordedPid::Gone;
  // The start time tells the agent from a later process under its number,
  // wherever its working folder now is.
  if (start_time) return st->start_time == *start_time ? RecordedPid::TasksAgent : RecordedPid::Gone;
  // Without a start time the group is the only clue left: an agent is started in its own group, so
  // its group id equals its pid. A process that leads no group may still be the agent, hence
  // Unconfirmed and not Gone.
  return st->pgrp == static_cast<pid_t>(pid) ? RecordedPid::TasksAgent : RecordedPid::Unconfirmed;
}

uint64_t advance_stop_word(std::atomic<uint64_t>& word) {
  uint64_t current = word.load();
  // A failed exchange loads the present value into `current`, so the next try builds on what
  // another thread stored. The word returned below is therefore the one this call put in place, at
  // least 2 above the one it replaced, and two requests at once do not share a word.
  while (!word.compare_exchange_weak(current, (current | kStopRequested) + 2)) {
  }
  return (current | kStopRequested) + 2;
}

// --- The live record -----------------------------------------------------------

LocalTask::LocalTask(PersistedTask saved)
    : task_id(std::move(saved.task_id)),
      repo_full_name(std::move(saved.repo_full_name)),
      repo_root(std::move(saved.repo_root)),
      worktree_path(std::move(saved.worktree_path)),
      branch(std::move(saved.branch)),
      base_sha(std::move(saved.base_sha)),
      resource_needs(std::move(saved.resource_needs)),
      port(saved.port),
      preserve_source_branch(saved.preserve_source_branch),
      managed_repository(saved.managed_repository),
      execution_mode(saved.execution_mode),
      execution_binding(saved.execution_binding),
      command(std::move(saved.command)),
      pid(saved.pid),
      pid_start_time(saved.pid_start_time),
      process_tree(std::move(saved.process_tree)),
      exit_status(saved.exit_status),
      finalized(std::move(saved.finalized)),
      resources_claimed(saved.resources_claimed),
      durable_checkpoint(std::move(saved.durable_checkpoint)),
      custody_lease_live(saved.execution_binding.has_value()) {}

namespace {
// A copy of a guarded value, or the empty value when the lock is poisoned.
template <class T>
T read_or_empty(core::Guarded<T>& slot) {
  auto lock = slot.lock();
  if (!lock) return T{};
  return **lock;
}

// read_or_empty assigned into `into`, whose storage is reused.
template <class T>
void copy_or_empty(core::Guarded<T>& slot, T& into) {
  auto lock = slot.lock();
  if (lock)
    into = **lock;
  else
    into = T{};
}

template <class T>
bool is_present(core::Guarded<std::optional<T>>& slot) {
  // A poisoned lock counts as absent. The lock is tested first because it cannot be dereferenced
  // when it was not obtained.
  auto lock = slot.lock();
  return lock && (*lock)->has_value();
}
}  // namespace

// The pid's lock is still held while the start time is read, so the pair belongs to one process.
// If only the start time's lock is poisoned, the pid is answered without one and the liveness
// check falls back to the group.
std::pair<std::optional<uint32_t>, std::optional<uint64_t>> LocalTask::recorded_pid() {
  auto p = pid.lock();
  if (!p) return {};
  auto start = pid_start_time.lock();
  return {**p, start ? **start : std::nullopt};
}

// Holds the pid's lock to the end and takes the other two under it, in the order
// forget_recorded_process uses. A thread that changes the three under the pid's lock can therefore
// not be seen halfway, and the common order keeps the two from blocking each other.
LocalTask::RecordedProcess LocalTask::recorded_process() {
  RecordedProcess out;
  auto p = pid.lock();
  if (!p) return out;
  out.pid = **p;
  if (auto start = pid_start_time.lock()) out.start_time = **start;
  if (auto tree = process_tree.lock()) out.tree = **tree;
  return out;
}

// Clears the record only if it is still the one the caller looked at. If `seen` is pid 400 started
// at 10 and a new launch has since registered pid 400 started at 90, the start times differ,
// nothing is touched and the answer is false. All three locks are held from the comparison to the
// last reset.
bool LocalTask::forget_recorded_process(const RecordedProcess& seen) {
  auto p = pid.lock();
  if (!p || **p != seen.pid) return false;
  auto start = pid_start_time.lock();
  auto saved_tree = process_tree.lock();
  if (!start || !saved_tree || **start != seen.start_time || **saved_tree != seen.tree) return false;
  (*p)->reset();
  (*start)->reset();
  (*saved_tree)->reset();
  return true;
}

// True means that the record was cleared, and so that the saved form of the task has changed. It
// does not mean that a tree was adopted: a successful adoption answers false, as does each case
// that leaves the record alone.
bool LocalTask::adopt_recorded_tree() {
  // Works on a copy so that no lock is held while processes are examined. The same copy later lets
  // forget_recorded_process notice a launch that was registered in the meantime.
  const RecordedProcess seen = recorded_process();
  const std::optional<uint32_t> recorded = seen.pid;
  std::optional<uint64_t> start_time = seen.start_time;
  if (!recorded || !proc::is_signallable_pid(*recorded) || *recorded > static_cast<uint32_t>(INT32_MAX)) return false;
  const RecordedPid state = recorded_pid_state(*recorded, start_time);
  // The record stays for a later attempt: adopting could put an unrelated process under the task's
  // stops, and forgetting could lose a live agent.
  if (state == RecordedPid::Unconfirmed) return false;
  // A record of an earlier build has no start time: its live group leader
  // is taken as it is now.
  if (!start_time && state == RecordedPid::TasksAgent) start_time = process_start_time(*recorded);
  // Reached without a start time when the old record's agent is gone or ended just now. Nothing
  // can then identify its tree, so the record is kept as it is.
  if (!start_time) return false;
  const proc::TreeRecord record = seen.tree ? tree_record_of(*seen.tree) : proc::TreeRecord{};
  // A task saved without a tree passes an empty record, which leaves only the pid and its start
  // time to go by.
  auto adopted = proc::adopt_tree(static_cast<pid_t>(*recorded), *start_time, record);
  // A record of another boot: its agent ended with that boot, and its
  // number may name an unrelated process now. It is forgotten, as the pid
  // of an agent that ended is, unless a process registered meanwhile; so is
  // a record whose agent and whole tree have ended, which would otherwise be
  // looked for again at every stop and every host git.
  if (!adopted || (state == RecordedPid::Gone && !proc::signal_tree(*adopted, 0))) return forget_recorded_process(seen);
  if (auto slot = recovered_tree.lock()) **slot = std::move(adopted);
  return false;
}

std::shared_ptr<proc::TrackedTree> LocalTask::recovered_tree_of(uint32_t recorded) {
  // The lock on the slot ends with each call of this lambda. It has to, because
  // adopt_recorded_tree locks the same slot between the two calls. The root is compared so that a
  // tree adopted for an earlier pid is not handed out for the one asked about.
  auto followed = [&]() -> std::shared_ptr<proc::TrackedTree> {
    auto slot = recovered_tree.lock();
    if (!slot || !**slot || (**slot)->root != static_cast<pid_t>(recorded)) return nullptr;
    return **slot;
  };
  if (auto tree = followed()) return tree;
  // Not adopted at the restore (a task put in the table otherwise).
  (void)adopt_recorded_tree();
  // Looks in the slot again and ignores the adoption's answer, which tells only whether the record
  // was forgotten. Null is the result when the process was unconfirmed, the record was cleared or
  // it names another pid by now.
  return followed();
}

TaskStatus LocalTask::status() {
  auto [recorded, start_time] = recorded_pid();
  // A held control handle or a proof under way settles the question, and the recorded pid is then
  // not probed at all.
  bool running = is_present(control);
  running = running || is_present(proof_cancel);
  TaskStatus s;
  s.task_id = task_id;
  s.repo_full_name = repo_full_name;
  s.branch = branch;
  s.base_sha = base_sha;
  s.port = port;
  s.repo_root = text::lossy_path(repo_root);
  s.worktree_path = text::lossy_path(worktree_path);
  s.command = read_or_empty(command);
  // Unconfirmed counts as running. Reporting such a task as stopped would let
  // clear_stale_resource_claims free the resources of an agent that may still be using them.
  if (!running && recorded) running = recorded_pid_state(*recorded, start_time) != RecordedPid::Gone;
  s.running = running;
  s.exit_status = read_or_empty(exit_status);
  return s;
}

// Copies what the task file holds; live handles such as control and proof_cancel are left behind.
// Paths are copied unchecked, so one that is not valid UTF-8 shows up as an error only when the
// copy is turned into JSON.
PersistedTask LocalTask::persisted() {
  PersistedTask p;
  p.task_id = task_id;
  p.repo_full_name = repo_full_name;
  p.repo_root = repo_root;
  p.worktree_path = worktree_path;
  p.branch = branch;
  p.base_sha = base_sha;
  p.preserve_source_branch = preserve_source_branch;
  p.execution_mode = execution_mode;
  p.port = port;
  p.resource_needs = resource_needs;
  p.managed_repository = managed_repository;
  copy_or_empty(execution_binding, p.execution_binding);
  copy_or_empty(command, p.command);
  // One call for all three, so that the saved pid, start time and tree describe the same process.
  // A restore relies on that to recognise the agent.
  auto recorded = recorded_process();
  p.pid = recorded.pid;
  p.pid_start_time = recorded.start_time;
  p.process_tree = std::move(recorded.tree);
  copy_or_empty(exit_status, p.exit_status);
  copy_or_empty(finalized, p.finalized);
  copy_or_empty(resources_claimed, p.resources_claimed);
  copy_or_empty(durable_checkpoint, p.durable_checkpoint);
  return p;
}

}  // namespace local_harness
