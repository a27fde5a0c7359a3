#include "core/x11_connection.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

// Last: the X headers define macros (Status, Bool, None) that our headers
// would trip over.
#include <X11/Xlib.h>

namespace x11 {

namespace {

struct Record {
  std::optional<XErrorEvent> first_error;
  bool lost = false;
};

// Keyed by connection. Xlib's handlers are process-wide, so every connection
// of the process shares them; the map keeps each connection's errors its own.
std::mutex& records_mutex = *new std::mutex;
std::map<Display*, Record>& records = *new std::map<Display*, Record>;

int note_error(Display* d, XErrorEvent* event) {
  std::lock_guard lock(records_mutex);
  auto it = records.find(d);
  if (it != records.end() && !it->second.first_error) it->second.first_error = *event;
  return 0;
}

void note_lost(Display* d) {
  std::lock_guard lock(records_mutex);
  if (auto it = records.find(d); it != records.end()) it->second.lost = true;
}

int note_io_error(Display* d) {
  note_lost(d);
  return 0;
}

// Called instead of exit() once the connection is lost: the call that was
// talking to the server fails and the process goes on.
void keep_running(Display* d, void*) { note_lost(d); }

}  // namespace

Result<Connection> Connection::open() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    XSetErrorHandler(note_error);
    XSetIOErrorHandler(note_io_error);
  });
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return fail("no X display (DISPLAY is not set)");
  Display* d = XOpenDisplay(name);
  if (!d) return fail(std::string("cannot open X display ") + name);
  {
    std::lock_guard lock(records_mutex);
    records[d] = Record{};
  }
  XSetIOErrorExitHandler(d, keep_running, nullptr);
  return Connection(d);
}

Connection::Connection(Connection&& other) noexcept : display_(other.display_) { other.display_ = nullptr; }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    this->~Connection();
    display_ = other.display_;
    other.display_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (!display_) return;
  XCloseDisplay(display_);
  std::lock_guard lock(records_mutex);
  records.erase(display_);
  display_ = nullptr;
}

bool Connection::lost() const {
  std::lock_guard lock(records_mutex);
  auto it = records.find(display_);
  return it == records.end() || it->second.lost;
}

std::optional<std::string> Connection::sync_error() {
  if (lost()) return std::string("the X server connection was lost");
  XSync(display_, False);
  std::optional<XErrorEvent> error;
  {
    std::lock_guard lock(records_mutex);
    auto& r = records[display_];
    if (r.lost) return std::string("the X server connection was lost");
    error = r.first_error;
    r.first_error.reset();
  }
  if (!error) return std::nullopt;
  char text[256] = {};
  XGetErrorText(display_, error->error_code, text, sizeof text);
  return std::string(text) + " (request " + std::to_string(error->request_code) + ")";
}

}  // namespace x11
