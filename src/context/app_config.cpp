/*
 * Builds the fixed settings the application starts with: its configuration, package identity,
 * release name and icon. configuration() gathers the window, tray, security, build and plugin
 * settings into one value, drawing on the constants above it and on the version and identifier in
 * the header. Each call builds a new value; only the release name is kept between calls. The icon
 * is drawn in code, so it needs no image file.
 */
#include "context/app_config.hpp"

#include "core/panic.hpp"

namespace app_config {

// The literals join into one string, so each piece must end in a space or "; " or two sources
// would merge into one. Resource types without a directive of their own fall back to default-src.
const char* const kContentSecurityPolicy =
    "default-src 'self'; "
    "connect-src 'self' https://github.com https://objects.githubusercontent.com "
    "https://release-assets.githubusercontent.com https://*.tessivar.io https://*.tessivar.dev "
    "wss://*.tessivar.io wss://*.tessivar.dev wss://api.deepgram.com https://www.googleapis.com "
    "https://oauth2.googleapis.com https://accounts.google.com https://tessivar.ai https://i.tessivar.ai "
    "https://*.crash.tessivar.io https://*.crash.tessivar.ai http://127.0.0.1:* http://localhost:*; "
    "img-src 'self' data: https:; "
    "style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; "
    "script-src 'self' 'unsafe-inline'";

const char* const kUpdaterEndpoint =
    "https://api.tessivar.io/storage/v1/object/public/desktop-releases/channels/prerelease/latest.json";

const char* const kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHRlc3NpdmFyIHVwZGF0ZXIga2V5IDRDODM2RjZBNjAyRDVBNjMKUldSaldpMWdhbStEVEtxWUhhTExlSUl4"
    "ZFREYnNKajhUNUVwbnEydzJUSFEyNTJmMW9UQlYrK1cK";

namespace {

// The window is created hidden and stays unseen until something shows it. It opens at 1400 by 900
// and cannot be made smaller than 1024 by 700.
framework::WindowSettings main_window() {
  framework::WindowSettings w;
  w.label = "main";
  w.create = true;
  w.url = "index.html";
  w.title = "Tessivar";
  w.inner_size = {1400, 900};
  w.min_inner_size = framework::LogicalSize{1024, 700};
  w.center = false;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.visible = false;
  w.focus = true;
  w.focusable = true;
  w.transparent = true;
  w.decorations = true;
  w.title_bar_style = framework::TitleBarStyle::Overlay;
  w.hidden_title = true;
  w.shadow = true;
  w.drag_drop_enabled = true;
  w.zoom_hotkeys_enabled = false;
  w.browser_extensions_enabled = false;
  w.allow_link_preview = true;
  w.general_autofill_enabled = true;
  return w;
}

}  // namespace

framework::AppConfiguration configuration() {
  framework::AppConfiguration c;
  c.product_name = "Tessivar";
  c.version = kVersion;
  c.identifier = kIdentifier;
  c.windows = {main_window()};
  c.macos_private_api = true;
  c.with_global_api_object = false;
  framework::TrayIconSettings tray;
  tray.icon_path = "icons/tray-idle.png";
  tray.icon_as_template = true;
  tray.menu_on_left_click = true;
  tray.show_menu_on_left_click = true;
  // Copies the tray settings, so they must be complete by this point.
  c.tray_icon = tray;
  c.security.csp = kContentSecurityPolicy;
  c.security.freeze_prototype = false;
  c.security.dangerous_disable_asset_csp_modification = false;
  c.security.asset_protocol_enabled = false;
  c.build.dev_url = "http://localhost:3001/";
  c.build.frontend_dist = "../out";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  // The updater plugin gets its endpoint and public key from the constants above. The two belong
  // together: a release signed with a different key would not verify.
  c.plugins = json::obj({
      {"deep-link", json::obj({{"desktop", json::obj({{"schemes", json::arr({"tessivar"})}})},
                               {"mobile", json::Value::array()}})},
      {"updater", json::obj({{"endpoints", json::arr({kUpdaterEndpoint})},
                             {"pubkey", kUpdaterPublicKey},
                             {"windows", json::obj({{"installMode", "passive"}})}})},
  });
  return c;
}

// Panics if kVersion is not a semantic version, so a malformed version stops the program instead
// of passing on a wrong one.
framework::PackageInfo package_info() {
  auto version = framework::SemVer::parse(kVersion);
  if (!version) core::panic("invalid package version");
  return framework::PackageInfo{"Tessivar", *version, "Tessivar", "Tessivar Desktop", kPackageName};
}

// The local static is initialised once, even with several threads calling, and the returned
// reference stays valid until the program exits.
const std::string& release_name() {
  static const std::string name = std::string(kPackageName) + "@" + kVersion;
  return name;
}

framework::RgbaImage app_icon() {
  // A rounded dark tile with a light "T": the same pixels serve the window
  // icon and the tray image.
  framework::RgbaImage img;
  // Four bytes per pixel, row by row: pixel (5, 2) starts at (2 * 32 + 5) * 4 = 276. The zero fill
  // makes each pixel transparent until it is painted.
  img.width = img.height = 32;
  img.rgba.assign(32 * 32 * 4, '\0');
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      auto* px = reinterpret_cast<unsigned char*>(&img.rgba[static_cast<size_t>((y * 32 + x) * 4)]);
      // Distances to the nearest edges, so one test serves all four corners. A pixel is cut when
      // it lies outside a circle of radius 4: (1, 1) gives 9 + 9 = 18 > 16 and stays transparent,
      // while (2, 1) gives 4 + 9 = 13 and is painted.
      int dx = std::min(x, 31 - x), dy = std::min(y, 31 - y);
      bool corner = dx < 4 && dy < 4 && (4 - dx) * (4 - dx) + (4 - dy) * (4 - dy) > 16;
      if (corner) continue;
      // The bar spans columns 7 to 24 and the stem 14 to 17; both centre on 15.5, the middle of
      // the tile.
      bool glyph = (y >= 7 && y <= 10 && x >= 7 && x <= 24) || (x >= 14 && x <= 17 && y >= 7 && y <= 25);
      unsigned char v = glyph ? 0xF5 : 0x1E;
      px[0] = px[1] = px[2] = v;
      px[3] = 0xFF;
    }
  return img;
}

}  // namespace app_config
