// The capture layer on the sound server's asynchronous client: a threaded
// main loop of its own (the serial thread that delivers buffers), and a
// recording stream on the monitor of the default output. The only unit that
// includes the client's headers, and the one that loads its library.
#include <pulse/pulseaudio.h>

#include <string>
#include <thread>
#include <utility>

#include "core/library_on_demand.hpp"
#include "meetings/audio_capture.hpp"

namespace audio_capture::platform {

namespace {

// The sound server's client library, loaded on the first capture rather than
// when the program starts: with the codec libraries it pulls in it is a large
// share of an idle program's memory, and most runs record nothing. When it
// does not load, no connection is made and the error says why.
constexpr const char* kClientLibrary = "libpulse.so.0";

#define PULSE_FUNCTIONS(X)            \
  X(pa_context_connect)               \
  X(pa_context_disconnect)            \
  X(pa_context_errno)                 \
  X(pa_context_get_server_info)       \
  X(pa_context_get_sink_info_by_name) \
  X(pa_context_get_state)             \
  X(pa_context_new)                   \
  X(pa_context_set_state_callback)    \
  X(pa_context_unref)                 \
  X(pa_operation_cancel)              \
  X(pa_operation_unref)               \
  X(pa_stream_connect_record)         \
  X(pa_stream_disconnect)             \
  X(pa_stream_drop)                   \
  X(pa_stream_get_sample_spec)        \
  X(pa_stream_get_state)              \
  X(pa_stream_new)                    \
  X(pa_stream_peek)                   \
  X(pa_stream_readable_size)          \
  X(pa_stream_set_read_callback)      \
  X(pa_stream_set_state_callback)     \
  X(pa_stream_unref)                  \
  X(pa_strerror)                      \
  X(pa_threaded_mainloop_free)        \
  X(pa_threaded_mainloop_get_api)     \
  X(pa_threaded_mainloop_lock)        \
  X(pa_threaded_mainloop_new)         \
  X(pa_threaded_mainloop_set_name)    \
  X(pa_threaded_mainloop_start)       \
  X(pa_threaded_mainloop_stop)        \
  X(pa_threaded_mainloop_unlock)      \
  X(pa_usec_to_bytes)

struct Client {
  std::string error;  // why the library is not there; empty once it is
#define PULSE_FIELD(name) decltype(&::name) name = nullptr;
  PULSE_FUNCTIONS(PULSE_FIELD)
#undef PULSE_FIELD
  bool loaded() const { return error.empty(); }
};

const Client& client() {
  static const Client library = [] {
    Client c;
    core::LibraryOnDemand library(kClientLibrary, "the sound server's client library");
#define PULSE_BIND(name) library.bind(c.name, #name);
    PULSE_FUNCTIONS(PULSE_BIND)
#undef PULSE_BIND
    c.error = std::move(library.error);
    return c;
  }();
  return library;
}

using Clock = std::chrono::steady_clock;

constexpr const char* kMonitorSource = "@DEFAULT_MONITOR@";

// One connection to the sound server: its main loop thread and context.
// Every call into the client happens with the loop's lock held.
class Connection {
 public:
  ~Connection() {
    if (!loop_) return;
    client().pa_threaded_mainloop_lock(loop_);
    if (context_) {
      client().pa_context_set_state_callback(context_, nullptr, nullptr);
      client().pa_context_disconnect(context_);
      client().pa_context_unref(context_);
    }
    client().pa_threaded_mainloop_unlock(loop_);
    client().pa_threaded_mainloop_stop(loop_);
    client().pa_threaded_mainloop_free(loop_);
  }

