#pragma once
// The application's fixed configuration, package identity and icons.
#include "core/files.hpp"
#include "framework/config.hpp"

namespace app_config {

inline constexpr const char* kVersion = "1.0.0-rc.73";
inline constexpr const char* kIdentifier = files::kAppIdentifier;
inline constexpr const char* kPackageName = files::kProgramName;

// The content security policy before the asset layer completes it.
extern const char* const kContentSecurityPolicy;
// The updater's release manifest and the public key its signatures verify
// against.
extern const char* const kUpdaterEndpoint;
extern const char* const kUpdaterPublicKey;

framework::AppConfiguration configuration();
framework::PackageInfo package_info();
// "tessivar-desktop@1.0.0-rc.73", computed once.
const std::string& release_name();
// The 32 x 32 RGBA icon, used as the default window icon and the tray image.
framework::RgbaImage app_icon();

}  // namespace app_config
