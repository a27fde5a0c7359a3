// Writing and reading JSON beside nlohmann::json on the same data: a 5 MB
// text-heavy document (compact, as events and answers are written) and a
// task file of 1,000 tasks (pretty, as the task file is written).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/json.hpp"
#include "local_harness/runtime/local_task.hpp"

namespace {

// Paragraphs of agent-like prose with the characters a writer must escape:
// quotes, backslashes, new lines, tabs, the odd control character, and
// non-ASCII text that is copied as it is.
std::string text_document() {
  // In the last sentence a space and a bracket end the hex escapes. A hex digit straight after
  // \x07 or \x1b would be taken into the escape and change the character.
  const char* sentences[] = {
      "The build finished without errors; 214 tests passed in 12.4 s.",
      "Reading \"src/core/json.cpp\" to see how the writer escapes strings.",
      "Path: C:\\Users\\dev\\project\\build\\output.log\tsize 1024",
      "Résumé of the change: naïve façade removed — déjà vu avoided.",
      "日本語のテキストもそのまま書き出されます。",
      "diff --git a/README.md b/README.md\n+ one line added\n- one removed",
      "A bell \x07 and an escape \x1b[0m slipped into the tool's output.",
  };
  json::Value messages = json::Value::array();
  size_t bytes = 0;
  // The size is counted from the unescaped bodies plus a flat 120 bytes for each message's other
  // fields, so 5,000,000 is an estimate; the written document differs from it, as escapes make it
  // longer.
  for (int i = 0; bytes < 5'000'000; ++i) {
    std::string body;
    for (int k = 0; k < 12; ++k) {
      // Steps of 3 through 7 sentences reach each of them within 7 steps: message 0 takes 0, 3, 6,
      // 2, 5, 1, 4 and then starts over. A body of 12 thus holds every kind of escape, while i
      // shifts the starting sentence.
      body += sentences[(i + k * 3) % std::size(sentences)];
      // A blank line after every fourth sentence makes three paragraphs of each body.
      body += k % 4 == 3 ? "\n\n" : " ";
    }
    bytes += body.size() + 120;
    json::Value message = json::Value::object();
    message.as_object().push_back({"id", i});
    message.as_object().push_back({"role", i % 2 ? "assistant" : "tool"});
    message.as_object().push_back({"title", "Step " + std::to_string(i) + ": \"inspect\" the output"});
    message.as_object().push_back({"body", std::move(body)});
    // The added 0.001 keeps the score from ever being a whole number; message 3 gives 0.376.
    message.as_object().push_back({"score", 0.125 * (i % 97) + 1e-3});
    message.as_object().push_back({"tags", json::arr({"text", "escape", i % 3 ? "plain" : "unicode"})});
    messages.push(std::move(message));
  }
  return json::obj({{"session", "bench"}, {"messages", std::move(messages)}}).dump();
}

// Fills real PersistedTask values and converts them with the runtime's own to_json, so the fields
// measured follow that type when it changes.
std::string task_file_document() {
  json::Value tasks = json::Value::array();
  for (int i = 0; i < 1000; ++i) {
    local_harness::PersistedTask task;
    task.task_id = "task-" + std::to_string(100000 + i);
    task.repo_full_name = "octo-org/service-" + std::to_string(i % 17);
    task.repo_root = "/home/dev/src/service-" + std::to_string(i % 17);
    task.worktree_path = "/home/dev/.local/share/com.tessivar.desktop/worktrees/" + task.task_id;
    task.branch = "tessivar/" + task.task_id;
    // 39 fixed hex digits and one from i make 40, the length of a SHA-1 commit id.
    task.base_sha = "3f1c2a9d8e7b6a5f4e3d2c1b0a9f8e7d6c5b4a3" + std::to_string(i % 10);
    task.execution_binding = local_harness::LocalExecutionBindingV1{
        1, "attempt-" + std::to_string(i), "plan-rev-" + std::to_string(i * 7), "sha256:" + std::string(64, 'a'),
        static_cast<uint64_t>(i) * 3};
    // Ports run from 40000 to 40999, within the 65535 that 16 bits hold.
    task.port = static_cast<uint16_t>(40000 + i % 1000);
    task.command = "claude --print \"fix the failing test in src/app.ts\"";
    // Setting the pid on every third task and the exit status on every fifth mixes set and unset
    // optional fields: task 15 has both, task 1 neither.
    if (i % 3 == 0) task.pid = static_cast<uint32_t>(20000 + i);
    if (i % 5 == 0) task.exit_status = i % 2;
    task.resource_needs = {"node", "postgres"};
    task.resources_claimed = i % 2 == 0;
    tasks.push(*local_harness::to_json(task));
  }
  return json::obj({{"repo_roots", json::obj({{"service", "/home/dev/src/service"}})}, {"tasks", std::move(tasks)}})
      .dump(2);
}

// Built once, on first use. The benchmarks pass it as an argument, so it is complete before any
// timed loop begins, and both libraries get the same bytes.
const std::string& text_5mb() {
  static const std::string doc = text_document();
  return doc;
}
const std::string& task_file() {
  static const std::string doc = task_file_document();
  return doc;
}

// Parses once outside the loop, so only the writing is timed. The byte rate counts the source
// document's size, not the length of each dump, which gives both libraries the same yardstick.
void dump_ours(benchmark::State& state, const std::string& doc, int indent) {
  const json::Value v = *json::parse(doc);
  for (auto _ : state) benchmark::DoNotOptimize(v.dump(indent));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
// nlohmann::json keeps object keys sorted by default, so its output holds the same data in another
// member order.
void dump_nlohmann(benchmark::State& state, const std::string& doc, int indent) {
  const nlohmann::json v = nlohmann::json::parse(doc);
  for (auto _ : state) benchmark::DoNotOptimize(v.dump(indent));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
// The parsed value is a temporary that dies within the iteration, so the time includes freeing the
// tree as well as building it.
void parse_ours(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
// Frees its result inside the loop too, as parse_ours does. Malformed input would throw here,
// ending the run.
void parse_nlohmann(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// An indent of -1 means compact output in nlohmann's dump and 2 means pretty; each pair of
// benchmarks must pass the same indent to stay comparable.
void BM_DumpText_ours(benchmark::State& s) { dump_ours(s, text_5mb(), -1); }
void BM_DumpText_nlohmann(benchmark::State& s) { dump_nlohmann(s, text_5mb(), -1); }
void BM_DumpTasks_ours(benchmark::State& s) { dump_ours(s, task_file(), 2); }
void BM_DumpTasks_nlohmann(benchmark::State& s) { dump_nlohmann(s, task_file(), 2); }
void BM_ParseText_ours(benchmark::State& s) { parse_ours(s, text_5mb()); }
void BM_ParseText_nlohmann(benchmark::State& s) { parse_nlohmann(s, text_5mb()); }
void BM_ParseTasks_ours(benchmark::State& s) { parse_ours(s, task_file()); }
void BM_ParseTasks_nlohmann(benchmark::State& s) { parse_nlohmann(s, task_file()); }

// The shared name prefix lets one filter select a pair, such as JsonDump/text_5MB. No iteration
// count is set, so the library picks one for each benchmark.
BENCHMARK(BM_DumpText_ours)->Name("JsonDump/text_5MB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpText_nlohmann)->Name("JsonDump/text_5MB/nlohmann")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpTasks_ours)->Name("JsonDump/task_file_1000/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpTasks_nlohmann)->Name("JsonDump/task_file_1000/nlohmann")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseText_ours)->Name("JsonParse/text_5MB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseText_nlohmann)->Name("JsonParse/text_5MB/nlohmann")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseTasks_ours)->Name("JsonParse/task_file_1000/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseTasks_nlohmann)->Name("JsonParse/task_file_1000/nlohmann")->Unit(benchmark::kMillisecond);

}  // namespace
