/*
 * Builds the status-bar icon and routes its events. setup_tray picks an image, attaches the quit
 * menu and installs both handlers. A menu event can end the application, while a left-button
 * release is turned by tray_rect into a physical-pixel rectangle and handed to the popover toggle
 * on the main thread. The badge and recording updates look the icon up again by kTrayId and return
 * quietly when it is not found.
 */
#include "shell/tray.hpp"

#include "framework/app.hpp"
#include "framework/tray.hpp"
#include "shell/menubar_window.hpp"

namespace tray {

namespace {

constexpr const char* kIdleImage = "tray-idle.png";
constexpr const char* kRecordingImage = "tray-recording.png";
constexpr const char* kQuitId = "quit";

}  // namespace

Result<framework::RgbaImage> load_tray_icon(const framework::AppHandle& app, const std::string& file_name) {
  auto dir = framework::resource_dir(app);
  if (!dir) return fail(dir.error());
  return framework::load_png_file(*dir / "icons" / file_name);
}

Status setup_tray(const framework::AppHandle& app) {
  framework::MenuItem quit;
  quit.id = kQuitId;
  quit.label = "Quit Tessivar";
  framework::Menu menu{{framework::MenuItem::separator(), quit}};

  auto image = load_tray_icon(app, kIdleImage);
  if (!image) {
    const framework::RgbaImage& fallback = app.default_window_icon();
    // A fallback with a zero side counts as no image at all, and the error keeps the reason the
    // idle image failed to load.
    if (fallback.width == 0 || fallback.height == 0)
      return fail("no tray image: " + image.error() + ", and the application has no default window icon");
    image = fallback;
  }

  framework::TrayIconBuilder builder;
  builder.id = kTrayId;
  builder.icon = std::move(*image);
  builder.icon_as_template = true;
  builder.menu = std::move(menu);
  builder.menu_on_left_click = false;
  builder.on_menu_event = handle_menu_event;
  builder.on_tray_event = handle_tray_event;
  auto icon = framework::build_tray_icon(app, std::move(builder));
  if (!icon) return fail(icon.error());
  return {};  // the application holds the icon from here on
}

void handle_menu_event(const framework::AppHandle& app, const framework::MenuEvent& event) {
  if (event.id == kQuitId) app.exit(0);
}

menubar_window::TrayRect tray_rect(const framework::AppHandle& app, const framework::TrayEvent& event) {
  const auto& pos = event.rect_position;
  const auto& size = event.rect_size;
  // The reported rectangle is used as it is only when both halves are physical; otherwise its
  // position is dropped and rebuilt from the pointer.
  if (!pos.logical && !size.logical) return {pos.x, pos.y, size.width, size.height};
  double width = size.width, height = size.height;
  if (size.logical) {
    double scale = 1.0;
    // Right and bottom edges are exclusive, so a pointer on the border of two adjoining monitors
    // matches one of them; with no match the scale stays 1. A 24x24 logical icon at scale 2 with
    // the pointer at (1000, 20) gives {976, -4, 48, 48}.
    for (const auto& m : app.backend().monitors()) {
      if (event.x >= m.position.x && event.y >= m.position.y && event.x < m.position.x + double(m.size.width) &&
          event.y < m.position.y + double(m.size.height)) {
        scale = m.scale_factor;
        break;
      }
    }
    width *= scale;
    height *= scale;
  }
  // The icon is taken to be centred on the pointer.
  return {event.x - width / 2, event.y - height / 2, width, height};
}

void handle_tray_event(framework::TrayIcon& tray, const framework::TrayEvent& event) {
  // Acting on the release alone makes one click toggle once, not on press and release both.
  if (event.kind != framework::TrayEvent::Kind::Click || event.button != framework::MouseButton::Left ||
      event.button_state != framework::MouseButtonState::Up)
    return;
  framework::AppHandle app = tray.app();
  // Computed before the hop, because the closure may run after the event reference has gone.
  menubar_window::TrayRect rect = tray_rect(app, event);
  (void)app.run_on_main_thread([app, rect] { menubar_window::toggle_menubar_window(app, rect); });
}

void tray_update_badge(const framework::AppHandle& app, uint32_t count) {
  auto icon = framework::tray_by_id(app, kTrayId);
  if (!icon) return;
  (void)icon->set_title(count == 0 ? std::nullopt : std::optional<std::string>(std::to_string(count)));
}

void tray_set_recording_icon(const framework::AppHandle& app, bool recording) {
  auto icon = framework::tray_by_id(app, kTrayId);
  if (!icon) return;
  auto image = load_tray_icon(app, recording ? kRecordingImage : kIdleImage);
  if (!image) return;
  (void)icon->set_icon(std::move(*image));
}

}  // namespace tray
