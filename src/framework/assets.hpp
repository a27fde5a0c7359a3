#pragma once
// The asset provider: the object through which the framework serves the web
// interface. Its four operations, in the order of their slots: set-up,
// look-up of one path, iteration over all assets, script hashes of a page.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

class AppHandle;

enum class CspHashKind : uint8_t { Script, Style };

// One content-security-policy hash source. `text` is a complete source
// expression, quotes included ("'sha256-…='"), and goes into a policy as it
// stands. The text belongs to the provider that answered it and stays valid
// while that provider lives.
struct CspHash {
  CspHashKind kind = CspHashKind::Script;
  std::string_view text;
  friend bool operator==(const CspHash&, const CspHash&) = default;
};

// One stored asset as `iter` yields it: its key ("/index.html") and its
// stored bytes (for the embedded table, the compressed form). Both views stay
// valid while the provider lives.
struct AssetView {
  std::string_view key;
  std::string_view bytes;
};

// Every operation but `setup` may run on any thread, at the same time; a
// provider never reports an error, it answers nothing.
class Assets {
 public:
  virtual ~Assets() = default;

  // Called once when the application is built, before the setup hook.
  virtual void setup(const AppHandle& app) = 0;
  // The asset's content, owned by the caller, or nothing.
  virtual std::optional<std::string> get(std::string_view key) const = 0;
  // Every stored asset, in the provider's own order.
  virtual std::vector<AssetView> iter() const = 0;
  // The hash sources that a page served under `key` may run scripts and
  // styles by.
  virtual std::vector<CspHash> csp_hashes(std::string_view key) const = 0;
};

}  // namespace framework
