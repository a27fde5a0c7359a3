#include "shell/startup.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "brokers/broker_states.hpp"
#include "capture/perf.hpp"
#include "context/asset_protocol.hpp"
#include "context/asset_table.hpp"
#include "context/generated.hpp"
#include "context/static_route_assets.hpp"
#include "core/diag.hpp"
#include "core/os.hpp"
#include "core/panic.hpp"
#include "framework/bridge.hpp"
#include "framework/frontmost/desktop.hpp"
#include "framework/desktop_backend.hpp"
#include "framework/model_backend.hpp"
#include "framework/plugins.hpp"
#include "harvest/ambient_usage_state.hpp"
#include "identity/auth_keychain.hpp"
#include "identity/device_identity.hpp"
#include "identity/file_io.hpp"
#include "identity/keychain.hpp"
#include "identity/oauth.hpp"
#include "local_harness/discovery/node_toolchains.hpp"
#include "local_harness/isolation/sandbox_profiles.hpp"
#include "local_harness/runtime/harness_state.hpp"
#include "local_harness/runtime/spawn_command.hpp"
#include "local_harness/worktrees/checkout_roots.hpp"
#include "local_harness/worktrees/trusted_git.hpp"
#include "meetings/meeting_states.hpp"
#include "shell/exit_signals.hpp"
#include "shell/hooks.hpp"
#include "shell/power.hpp"

namespace shell {

namespace {

std::mutex fault_mutex;
std::function<void()> faults[2];

struct ContextThread {
  std::optional<framework::Context> context;
  bool panicked = false;
};

void* build_context_on_thread(void* arg) {
  auto* job = static_cast<ContextThread*>(arg);
  bool ok = core::run_catching("generate-context", [&] {
    run_test_fault(FaultStage::Context);
    auto embedded = std::make_shared<context::EmbeddedAssets>(context::embedded_asset_table());
    job->context = run::inner(std::move(embedded));
  });
  job->panicked = !ok;
  return nullptr;
}

// The own pages: the application's assets with their completed policies.
void serve_pages(const framework::AppHandle& app) {
  std::weak_ptr<framework::AppCore> weak = app.shared();
  app.backend().serve_pages([weak](std::string_view path) {
    framework::PageResponse page;
    framework::AppHandle handle(weak.lock());
    framework::Assets* assets = handle ? handle.assets() : nullptr;
    if (!assets) {
      page.status = 404;
      page.mime_type = "text/plain";
      page.body = "no assets";
      return page;
    }
    auto served = context::serve_asset_request(*assets, path, handle.config().security.csp);
    page.status = served.status;
    page.mime_type = std::move(served.mime_type);
    page.headers = std::move(served.headers);
    page.body = std::move(served.body);
    return page;
  });
}

// Web content runs under bubblewrap where the sandbox launcher shows that it
// can confine here; else without it, and standard error says why. The check
// began at the start of run(); this waits for its answer.
void confine_web_content(framework::DesktopBackend& desktop) {
  auto launcher = local_harness::sandbox_launcher();
  desktop.confine_web_processes(launcher.has_value());
  if (!launcher) diag::line("window", "web content runs without a sandbox", launcher.error());
}

template <class T, class... Args>
std::shared_ptr<T> make(Args&&... args) {
  return std::make_shared<T>(std::forward<Args>(args)...);
}

}  // namespace

void set_fault_for_tests(FaultStage stage, std::function<void()> fault) {
  std::lock_guard lock(fault_mutex);
  faults[static_cast<int>(stage)] = std::move(fault);
}

void run_test_fault(FaultStage stage) {
  std::function<void()> fault;
  {
    std::lock_guard lock(fault_mutex);
    fault = faults[static_cast<int>(stage)];
  }
  if (fault) fault();
}

framework::Context create_context() {
  constexpr size_t kStack = 8 * 1024 * 1024;
  ContextThread job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_on_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) core::panic("unable to create thread with 8MiB stack: " + core::os_error(rc));
  pthread_setname_np(thread, "gen-context");
  pthread_join(thread, nullptr);
  if (job.panicked || !job.context) {
    diag::raw_line("[Startup] the generated context panicked during creation");
    std::fflush(nullptr);
    ::_exit(101);
  }
  return std::move(*job.context);
}

void install_route_assets(framework::Context& context) {
  std::shared_ptr<framework::Assets> taken = std::move(context.assets);
  context.assets = std::make_shared<static_route_assets::EmptyAssets>();
  context.assets = std::make_shared<static_route_assets::DesktopStaticRouteAssets>(std::move(taken));
}

