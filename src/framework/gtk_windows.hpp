#pragma once
// The desktop backend's window values and events: requests applied to a GTK
// window, its moves, resizes, scale changes, destruction and file drops
// delivered to the application's window, and calls made on the thread that
// runs GTK. Internal to the framework; no toolkit header here.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "framework/backend.hpp"

struct _GtkWidget;

namespace framework::gtk_windows {

// The calling thread runs GTK from here on (once, when GTK starts).
void set_gtk_thread();
bool on_gtk_thread();

// Runs `work` on the thread that runs GTK and waits at most `limit` for it;
// false when it did not run in time (it may still run later: it holds what
// it needs). On that thread itself it runs at once.
bool run_on_gtk_thread(std::function<void()> work, std::chrono::milliseconds limit);

inline constexpr std::chrono::milliseconds kGtkCallLimit{10000};

// The answer of `work`, computed on the thread that runs GTK; nothing when
// that thread did not answer in time.
template <class T>
std::optional<T> call_on_gtk_thread(std::function<T()> work) {
  auto out = std::make_shared<std::optional<T>>();
  if (!run_on_gtk_thread([out, work = std::move(work)] { out->emplace(work()); }, kGtkCallLimit))
    return std::nullopt;
  return std::move(*out);
}

// Applies a request that carries a value (title, place, size, stacking,
// pointer input, maximizing, dragging) to the GTK window `widget`, in
// physical pixels where the request speaks them; a hidden window shows at
// the place it was last given. Verbs it does not know are accepted as they
// are.
Status apply(_GtkWidget* widget, const WindowRequest& request);

// Delivers the GTK window's moves and resizes (physical pixels, only when
// they change), focus changes (a loss that GTK takes back at once is
// none), scale changes and destruction to `window`; file drops on `view`
// too when `file_drops` (the page then never sees dragged files).
void connect_events(Window& window, _GtkWidget* widget, _GtkWidget* view, bool file_drops);

}  // namespace framework::gtk_windows
