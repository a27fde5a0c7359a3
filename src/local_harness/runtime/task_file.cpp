// The task file "local-harness.json": its reader, its writer and the start-up
// restore of the task table.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/diag.hpp"
#include "core/json_stream.hpp"
#include "core/os.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/runtime/private_files.hpp"
#include "local_harness/worktrees/user_git_settings.hpp"

namespace local_harness {

namespace {

constexpr const char* kStateFileName = "local-harness.json";
// Room reserved for each task's text in the first write (later ones are
// sized from the one before): about twice what a task with an execution
// binding and a command takes, so that the document rarely grows (a grown
// string copies all of it). Reserved room never written costs no memory.
constexpr size_t kTaskBytesEstimate = 2048;
// The same for one remembered checkout: a name and a path, quoted.
constexpr size_t kCheckoutBytesEstimate = 160;

// How many remembered checkouts ahead of the one being written their text is
// asked for.
constexpr int kCheckoutsAhead = 8;

// Asks for the entry at `ahead` (when there is one) and moves on to the next:
// the entries of a large map lie scattered over the heap, and the writer
// keeps a few of them coming while it writes.
template <class Map, class Ask>
void ask_ahead(Map& map, typename Map::iterator& ahead, Ask&& ask) {
  if (ahead == map.end()) return;
  ask(*ahead);
  ++ahead;
}

void prefetch_checkout(const std::pair<const std::string, fs::path>& entry) {
  __builtin_prefetch(entry.first.data());
  __builtin_prefetch(entry.second.native().data());
}

std::string positioned(std::string message, const json::Value& at) {
  return "parse local harness state: " + json::with_position(std::move(message), at);
}

Result<std::map<std::string, fs::path>> read_repo_roots(const json::Value& v) {
  if (!v.is_object()) return fail(positioned(json::invalid_type(v, "a map"), v));
  std::map<std::string, fs::path> out;
  for (const json::Member& m : v.as_object()) {
    if (!m.value.is_string()) return fail(positioned(json::invalid_type(m.value, "a string"), m.value));
    // A name given twice keeps its last path. The file lists the names in
    // order, so each goes in at the end without a search.
    out.insert_or_assign(out.end(), m.key, fs::path(m.value.as_string()));
  }
  return out;
}

Status check_tasks(const json::Value& v) {
  if (!v.is_array()) return fail(positioned(json::invalid_type(v, "a sequence"), v));
  return {};
}

}  // namespace

Result<ParsedHarnessState> parse_persisted_harness_state(std::string_view bytes) {
  // Each saved task is read as soon as the parser has it, so that only one
  // task's values are in memory at a time (a file of 100,000 tasks holds ten
  // times its size as parsed values). A task this build cannot read is
  // dropped and the others survive; what was dropped is said only once the
  // document as a whole has been read.
  ParsedHarnessState out;
  std::vector<std::string> refusals;
  auto streams = [](const json::ArrayPlace& at) {
    return at.depth == 1 && (at.key == "tasks" || (at.key.empty() && at.index == 1));
  };
  auto element = [&](json::Value&& v) {
    auto task = json::read_as<PersistedTask>(v);
    if (!task) {
      refusals.push_back(std::move(task.error()));
      return;
    }
    out.tasks.push_back(std::move(*task));
  };
  auto doc = json::parse_streaming(bytes, streams, element);
  if (!doc) return fail("parse local harness state: " + doc.error());
  bool have_tasks = false;
  if (doc->is_object()) {
    bool have_roots = false;
    for (const json::Member& m : doc->as_object()) {
      if (m.key == "repo_roots") {
        if (have_roots) return fail(positioned(json::duplicate_field("repo_roots"), m.value));
        auto roots = read_repo_roots(m.value);
        if (!roots) return fail(roots.error());
        out.repo_roots = std::move(*roots);
        have_roots = true;
      } else if (m.key == "tasks") {
        if (have_tasks) return fail(positioned(json::duplicate_field("tasks"), m.value));
        TRY_STATUS(check_tasks(m.value));
        have_tasks = true;
      }
    }
    if (!have_roots) return fail(positioned(json::missing_field("repo_roots"), *doc));
    if (!have_tasks) return fail(positioned(json::missing_field("tasks"), *doc));
  } else if (doc->is_array()) {
    const json::Array& a = doc->as_array();
    if (a.size() < 2)
      return fail(positioned(json::invalid_length(a.size(), "struct RawHarnessState with 2 elements"), *doc));
    auto roots = read_repo_roots(a[0]);
    if (!roots) return fail(roots.error());
    out.repo_roots = std::move(*roots);
    TRY_STATUS(check_tasks(a[1]));
    if (a.size() > 2) return fail(positioned("trailing characters", a[2]));
  } else {
    return fail(positioned(json::invalid_type(*doc, "struct RawHarnessState"), *doc));
  }

  for (const std::string& refusal : refusals)
    diag::raw_line("[local-harness] refused a saved task this build cannot read: " + refusal);
  out.refused_any = !refusals.empty();
  return out;
}

Result<fs::path> state_path() {
  auto dir = files::app_data_dir();
  if (!dir) return fail("resolve app-data directory: " + dir.error());
  return *dir / kStateFileName;
}

Result<files::FileLock> acquire_state_lock(const fs::path& state_file) {
  fs::path lock_path = state_file;
  lock_path.replace_extension("lock");
  if (lock_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(lock_path.parent_path(), ec);
    if (ec) return fail("create app-data directory: " + core::os_error(ec.value()));
  }
  auto lock = files::FileLock::exclusive_steps(lock_path);
  if (!lock) {
    if (lock.error().step == files::FileLock::Step::Open) return fail("open local-harness lock: " + lock.error().text);
    return fail("lock local-harness.json: " + lock.error().text);
  }
  // Every writer holds this lock: a temporary copy found now was left by a
  // write that was killed.
  files::remove_stale_temporaries(state_file);
  return std::move(*lock);
}

Status LocalHarnessState::put_task_file_text(std::string& doc, files::AtomicWriter* file) {
  // The document json::Value::dump(2) would write, written straight as text
  // from the map and the table while each lock (taken alone) is held: a task
  // file may remember many thousands of checkouts and tasks, and no value is
  // built for any of them. Into a file, the text goes out a buffer at a time
  // after each entry, so that a large one never stands whole in memory (a
  // fresh buffer of a hundred megabytes costs more to touch than its text
  // costs to write). A string is sized from the last write instead, so that
  // it is neither grown (a grown string copies all of it) nor sized by a walk
  // of its own over the checkouts. A failed write ends the text early: the
  // file keeps the error and its commit answers it.
  const size_t last = last_text_size_.load(std::memory_order_relaxed);
  // A file's buffer is given room for what it holds before it spills, so
  // that it is not grown on the way there either.
  doc.reserve(file ? std::min(last + last / 8 + 64, files::AtomicWriter::kChunk + 64 * 1024) : last + last / 8 + 64);
  auto spill = [file] { return !file || file->spill(); };
  doc.append("{\n  \"repo_roots\": {");
  {
    auto r = repo_roots.lock();
    if (!r) return fail(r.error());
    if (!file && last == 0) doc.reserve(doc.size() + (*r)->size() * kCheckoutBytesEstimate);
    auto ahead = (*r)->begin();
    for (int k = 0; k < kCheckoutsAhead; ++k) ask_ahead(**r, ahead, prefetch_checkout);
    bool first = true;
    for (const auto& [name, path] : **r) {
      ask_ahead(**r, ahead, prefetch_checkout);
      if (!text::is_valid_utf8(path.native()))
        return fail("serialize local harness state: path contains invalid UTF-8 characters");
      doc.append(first ? "\n    " : ",\n    ");
      first = false;
      json::append_quoted(doc, name);
      doc.append(": ");
      json::append_quoted(doc, path.native());
      if (!spill()) return {};
    }
    doc.append(first ? "}" : "\n  }");
  }
  doc.append(",\n  \"tasks\": [");
  {
    auto table = tasks.lock();
    if (!table) return fail(table.error());
    if (!file && last == 0) doc.reserve(doc.size() + (*table)->size() * kTaskBytesEstimate + 8);
    // Two tasks ahead the record is asked for, one ahead the text it holds.
    auto record = [](const auto& entry) { prefetch_record(*entry.second); };
    auto record_text = [](const auto& entry) { prefetch_fixed_text(*entry.second); };
    auto record_ahead = (*table)->begin(), text_ahead = record_ahead;
    for (int k = 0; k < 2; ++k) ask_ahead(**table, record_ahead, record);
    ask_ahead(**table, text_ahead, record_text);
    bool first = true;
    for (auto& [id, task] : **table) {
      ask_ahead(**table, record_ahead, record);
      ask_ahead(**table, text_ahead, record_text);
      doc.append(first ? "\n    " : ",\n    ");
      first = false;
      if (auto written = append_persisted_json(doc, *task, 2); !written)
        return fail("serialize local harness state: " + written.error());
      if (!spill()) return {};
    }
    doc.append(first ? "]" : "\n  ]");
  }
  doc.append("\n}");
  last_text_size_.store(file ? static_cast<size_t>(file->size()) : doc.size(), std::memory_order_relaxed);
  return {};
}

Result<std::string> LocalHarnessState::task_file_text() {
  std::string doc;
  TRY_STATUS(put_task_file_text(doc, nullptr));
  return doc;
}

Status LocalHarnessState::write_state_file(const fs::path& state_file) {
  {
    auto kept = unreadable_file_kept_.lock();
    if (!kept) return fail(kept.error());
    if (**kept) return fail(***kept);
  }
  if (!state_file.has_parent_path()) return fail("local harness state has no parent directory");
  std::error_code ec;
  fs::create_directories(state_file.parent_path(), ec);
  if (ec) return fail("create app-data directory: " + core::os_error(ec.value()));

  auto file = files::AtomicWriter::open(state_file, 0600);
  if (!file) return fail("write local harness state: " + file.error().text);
  // The pieces reach the file's page cache while the locks are held; the
  // commit and its fsyncs come after they are let go. A text that cannot be
  // written leaves the writer uncommitted, and it removes its sibling: the
  // task file on disk stays as it was.
  TRY_STATUS(put_task_file_text(file->pending(), &*file));
  auto written = file->commit();
  if (!written) {
    if (written.error().step == files::WriteStep::Write)
      return fail("write local harness state: " + written.error().text);
    return fail("replace local harness state: " + written.error().text);
  }
  return {};
}

Status LocalHarnessState::persist_at(const fs::path& state_file) {
  auto lock = acquire_state_lock(state_file);
  if (!lock) return fail(lock.error());
  return write_state_file(state_file);
}

void LocalHarnessState::hold_task_file_for_exit(std::chrono::milliseconds limit) {
  auto path = state_path();
  if (!path) return;
  fs::path lock_path = *path;
  lock_path.replace_extension("lock");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto lock = files::FileLock::try_exclusive(lock_path);
    if (!lock) return;  // no lock file can be had: no write can be under way either
    if (*lock) {
      static auto* held = new std::optional<files::FileLock>;  // released by the process's end
      held->emplace(std::move(**lock));
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Status LocalHarnessState::persist() {
  auto path = state_path();
  if (!path) return fail(path.error());
  return persist_at(*path);
}

namespace {

// Moves an unreadable task file to "<name>.unreadable-<unix seconds>" (with
// "-N" added when that name is taken), never replacing an earlier copy.
Result<fs::path> move_aside(const fs::path& state_file) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeutil::now().time_since_epoch()).count();
  std::string base = state_file.native() + ".unreadable-" + std::to_string(secs);
  for (int n = 0; n < 1000; ++n) {
    fs::path candidate = n == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, state_file.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0)
      return candidate;
    if (errno == EEXIST) continue;
    if (errno == EINVAL) {
      // A file system without the no-replace flag: link keeps the same
      // guarantee, the unlink then completes the move.
      if (::link(state_file.c_str(), candidate.c_str()) == 0) {
        ::unlink(state_file.c_str());
        return candidate;
      }
      if (errno == EEXIST) continue;
    }
    return fail(core::last_os_error());
  }
  return fail("every name for the moved copy is taken");
}

}  // namespace