Result<framework::App> build_application(framework::Context context, std::shared_ptr<framework::Backend> backend,
                                         const std::vector<std::string>& deep_links) {
  framework::Builder builder;
  // The web interface's store never reaches the files that hold grants or
  // tasks: what they allow is decided by the program, not by the pages.
  builder.plugin(std::make_unique<framework::StorePlugin>(
                     std::set<std::string>{std::string(file_io::kGrantsFileName), "local-harness.json"}))
      .plugin(std::make_unique<framework::OpenerPlugin>())
      .plugin(std::make_unique<framework::OsInfoPlugin>())
      .plugin(std::make_unique<framework::UpdaterPlugin>())
      .plugin(std::make_unique<framework::GlobalShortcutPlugin>())
      .plugin(std::make_unique<framework::NotificationPlugin>())
      .plugin(std::make_unique<framework::DeepLinkPlugin>())
      .plugin(std::make_unique<framework::WindowStatePlugin>(std::set<std::string>{"notch", "menubar", "capture"}))
      .plugin(std::make_unique<framework::DialogPlugin>());

  builder.manage(make<oauth::OAuthManager>())
      .manage(make<local_harness::LocalHarnessState>())
      .manage(make<mcp_broker::McpBrokerState>())
      .manage(make<verification_env_broker::VerificationEnvBrokerState>())
      .manage(make<auth_keychain::AuthKeychainStore>())
      .manage(make<keychain::KeychainStore>())
      .manage(make<device_identity::DeviceIdentityStore>())
      .manage(make<audio_capture::SharedCaptureState>(audio_capture::create_shared_state()))
      .manage(make<audio_file::SharedAudioFileState>(audio_file::create_shared_state()))
      .manage(make<notch_state::SharedNotchState>())
      .manage(make<power::LocalCustodyPowerState>())
      .manage(make<meeting_detection::MeetingDetectionState>(
          std::make_shared<core::Guarded<meeting_detection::Detection>>()))
      .manage(make<meeting_session::SharedMeetingSession>())
      .manage(make<granola_sync::GranolaSyncState>(granola_sync::create_shared_state()))
      .manage(make<file_io::FileIoGrantState>())
      .manage(make<ambient_usage::AmbientUsageState>());

  auto desktop = std::dynamic_pointer_cast<framework::DesktopBackend>(backend);
  if (desktop) confine_web_content(*desktop);
  builder.on_window_event(handle_window_event).invoke_handler(handle_invoke).setup(setup_app);
  auto app = builder.build(std::move(context), std::move(backend));
  if (!app) return app;
  app->handle().plugin<framework::DeepLinkPlugin>().set_current(deep_links);
  serve_pages(app->handle());
  if (desktop) {
    // The backend lives as long as the process; so does what it holds.
    desktop->set_application_name(app->handle().config().product_name);
    desktop->deliver_calls_to([delivery = *app](framework::Invocation inv) { delivery.deliver_ipc(std::move(inv)); });
    app->handle().add_event_listener([desktop](std::string_view event, const json::Value& payload) {
      desktop->emit_to_pages(event, payload);
    });
    desktop->deliver_shortcuts_to([handle = app->handle()](const std::string& accelerator,
                                                          framework::ShortcutState state) {
      handle.plugin<framework::GlobalShortcutPlugin>().trigger(handle, accelerator, state);
    });
  }
  return app;
}

void run(RunOptions options) {
  perf::mark("run:start");
  // Whether web content runs confined is the sandbox launcher's answer (a
  // bubblewrap run): asked now, on a thread, while the context is built, and
  // awaited by confine_web_content before the first window.
  if (!options.headless) local_harness::check_sandbox_launcher_early();
  // Known checkout roots are gathered from the start, so that no program is
  // ever resolved from inside one.
  local_harness::install_checkout_root_registry();
  local_harness::install_node_toolchain_discovery();
  local_harness::install_sandboxed_tool_commands();
  framework::Context context = create_context();
  install_route_assets(context);
  perf::mark("static-assets-installed");
  auto app = build_application(std::move(context), options.backend, options.deep_links);
  if (!app) core::panic("error while building the application: " + app.error());
  // Tests and tools set the model desktop (what is in front, which windows
  // show) through the bridge when no display answers.
  framework::register_bridge_injection("desktop", frontmost::set_model_from_json);
  // A display change or a wake, posted on the main thread as the desktop would.
  framework::register_bridge_injection("display-change", [handle = app->handle()](const json::Value&) {
    return framework::post_model_notification(handle, framework::DesktopNotification::DisplayChanged);
  });
  framework::register_bridge_injection("wake", [handle = app->handle()](const json::Value&) {
    return framework::post_model_notification(handle, framework::DesktopNotification::Wake);
  });
  local_harness::register_spawn_bridge_injections();
  // Tests shrink the git time that one host road may take.
  framework::register_bridge_injection("host-git-road-limit", [](const json::Value& request) -> Status {
    const json::Value* seconds = request.find("seconds");
    if (!seconds || !seconds->is_number()) return fail("host-git-road-limit needs \"seconds\"");
    local_harness::set_host_git_road_limit_for_tests(seconds->as_u64());
    return {};
  });
  // A logout or a service manager's stop takes the same exit as quitting.
  route_exit_signals(app->handle());
  if (options.headless) framework::run_headless_bridge(*app, handle_run_event);
  app->run(handle_run_event);
}

}  // namespace shell
