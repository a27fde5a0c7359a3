#include "capture/capture_window.hpp"

#include "framework/app.hpp"

namespace capture_window {

Status toggle_capture_window(const framework::AppHandle& app) {
  return app.run_on_main_thread([app] {
    auto window = app.get_window("capture");
    if (!window) {
      framework::WindowSettings s;
      s.label = "capture";
      s.url = "capture.html";
      s.visible = false;
      s.focus = false;
      s.transparent = true;
      s.decorations = false;
      s.always_on_top = true;
      s.inner_size = {560, 320};
      auto created = app.create_window(s);
      if (!created) return;
      window = *created;
    }
    if (window->is_visible()) {
      (void)window->hide();
    } else {
      (void)window->show();
      (void)window->set_focus();
    }
  });
}

}  // namespace capture_window