Status LocalHarnessState::restore_at(const fs::path& state_file, const RestoreServices& services) {
  std::optional<files::FileLock> lock;
  {
    auto taken = acquire_state_lock(state_file);
    if (!taken) return fail(taken.error());
    lock.emplace(std::move(*taken));
  }

  // Never blocks or follows a link: a FIFO, a device, a folder or a link in
  // the file's place is unreadable like a damaged document.
  auto bytes = files::read_regular_if_exists(state_file);
  if (!bytes || *bytes) {
    // A document that cannot be read at all is kept, out of the way of the
    // next write, before the error is answered.
    auto unreadable = [&](std::string error) -> Status {
      auto moved = move_aside(state_file);
      if (moved) {
        diag::raw_line("[local-harness] moved the unreadable task file aside to " + moved->string() + ": " + error);
      } else {
        std::string refusal = "local harness state " + state_file.string() +
                              " could not be read or moved aside (" + moved.error() +
                              "); refusing to overwrite it";
        diag::raw_line("[local-harness] " + refusal + ": " + error);
        if (auto kept = unreadable_file_kept_.lock()) **kept = refusal;
      }
      return fail(std::move(error));
    };

    if (!bytes) return unreadable("read local harness state: " + bytes.error());
    auto parsed = parse_persisted_harness_state(**bytes);
    if (!parsed) return unreadable(parsed.error());

    for (const auto& [name, path] : parsed->repo_roots) report_checkout_root(path);
    for (const auto& task : parsed->tasks) {
      report_checkout_root(task.repo_root);
      report_checkout_root(task.worktree_path);
      note_workspace_settings_source(task.worktree_path, task.repo_root);
    }
    {
      auto roots = repo_roots.lock();
      if (!roots) return fail(roots.error());
      **roots = std::move(parsed->repo_roots);
    }
    std::vector<TaskHandle> restored;
    {
      auto reserved = ports.lock();
      if (!reserved) return fail(reserved.error());
      auto table = tasks.lock();
      if (!table) return fail(table.error());
      (*table)->clear();
      for (auto& task : parsed->tasks) {
        (*reserved)->insert(task.port);
        if (task.base_sha.empty() && services.git_success) {
          if (auto head = services.git_success(task.worktree_path, {"rev-parse", "HEAD"}))
            task.base_sha = text::ascii_lower(text::trim(*head));
        }
        std::string id = task.task_id;
        auto& slot = (**table)[id];
        slot = std::make_shared<LocalTask>(std::move(task));
        restored.push_back(slot);
      }
    }
    // The agents that an earlier run left running are followed again, their
    // whole trees, so that a stop reaches them as it reaches a live one;
    // the records of those that ended are forgotten, in the file too.
    bool forgot_any = false;
    for (const TaskHandle& task : restored) forgot_any = task->adopt_recorded_tree() || forgot_any;
    auto cleared = clear_stale_resource_claims(services.has_live_custody_lease);
    if (!cleared) return fail(cleared.error());
    if (parsed->refused_any || *cleared) {
      TRY_STATUS(write_state_file(state_file));
    } else if (forgot_any) {
      // Only a shorter record: the restore holds without it.
      if (auto saved = write_state_file(state_file); !saved)
        diag::raw_line("[local-harness] forgot the pids of ended agents but could not save the task file: " +
                       saved.error());
    }
  }

  lock.reset();
  if (services.start_sweep) services.start_sweep();
  return {};
}

Status LocalHarnessState::restore(const RestoreServices& services) {
  auto path = state_path();
  if (!path) return fail(path.error());
  return restore_at(*path, services);
}

}  // namespace local_harness
