#pragma once
// The output readers of an agent process: one thread per standard stream
// turns the stream into lines, strips terminal escape sequences, drops blank
// lines, numbers the rest from a counter shared with the other reader and the
// exit watcher, and broadcasts each as "local-harness:output:{task id}". The
// standard-output reader of a Devin run also feeds its protocol driver.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/os.hpp"
#include "launch/acp_driver.hpp"
#include "local_harness/records.hpp"

namespace local_harness {

// Broadcasts a named event with its payload to every window and ignores
// failures. The application passes its handle's emit.
using EventSink = std::function<void(std::string_view event, const json::Value& payload)>;

// One protocol driver per Devin process, shared by the launch, the
// standard-output reader and the supervisor.
using SharedAcpDriver = std::shared_ptr<core::Guarded<acp_driver::AcpDriver>>;

// The numbering of one process's output lines, shared by both readers and
// the exit watcher. It starts at 0; the first line is 1.
using OutputCounter = std::shared_ptr<std::atomic<uint64_t>>;
inline OutputCounter new_output_counter() { return std::make_shared<std::atomic<uint64_t>>(0); }
// Takes the next number.
inline uint64_t next_output_sequence(std::atomic<uint64_t>& counter) { return counter.fetch_add(1) + 1; }

std::string output_event_name(std::string_view task_id);  // "local-harness:output:{id}"
std::string exit_event_name(std::string_view task_id);    // "local-harness:exit:{id}"

struct OutputEvent {
  std::string line;  // stripped, terminator kept
  uint64_t sequence = 0;
  LocalExecutionBindingV1 execution_binding;
  friend bool operator==(const OutputEvent&, const OutputEvent&) = default;
};
// {"line", "sequence", "execution_binding"} in this order.
json::Value to_json(const OutputEvent& event);
// The same built from parts that are moved in, not copied.
json::Value output_event_json(std::string line, uint64_t sequence, json::Value binding);

// The one report a reader sends when its stream ends: how far the numbering
// had gone. The exit watcher waits for it, bounded.
namespace detail {
struct EndOfStreamCell {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<uint64_t> value;
  bool sender_gone = false;
};
}  // namespace detail

class EndOfStreamSender {
 public:
  explicit EndOfStreamSender(std::shared_ptr<detail::EndOfStreamCell> cell) : cell_(std::move(cell)) {}
  EndOfStreamSender(EndOfStreamSender&&) noexcept = default;
  EndOfStreamSender& operator=(EndOfStreamSender&&) noexcept;
  ~EndOfStreamSender();
  // Sends the value and lets the channel go.
  void send(uint64_t value);

 private:
  void release();
  std::shared_ptr<detail::EndOfStreamCell> cell_;
};

class EndOfStreamReceiver {
 public:
  explicit EndOfStreamReceiver(std::shared_ptr<detail::EndOfStreamCell> cell) : cell_(std::move(cell)) {}
  // The reported value; nothing when it does not come within `limit` or the
  // sender went away without reporting.
  std::optional<uint64_t> recv_for(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<detail::EndOfStreamCell> cell_;
};

std::pair<EndOfStreamSender, EndOfStreamReceiver> end_of_stream_channel();

// Removes CSI, OSC and the other escape sequences a terminal program writes,
// one line at a time. Pure; valid UTF-8 in and out.
std::string strip_csi_osc(std::string_view text);
// The same in place; plain ASCII without escapes is left untouched.
void strip_csi_osc_in_place(std::string& text);

// Starts the detached reader thread of one stream. Bytes that are not UTF-8
// are decoded lossily (U+FFFD) and reading goes on, so the agent never meets
// a closed pipe because of what it printed.
void spawn_stripped_output_reader(core::UniqueFd stream, EventSink sink, std::string task_id,
                                  LocalExecutionBindingV1 binding, OutputCounter counter, EndOfStreamSender end,
                                  SharedAcpDriver driver = nullptr);

}  // namespace local_harness
