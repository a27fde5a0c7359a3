#include "local_harness/runtime/output_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/panic.hpp"
#include "core/text.hpp"

namespace local_harness {

std::string output_event_name(std::string_view task_id) {
  return "local-harness:output:" + std::string(task_id);
}
std::string exit_event_name(std::string_view task_id) { return "local-harness:exit:" + std::string(task_id); }

json::Value to_json(const OutputEvent& event) {
  return json::obj({{"line", event.line},
                    {"sequence", event.sequence},
                    {"execution_binding", to_json(event.execution_binding)}});
}

// --- End-of-stream report ---------------------------------------------------------

EndOfStreamSender& EndOfStreamSender::operator=(EndOfStreamSender&& other) noexcept {
  if (this != &other) {
    release();
    cell_ = std::move(other.cell_);
  }
  return *this;
}

EndOfStreamSender::~EndOfStreamSender() { release(); }

void EndOfStreamSender::release() {
  if (!cell_) return;
  {
    std::lock_guard lock(cell_->mutex);
    cell_->sender_gone = true;
  }
  cell_->ready.notify_all();
  cell_.reset();
}

void EndOfStreamSender::send(uint64_t value) {
  if (!cell_) return;
  {
    std::lock_guard lock(cell_->mutex);
    cell_->value = value;
  }
  release();
}

std::optional<uint64_t> EndOfStreamReceiver::recv_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(cell_->mutex);
  cell_->ready.wait_for(lock, limit, [&] { return cell_->value.has_value() || cell_->sender_gone; });
  return cell_->value;
}

std::pair<EndOfStreamSender, EndOfStreamReceiver> end_of_stream_channel() {
  auto cell = std::make_shared<detail::EndOfStreamCell>();
  return {EndOfStreamSender(cell), EndOfStreamReceiver(cell)};
}

// --- Escape stripping ----------------------------------------------------------------

namespace {

constexpr uint32_t kEsc = 0x1B;
constexpr uint32_t kBel = 0x07;
constexpr uint32_t kSt = 0x9C;
constexpr uint32_t kCsi = 0x9B;
constexpr uint32_t kOsc = 0x9D;

struct Walker {
  std::string_view s;

  // The code point at i and its length (a stray byte counts as one).
  uint32_t at(size_t i, size_t& len) const {
    uint32_t cp = 0;
    len = text::utf8_decode_at(s, i, cp);
    if (len == 0) {
      len = 1;
      cp = static_cast<unsigned char>(s[i]);
    }
    return cp;
  }

  // After a control-sequence introducer: parameters, intermediates, then a
  // final character, which is consumed only when it is one.
  size_t skip_control_sequence(size_t i) const {
    while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3F) ++i;
    while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
    if (i >= s.size()) return s.size();
    if (s[i] >= 0x40 && s[i] <= 0x7E) return i + 1;
    return i;
  }

  // After ESC and a string introducer: up to BEL or ESC backslash.
  size_t skip_string(size_t i) const {
    while (i < s.size()) {
      size_t len;
      uint32_t cp = at(i, len);
      if (cp == kBel) return i + 1;
      if (cp == kEsc) {
        if (i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
        ++i;  // the ESC goes; what follows it is examined in turn
        continue;
      }
      i += len;
    }
    return s.size();
  }

  // After the single-character operating-system command: up to BEL or ST.
  size_t skip_c1_string(size_t i) const {
    while (i < s.size()) {
      size_t len;
      uint32_t cp = at(i, len);
      i += len;
      if (cp == kBel || cp == kSt) return i;
    }
    return s.size();
  }
};

}  // namespace

std::string strip_csi_osc(std::string_view input) {
  Walker w{input};
  std::string out;
  out.reserve(input.size());
  size_t i = 0;
  while (i < input.size()) {
    size_t len;
    uint32_t cp = w.at(i, len);
    if (cp == kEsc) {
      size_t j = i + len;
      if (j >= input.size()) break;
      size_t next_len;
      uint32_t next = w.at(j, next_len);
      if (next == '[') {
        i = w.skip_control_sequence(j + 1);
      } else if (next == ']' || next == 'P' || next == 'X' || next == '^' || next == '_') {
        i = w.skip_string(j + 1);
      } else if (next == '(' || next == ')' || next == '*' || next == '+') {
        size_t k = j + 1;
        if (k < input.size()) {
          size_t designated;
          (void)w.at(k, designated);
          k += designated;
        }
        i = k;
      } else {
        i = j + next_len;  // ESC and the character after it, whatever it is
      }
      continue;
    }
    if (cp == kCsi) {
      i = w.skip_control_sequence(i + len);
      continue;
    }
    if (cp == kOsc) {
      i = w.skip_c1_string(i + len);
      continue;
    }
    out.append(input.substr(i, len));
    i += len;
  }
  return out;
}

// --- Reader thread -----------------------------------------------------------------------

namespace {

struct ReaderJob {
  core::UniqueFd stream;
  EventSink sink;
  std::string task_id;
  LocalExecutionBindingV1 binding;
  OutputCounter counter;
  EndOfStreamSender end;
  SharedAcpDriver driver;
};

void handle_line(ReaderJob& job, const std::string& event_name, std::string_view raw) {
  // Agents print whatever their tools print: bytes that are not UTF-8 become
  // U+FFFD and the stream goes on.
  std::string stripped = strip_csi_osc(text::utf8_lossy(raw));
  if (text::is_blank(stripped)) return;
  if (job.driver) {
    if (auto driver = job.driver->lock()) (void)(*driver)->feed_line(stripped);
  }
  uint64_t sequence = next_output_sequence(*job.counter);
  if (job.sink) job.sink(event_name, to_json(OutputEvent{std::move(stripped), sequence, job.binding}));
}

void run_reader(ReaderJob& job) {
  const std::string event_name = output_event_name(job.task_id);
  char buffer[8192];
  std::string line;
  while (true) {
    ssize_t got = ::read(job.stream.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of stream, or a read error ends the reader
    std::string_view chunk(buffer, static_cast<size_t>(got));
    while (!chunk.empty()) {
      size_t feed = chunk.find('\n');
      if (feed == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, feed + 1));
      chunk.remove_prefix(feed + 1);
      handle_line(job, event_name, line);
      line.clear();
    }
  }
  if (!line.empty()) handle_line(job, event_name, line);

  if (job.driver) {
    if (auto driver = job.driver->lock()) (void)(*driver)->finish_at_output_end();
  }
  job.end.send(job.counter->load());
  job.stream.reset();
}

}  // namespace

void spawn_stripped_output_reader(core::UniqueFd stream, EventSink sink, std::string task_id,
                                  LocalExecutionBindingV1 binding, OutputCounter counter, EndOfStreamSender end,
                                  SharedAcpDriver driver) {
  auto job = std::make_shared<ReaderJob>(ReaderJob{std::move(stream), std::move(sink), std::move(task_id),
                                                   std::move(binding), std::move(counter), std::move(end),
                                                   std::move(driver)});
  try {
    core::spawn_thread("", [job] { run_reader(*job); }).detach();
  } catch (const std::system_error&) {
    core::panic("failed to spawn thread");
  }
}

}  // namespace local_harness
