#include "support/headless_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "core/os.hpp"
#include "support/test_support.hpp"

namespace testing_support {

struct HeadlessSession::Shared {
  // One of the program's output streams. Its bytes are read, and their lines
  // handed on, only with the session's mutex held: by the stream's own thread,
  // and by a wait that has seen the program end, which so finds in the session
  // all that the program wrote before it ended.
  struct Stream {
    int fd = -1;          // non-blocking; -1 once the stream's thread has closed it
    std::string partial;  // the last line while it has no newline
    bool ended = false;
  };

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::map<std::string, json::Value> answers;  // by compact id
  std::vector<json::Value> events;
  std::string err;
  bool out_closed = false;
  Stream out_stream, err_stream;

  // Each with the mutex held.
  void out_line(std::string_view line) {
    auto v = json::parse(line);
    if (!v || !v->is_object()) return;
    if (v->find("event"))
      events.push_back(std::move(*v));
    else if (const json::Value* id = v->find("id"))
      answers[id->dump()] = *v;
  }
  void err_line(std::string_view line) { err.append(line).push_back('\n'); }
  // Reads all the stream holds now, and hands on each whole line; at its
  // end, the last line too.
  void take(Stream& stream, void (Shared::*on_line)(std::string_view)) {
    if (stream.fd < 0 || stream.ended) return;
    char chunk[65536];
    while (true) {
      ssize_t n = ::read(stream.fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        if (!stream.partial.empty()) (this->*on_line)(stream.partial);
        stream.partial.clear();
        stream.ended = true;
        if (&stream == &out_stream) out_closed = true;
        break;
      }
      stream.partial.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = stream.partial.find('\n', start)) != std::string::npos; start = nl + 1)
        (this->*on_line)(std::string_view(stream.partial).substr(start, nl - start));
      stream.partial.erase(0, start);
    }
    cv.notify_all();
  }
  // The thread of one stream: waits for bytes without the mutex, takes them
  // with it, and closes the stream at its end.
  void read_until_end(Stream& stream, void (Shared::*on_line)(std::string_view)) {
    pollfd ready{stream.fd, POLLIN, 0};
    while (true) {
      (void)::poll(&ready, 1, -1);
      std::lock_guard lock(mutex);
      take(stream, on_line);
      if (stream.ended) {
        ::close(stream.fd);
        stream.fd = -1;
        return;
      }
    }
  }
  // Once the program has ended: all it wrote is in the streams by then,
  // though their threads may not have woken yet.
  void take_rest() {
    std::lock_guard lock(mutex);
    take(out_stream, &Shared::out_line);
    take(err_stream, &Shared::err_line);
  }
};

namespace {

int non_blocking(int fd) {
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

}  // namespace

HeadlessSession::HeadlessSession(std::vector<std::string> extra_env) : shared_(std::make_shared<Shared>()) {
  proc::Command cmd(std::string(TESSIVAR_BINARY_DIR) + "/tessivar-desktop", {"--headless"});
  cmd.env = proc::inherit_env({"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "PATH"});
  testing_support::add_sanitizer_options(cmd.env);
  for (const auto& kv : extra_env) {
    auto eq = kv.find('=');
    cmd.set_env(kv.substr(0, eq), kv.substr(eq + 1));
  }
  cmd.in = cmd.out = cmd.err = proc::Stdio::Pipe;
  auto child = proc::spawn(cmd);
  if (!child) {
    finished_ = true;
    shared_->out_closed = true;
    shared_->err = "spawn failed: " + child.error();
    return;
  }
  child_ = std::move(*child);
  shared_->out_stream.fd = non_blocking(child_.stdout_pipe().release());
  shared_->err_stream.fd = non_blocking(child_.stderr_pipe().release());
  out_reader_ = std::thread([shared = shared_] { shared->read_until_end(shared->out_stream, &Shared::out_line); });
  err_reader_ = std::thread([shared = shared_] { shared->read_until_end(shared->err_stream, &Shared::err_line); });
}

HeadlessSession::~HeadlessSession() {
  finish();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

json::Value HeadlessSession::request(json::Value message) { return answer(send(std::move(message))); }

int HeadlessSession::send(json::Value message) {
  if (finished_) return -1;
  int id = next_id_++;
  message.set("id", id);
  std::string line = message.dump() + "\n";
  if (!core::write_all(child_.stdin_pipe().get(), line.data(), line.size())) return -1;
  return id;
}

json::Value HeadlessSession::answer(int id) {
  if (id < 0) return json::Value();
  std::string key = json::Value(id).dump();
  std::unique_lock lock(shared_->mutex);
  shared_->cv.wait_for(lock, scaled_wait(std::chrono::seconds(60)),
                       [&] { return shared_->answers.count(key) > 0 || shared_->out_closed; });
  auto it = shared_->answers.find(key);
  return it == shared_->answers.end() ? json::Value() : it->second;
}

json::Value HeadlessSession::call(const std::string& cmd, json::Value args) {
  return request(json::obj({{"cmd", cmd}, {"args", std::move(args)}}));
}

std::vector<json::Value> HeadlessSession::events() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->events;
}

std::vector<json::Value> HeadlessSession::events_named(std::string_view name) const {
  std::vector<json::Value> out;
  for (auto& e : events())
    if (e.find("event")->as_string() == name) out.push_back(e);
  return out;
}

bool HeadlessSession::wait_for_events(std::string_view name, size_t count, std::chrono::milliseconds limit) const {
  auto seen = [&] {
    size_t n = 0;
    for (const auto& e : shared_->events) n += e.find("event")->as_string() == name;
    return n;
  };
  std::unique_lock lock(shared_->mutex);
  shared_->cv.wait_for(lock, scaled_wait(limit), [&] { return seen() >= count || shared_->out_closed; });
  return seen() >= count;
}

int HeadlessSession::finish() {
  if (finished_) return exit_code_;
  finished_ = true;
  child_.stdin_pipe().reset();
  for (auto looks = scaled_wait(std::chrono::seconds(60)) / std::chrono::milliseconds(100); looks > 0; --looks) {
    auto done = child_.try_wait();
    if (!done) break;
    if (*done) return ended(**done);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  (void)proc::signal_group_checked(child_.pid(), SIGKILL);
  (void)child_.wait();
  shared_->take_rest();
  return exit_code_;
}

std::optional<int> HeadlessSession::wait_for_exit(std::chrono::milliseconds limit) {
  if (finished_) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto done = child_.try_wait();
    if (!done) return std::nullopt;
    if (*done) return ended(**done);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int HeadlessSession::ended(const proc::ExitStatus& status) {
  finished_ = true;
  exit_code_ = status.code().value_or(-1);
  shared_->take_rest();
  return exit_code_;
}

std::string HeadlessSession::stderr_text() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->err;
}

json::Value ok_of(const json::Value& answer) {
  const json::Value* v = answer.find("ok");
  return v ? *v : json::Value("<no ok> " + answer.dump());
}

std::string error_of(const json::Value& answer) {
  const json::Value* e = answer.find("error");
  return e && e->is_string() ? e->as_string() : "<no error> " + answer.dump();
}

}  // namespace testing_support
