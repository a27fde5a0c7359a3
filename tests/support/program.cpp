/*
 * Runs the desktop program once on a batch of requests and sorts what it prints. run_headless
 * writes the requests, such as those built by call, as one JSON line each into a file used as
 * standard input, then files each parsed line as an event or an answer. Answers are keyed by the
 * id's JSON text, so 1 and "1" differ.
 */
#include "support/program.hpp"

#include <cstdlib>

#include "core/process.hpp"
#include "core/text.hpp"
#include "support/test_support.hpp"

namespace testing_support {

// Null both for a missing answer and for one without "ok"; the pointer is valid only while this
// run's answers are.
const json::Value* ProgramRun::ok(const json::Value& id) const {
  auto it = answers.find(id.dump());
  return it == answers.end() ? nullptr : it->second.find("ok");
}

std::string ProgramRun::error(const json::Value& id) const {
  auto it = answers.find(id.dump());
  if (it == answers.end()) return "<no answer>";
  const json::Value* e = it->second.find("error");
  return e && e->is_string() ? e->as_string() : "<not an error>";
}

json::Value call(int id, std::string cmd, json::Value args) {
  return json::obj({{"id", id}, {"cmd", std::move(cmd)}, {"args", std::move(args)}});
}

ProgramRun run_headless(const std::vector<json::Value>& requests, std::vector<std::string> extra_env) {
  std::string input;
  for (const auto& r : requests) input += r.dump() + "\n";
  auto dir = make_temp_dir("headless");
  write_text(dir / "input.jsonl", input);
  proc::Command cmd("/bin/sh", {"-c", "exec \"$0\" --headless < \"$1\"",
                                std::string(TESSIVAR_BINARY_DIR) + "/tessivar-desktop", (dir / "input.jsonl").string()});
  cmd.env = proc::inherit_env({"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "PATH"});
  testing_support::add_sanitizer_options(cmd.env);
  for (const auto& kv : extra_env) {
    // Splits at the first equals sign, so "A=b=c" sets A to "b=c".
    auto eq = kv.find('=');
    cmd.set_env(kv.substr(0, eq), kv.substr(eq + 1));
  }
  ProgramRun run;
  auto out = proc::run(cmd, std::chrono::seconds(60));
  if (!out) return run;
  // A death by signal becomes 128 plus its number, as in a shell: SIGKILL (9) gives 137.
  run.exit_code = out->status.code().value_or(128 + out->status.signal().value_or(0));
  run.out = out->out;
  run.err = out->err;
  for (auto line : text::split(run.out, '\n')) {
    if (line.empty()) continue;
    auto v = json::parse(line);
    if (!v) continue;
    if (v->find("event")) run.events.push_back(*v);
    else if (const json::Value* id = v->find("id")) run.answers[id->dump()] = *v;
  }
  return run;
}

}  // namespace testing_support
