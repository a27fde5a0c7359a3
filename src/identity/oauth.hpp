#pragma once
// Loopback OAuth sign-in: the authorization address gets a loopback
// "redirect_to", is opened in the browser, and a one-shot HTTP listener on
// 127.0.0.1 takes the browser's callback and hands back its code or error.
// The code is never exchanged or stored here.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace oauth {

struct OAuthResult {
  bool success = false;
  std::optional<std::string> code;
  std::optional<std::string> error;
  friend bool operator==(const OAuthResult&, const OAuthResult&) = default;
};
// {"success", "code", "error"}, absent values as null.
json::Value to_json(const OAuthResult& result);

class CancelSender;

// Shared state: the cancel handle of the most recent pending flow.
class OAuthManager {
 public:
  OAuthManager();
  ~OAuthManager();
  OAuthManager(const OAuthManager&) = delete;
  OAuthManager& operator=(const OAuthManager&) = delete;

  struct Pending {
    uint64_t flow = 0;
    std::unique_ptr<CancelSender> sender;
  };
  core::Guarded<std::optional<Pending>>& pending() { return pending_; }

 private:
  core::Guarded<std::optional<Pending>> pending_;
};

// Opens an address in the user's browser (the framework's opener).
using Opener = std::function<Status(const std::string& url)>;
// Gives the main window the focus; nothing when it does not exist.
using FocusMain = std::function<void()>;

struct FlowOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(300);
};

// One sign-in flow. Blocks the calling thread until the callback arrives, the
// flow times out or it is cancelled (run it on the blocking pool). Only https
// addresses are opened (http only to a loopback host); when the address
// carries a "state", a callback's code is accepted only with the same state.
Result<OAuthResult> oauth_start(OAuthManager& manager, const std::string& auth_url, const Opener& open,
                                const FocusMain& focus_main, const FlowOptions& options = {});
// Cancels the pending flow, if any.
Status oauth_cancel(OAuthManager& manager);

// "&", "<", ">", double and single quote, in that order.
std::string html_escape(std::string_view text);
// The page answered to the browser; heading and message are escaped here.
std::string callback_page(std::string_view heading, std::string_view message);

}  // namespace oauth
