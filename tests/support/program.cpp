#include "support/program.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "core/os.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "support/test_support.hpp"

namespace testing_support {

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

ProgramRun run_headless(const std::vector<json::Value>& requests, std::vector<std::string> extra_env) {
  std::string input;
  for (const auto& r : requests) input += r.dump() + "\n";
  auto dir = make_temp_dir("headless");
  write_text(dir / "input.jsonl", input);
  proc::Command cmd("/bin/sh", {"-c", "exec \"$0\" --headless < \"$1\"",
                                std::string(TESSIVAR_BINARY_DIR) + "/tessivar-desktop", (dir / "input.jsonl").string()});
  cmd.env = proc::inherit_env({"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "PATH"});
  for (const auto& kv : extra_env) {
    auto eq = kv.find('=');
    cmd.set_env(kv.substr(0, eq), kv.substr(eq + 1));
  }
  ProgramRun run;
  auto out = proc::run(cmd, std::chrono::seconds(60));
  if (!out) return run;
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

struct HeadlessSession::Impl {
  proc::Child child;
  std::string pending;
  int next_id = 1;
};

HeadlessSession::HeadlessSession(std::vector<std::string> extra_env) : impl_(std::make_unique<Impl>()) {
  proc::Command cmd(std::string(TESSIVAR_BINARY_DIR) + "/tessivar-desktop", {"--headless"});
  cmd.env = proc::inherit_env({"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "PATH"});
  for (const auto& kv : extra_env) {
    auto eq = kv.find('=');
    cmd.set_env(kv.substr(0, eq), kv.substr(eq + 1));
  }
  cmd.in = proc::Stdio::Pipe;
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Inherit;
  auto child = proc::spawn(cmd);
  if (child) impl_->child = std::move(*child);
}

HeadlessSession::~HeadlessSession() {
  impl_->child.stdin_pipe().reset();  // end of input ends the program
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (impl_->child.pid() > 0 && std::chrono::steady_clock::now() < deadline) {
    auto st = impl_->child.try_wait();
    if (!st || *st) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (impl_->child.pid() > 0) {
    (void)impl_->child.kill();
    (void)impl_->child.wait();
  }
}

json::Value HeadlessSession::call(const std::string& cmd, json::Value args) {
  int id = impl_->next_id++;
  std::string line = json::obj({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}).dump() + "\n";
  int in = impl_->child.stdin_pipe().get();
  if (in < 0 || !core::write_all(in, line.data(), line.size())) return json::Value();
  int out = impl_->child.stdout_pipe().get();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    size_t eol;
    while ((eol = impl_->pending.find('\n')) != std::string::npos) {
      std::string text = impl_->pending.substr(0, eol);
      impl_->pending.erase(0, eol + 1);
      auto v = json::parse(text);
      if (!v) continue;
      const json::Value* got = v->find("id");
      if (got && got->dump() == std::to_string(id)) return *v;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return json::Value();
    pollfd p{out, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[8192];
    ssize_t n = ::read(out, buf, sizeof buf);
    if (n <= 0) return json::Value();
    impl_->pending.append(buf, static_cast<size_t>(n));
  }
}

std::string HeadlessSession::describe(const json::Value& answer) {
  if (const json::Value* ok = answer.find("ok")) return ok->dump();
  if (const json::Value* e = answer.find("error"); e && e->is_string()) return "error: " + e->as_string();
  return "<no answer>";
}

}  // namespace testing_support
