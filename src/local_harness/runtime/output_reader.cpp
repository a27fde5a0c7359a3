#include "local_harness/runtime/output_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/panic.hpp"
#include "core/text.hpp"

namespace local_harness {

std::string output_event_name(std::string_view task_id) {
  return "local-harness:output:" + std::string(task_id);
}
std::string exit_event_name(std::string_view task_id) { return "local-harness:exit:" + std::string(task_id); }

json::Value to_json(const OutputEvent& event) {
  return output_event_json(event.line, event.sequence, to_json(event.execution_binding));
}

json::Value output_event_json(std::string line, uint64_t sequence, json::Value binding) {
  json::Object members;
  members.reserve(3);
  members.push_back({"line", std::move(line)});
  members.push_back({"sequence", sequence});
  members.push_back({"execution_binding", std::move(binding)});
  return json::Value(std::move(members));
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

namespace {

// Where the next byte at or after i is that may start an escape sequence or
// a code point other than ASCII; everything before it is kept as it is.
size_t next_special(std::string_view s, size_t i) {
  while (i < s.size()) {
    if (s.size() - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, sizeof w);
      constexpr uint64_t ones = 0x0101010101010101ULL;
      constexpr uint64_t highs = 0x8080808080808080ULL;
      uint64_t esc = w ^ (ones * kEsc);  // a zero byte where w has ESC
      bool any = ((((esc - ones) & ~esc) | w) & highs) != 0;
      if (!any) {
        i += 8;
        continue;
      }
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c == kEsc || c >= 0x80) return i;
    ++i;
  }
  return s.size();
}

}  // namespace

void strip_csi_osc_in_place(std::string& text) {
  size_t i = next_special(text, 0);
  if (i == text.size()) return;  // plain ASCII: nothing to remove
  const std::string_view input(text);
  Walker w{input};
  size_t out = i;  // bytes before `out` are kept; out <= i throughout
  auto keep = [&](size_t from, size_t len) {
    if (out != from) std::memmove(text.data() + out, text.data() + from, len);
    out += len;
  };
  while (i < input.size()) {
    size_t plain_end = next_special(input, i);
    if (plain_end > i) {
      keep(i, plain_end - i);
      i = plain_end;
      continue;
    }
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
    keep(i, len);
    i += len;
  }
  text.resize(out);
}

std::string strip_csi_osc(std::string_view input) {
  std::string out(input);
  strip_csi_osc_in_place(out);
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

// The line is taken over: it is cleaned up in place and moved into the event.
void handle_line(ReaderJob& job, const std::string& event_name, const json::Value& binding, std::string line) {
  // Agents print whatever their tools print: bytes that are not UTF-8 become
  // U+FFFD and the stream goes on.
  text::utf8_lossy_in_place(line);
  strip_csi_osc_in_place(line);
  if (text::is_blank(line)) return;
  if (job.driver) {
    if (auto driver = job.driver->lock()) (void)(*driver)->feed_line(line);
  }
  uint64_t sequence = next_output_sequence(*job.counter);
  if (job.sink) job.sink(event_name, output_event_json(std::move(line), sequence, binding));
}

void run_reader(ReaderJob& job) {
  const std::string event_name = output_event_name(job.task_id);
  const json::Value binding = to_json(job.binding);  // the same in every event
  char buffer[8192];
  std::string partial;  // a line whose end has not been read yet
  while (true) {
    ssize_t got = ::read(job.stream.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of stream, or a read error ends the reader
    std::string_view chunk(buffer, static_cast<size_t>(got));
    while (!chunk.empty()) {
      size_t feed = chunk.find('\n');
      if (feed == std::string_view::npos) {
        partial.append(chunk);
        break;
      }
      std::string line;
      if (partial.empty()) {
        line.assign(chunk.substr(0, feed + 1));
      } else {
        partial.append(chunk.substr(0, feed + 1));
        line = std::exchange(partial, std::string());
      }
      chunk.remove_prefix(feed + 1);
      handle_line(job, event_name, binding, std::move(line));
    }
  }
  if (!partial.empty()) handle_line(job, event_name, binding, std::move(partial));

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