  static Result<std::shared_ptr<Connection>> open(std::chrono::milliseconds limit) {
    if (!client().loaded()) return fail(client().error);
    auto c = std::shared_ptr<Connection>(new Connection());
    c->loop_ = client().pa_threaded_mainloop_new();
    if (!c->loop_) return fail("out of memory");
    client().pa_threaded_mainloop_set_name(c->loop_, "audio-capture");
    c->context_ = client().pa_context_new(client().pa_threaded_mainloop_get_api(c->loop_), "Tessivar Desktop");
    if (!c->context_) return fail("out of memory");
    if (client().pa_threaded_mainloop_start(c->loop_) < 0) return fail("failed to start the sound client's loop");
    Lock lock(*c);
    if (client().pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail(c->error_text());
    auto done = c->wait_until(limit, [&] {
      auto s = client().pa_context_get_state(c->context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!done) return fail("timed out");
    if (client().pa_context_get_state(c->context_) != PA_CONTEXT_READY) return fail(c->error_text());
    return c;
  }

  // Holds the loop's lock for a scope.
  struct Lock {
    explicit Lock(Connection& c) : loop(c.loop_) { client().pa_threaded_mainloop_lock(loop); }
    ~Lock() { client().pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  // Waits, with the lock held by the caller, until `done` or the limit. The
  // lock is let go between looks so that the loop can progress.
  template <class F>
  bool wait_until(std::chrono::milliseconds limit, F done) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      client().pa_threaded_mainloop_unlock(loop_);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      client().pa_threaded_mainloop_lock(loop_);
    }
    return true;
  }

  std::string error_text() const { return client().pa_strerror(client().pa_context_errno(context_)); }
  pa_context* context() const { return context_; }

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// The name of the default output's monitor, or nothing when there is none.
std::optional<std::string> default_monitor(Connection& c, std::chrono::milliseconds limit) {
  struct Query {
    bool done = false;
    std::optional<std::string> sink;
    std::optional<std::string> monitor;
  } q;
  Connection::Lock lock(c);
  pa_operation* op = client().pa_context_get_server_info(
      c.context(),
      [](pa_context*, const pa_server_info* info, void* user) {
        auto* q = static_cast<Query*>(user);
        if (info && info->default_sink_name && *info->default_sink_name) q->sink = info->default_sink_name;
        q->done = true;
      },
      &q);
  if (!op) return std::nullopt;
  bool answered = c.wait_until(limit, [&] { return q.done; });
  client().pa_operation_cancel(op);
  client().pa_operation_unref(op);
  if (!answered || !q.sink) return std::nullopt;
  q.done = false;
  op = client().pa_context_get_sink_info_by_name(
      c.context(), q.sink->c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* user) {
        auto* q = static_cast<Query*>(user);
        if (eol != 0) {
          q->done = true;
          return;
        }
        if (info && info->monitor_source_name && *info->monitor_source_name) q->monitor = info->monitor_source_name;
      },
      &q);
  if (!op) return std::nullopt;
  answered = c.wait_until(limit, [&] { return q.done; });
  client().pa_operation_cancel(op);
  client().pa_operation_unref(op);
  if (!answered) return std::nullopt;
  return q.monitor;
}

class PulseStream final : public CaptureStream {
 public:
  PulseStream(std::shared_ptr<Connection> connection, pa_stream* stream)
      : connection_(std::move(connection)), stream_(stream) {}

  ~PulseStream() override {
    Connection::Lock lock(*connection_);
    client().pa_stream_set_read_callback(stream_, nullptr, nullptr);
    client().pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(client().pa_stream_get_state(stream_))) client().pa_stream_disconnect(stream_);
    client().pa_stream_unref(stream_);
  }

  void set_output_handler(OutputHandler handler) override {
    Connection::Lock lock(*connection_);
    handler_ = std::move(handler);
    client().pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
  }

  Status start(std::chrono::milliseconds limit) override {
    Connection::Lock lock(*connection_);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize =
        static_cast<uint32_t>(client().pa_usec_to_bytes(20'000, client().pa_stream_get_sample_spec(stream_)));
    if (client().pa_stream_connect_record(stream_, kMonitorSource, &attr, PA_STREAM_ADJUST_LATENCY) < 0)
      return fail(connection_->error_text());
    bool settled = connection_->wait_until(limit, [&] {
      auto s = client().pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!settled) return fail("timed out");
    if (client().pa_stream_get_state(stream_) != PA_STREAM_READY) return fail(connection_->error_text());
    return {};
  }

  Status stop(std::chrono::milliseconds limit) override {
    Connection::Lock lock(*connection_);
    if (!PA_STREAM_IS_GOOD(client().pa_stream_get_state(stream_))) return {};
    if (client().pa_stream_disconnect(stream_) < 0) return fail(connection_->error_text());
    bool settled =
        connection_->wait_until(limit, [&] { return !PA_STREAM_IS_GOOD(client().pa_stream_get_state(stream_)); });
    if (!settled) return fail("timed out");
    return {};
  }

 private:
  // On the loop's thread, with its lock held: each fragment peeked is one
  // buffer list; a hole is a buffer without data.
  static void on_read(pa_stream* s, size_t, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    while (client().pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t size = 0;
      if (client().pa_stream_peek(s, &data, &size) < 0 || size == 0) return;
      AudioBuffer buffer{static_cast<const uint8_t*>(data), size};
      SampleBuffer sample;
      sample.buffers = std::span<const AudioBuffer>(&buffer, 1);
      if (self->handler_) self->handler_(sample);
      client().pa_stream_drop(s);
    }
  }

  std::shared_ptr<Connection> connection_;
  pa_stream* stream_;
  OutputHandler handler_;
};

class PulseBackend final : public CaptureBackend {
 public:
  Result<ShareableContent> shareable_content(std::chrono::milliseconds limit) override {
    auto connection = Connection::open(limit);
    if (!connection) return fail(connection.error());
    ShareableContent content;
    if (auto monitor = default_monitor(**connection, limit)) content.displays.push_back(*monitor);
    // The stream made next uses this connection; without a source there is
    // no stream, and the connection goes now.
    std::lock_guard lock(mutex_);
    connection_ = content.displays.empty() ? nullptr : *connection;
    return content;
  }

  Result<std::unique_ptr<CaptureStream>> create_stream(const ShareableContent&, const std::string&) override {
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(mutex_);
      connection = std::exchange(connection_, nullptr);
    }
    if (!connection) return fail("no connection to the sound server");
    Connection::Lock lock(*connection);
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_stream* stream = client().pa_stream_new(connection->context(), "System audio", &spec, nullptr);
    if (!stream) return fail(connection->error_text());
    return std::unique_ptr<CaptureStream>(new PulseStream(connection, stream));
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Connection> connection_;  // from the last content query
};

}  // namespace

std::shared_ptr<CaptureBackend> pulse_backend() { return std::make_shared<PulseBackend>(); }

}  // namespace audio_capture::platform
