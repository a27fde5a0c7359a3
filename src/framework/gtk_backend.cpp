#include "framework/gtk_backend.hpp"
// Before gdkx.h, whose Xlib macros would rename our Status.
#include "framework/gtk_windows.hpp"
#include "framework/x11_hotkeys.hpp"

// Before GDK's X11 header, whose Status macro would rename ours.
#include "framework/desktop_notifications.hpp"
#include "framework/gtk_dialogs.hpp"
#include "framework/logind_wakes.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>

#include "core/diag.hpp"
#include "core/files.hpp"
#include "core/saturating.hpp"
#include "framework/app.hpp"
#include "framework/invoke.hpp"

// Xlib's macro, from gdkx.h, would rename our Status.
#undef Status

namespace framework {

namespace {

int points(double v) { return core::saturating_round<int>(v); }

// How long the screens must stay unchanged before a change is passed on. As
// long as an observer's own drop window for bursts (the island's is 300 ms),
// so two changes passed on are never close enough for the later, newer one
// to be dropped.
constexpr guint kDisplaySettleMs = 300;

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // The application decides: it hides the window or closes it.
  WindowEvent e;
  e.kind = WindowEvent::Kind::CloseRequested;
  static_cast<Window*>(data)->deliver(std::move(e));
  return TRUE;
}

void on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED               ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                         : "was ended";
  const char* uri = webkit_web_view_get_uri(view);
  diag::line("window", std::string("the web content process of ") + (uri ? uri : "a page") + " " + why, "");
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  diag::line("window", std::string("loading ") + uri + " failed", error ? error->message : "");
  return FALSE;
}

// The page bridge, in the top frame of every page before its own scripts:
// window.tessivar.invoke(cmd, args) answers a Promise; listen(event, fn)
// calls fn({event, payload}) for each event emitted and answers a function
// that stops it. Events arrive as the two arguments of __tessivarDeliver.
constexpr const char* kPageBridge = R"js((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.tessivar;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const listeners = new Map();
  const invoke = (cmd, args) => {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(message).then((text) => {
      const answer = JSON.parse(text);
      if ("error" in answer) throw answer.error;
      return answer.ok;
    });
  };
  const listen = (event, fn) => {
    const name = String(event);
    if (typeof fn !== "function") throw new TypeError("listener must be a function");
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(fn);
    return () => {
      const set = listeners.get(name);
      if (set) set.delete(fn);
    };
  };
  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    const value = JSON.parse(payload);
    for (const fn of [...set]) {
      try {
        fn({ event, payload: value });
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    }
  };
  Object.defineProperty(window, "tessivar", { value: Object.freeze({ invoke, listen }), enumerable: true });
  Object.defineProperty(window, "__tessivarDeliver", { value: deliver });
})();)js";

// The one function every event reaches a page through; the event's name and
// its payload (JSON text) are its arguments, never part of a script.
constexpr const char* kDeliverEvent = "window.__tessivarDeliver && window.__tessivarDeliver(event, payload);";

// A page's call waiting for its answer; the reply goes back on the main
// thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Main thread.
  void answer(const std::string& text) {
    JSCValue* value = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

std::string answer_text(Result<json::Value> answer) {
  if (answer) return json::obj({{"ok", std::move(*answer)}}).dump();
  return json::obj({{"error", answer.error()}}).dump();
}

struct AnswerOnMain {
  std::shared_ptr<PendingReply> pending;
  std::string text;
  static gboolean run(gpointer data) {
    std::unique_ptr<AnswerOnMain> self(static_cast<AnswerOnMain*>(data));
    self->pending->answer(self->text);
    return G_SOURCE_REMOVE;
  }
};

bool stays_in_window(std::string_view uri) {
  if (uri == "about:blank" || uri == "about:srcdoc") return true;
  return uri.starts_with(kOwnOrigin) && uri.size() > kOwnOrigin.size() && uri[kOwnOrigin.size()] == '/';
}

bool goes_to_opener(std::string_view uri) {
  for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"}) {
    if (uri.size() > scheme.size() && g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0) return true;
  }
  return false;
}

// The request a page's message carries: {"cmd": text, "args": object}.
Result<Invocation> read_page_message(JSCValue* value) {
  if (!jsc_value_is_string(value)) return fail("invalid request: not a JSON text");
  char* raw = jsc_value_to_string(value);
  auto parsed = json::parse(raw ? raw : "");
  g_free(raw);
  if (!parsed) return fail("invalid request: " + parsed.error());
  if (!parsed->is_object()) return fail("invalid request: not a JSON object");
  const json::Value* cmd = parsed->find("cmd");
  if (!cmd || !cmd->is_string()) return fail("invalid request: `cmd` must be a string");
  Invocation inv;
  inv.command = cmd->as_string();
  if (const json::Value* args = parsed->find("args"); args && !args->is_null()) {
    if (!args->is_object()) return fail("invalid request: `args` must be an object");
    inv.args = *args;
  }
  return inv;
}

}  // namespace

struct GtkBackend::Impl {
  struct Native {
    Impl* impl = nullptr;
    std::string label;
    GtkWidget* widget = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    // The address the view last committed: what a page's call is judged by.
    std::string committed = "about:blank";
  };
  std::map<std::string, std::unique_ptr<Native>> natives;  // by label; main thread only
  PageServer server;
  std::function<Status(const std::string&)> opener;
  std::function<void(Invocation)> deliver;
  std::string admitted_for_tests;  // one address a test loads past the policy
  GMainLoop* loop = nullptr;
  const std::function<bool()>* step = nullptr;
  std::atomic<bool> wake_pending{false};
  // Global shortcuts: their own X connection, read by a watch on this loop.
  std::unique_ptr<X11Hotkeys> hotkeys;
  guint hotkeys_watch = 0;
  X11Hotkeys::Listener shortcuts;
  // Observers of the desktop; main thread only. A display change is passed
  // on once GDK's steps of it have settled; wakes come from the login manager.
  std::vector<std::function<void()>> display_observers, wake_observers;
  bool watching_screen = false;
  guint display_settle = 0;
  std::unique_ptr<LogindWakes> wakes;

  ~Impl() {
    if (hotkeys_watch) g_source_remove(hotkeys_watch);
    if (display_settle) g_source_remove(display_settle);
    if (watching_screen) g_signal_handlers_disconnect_by_data(gdk_screen_get_default(), this);
  }

  // GDK reports each step of one reconfiguration (an output turned off, the
  // screen resized, ...) as a change of its own, the first ones while the
  // sizes are still the old ones: the observers hear the last step, once.
  static void on_screen_changed(GdkScreen*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->display_settle) g_source_remove(self->display_settle);
    self->display_settle = g_timeout_add(kDisplaySettleMs, &Impl::on_display_settled, self);
  }
  static gboolean on_display_settled(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->display_settle = 0;
    run_all(self->display_observers);
    return G_SOURCE_REMOVE;
  }
  // A copy: an observer may add another.
  static void run_all(std::vector<std::function<void()>> observers) {
    for (const auto& observer : observers) observer();
  }
  Status observe(DesktopNotification which, std::function<void()> handler);

  static gboolean on_hotkeys(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->hotkeys->dispatch(self->shortcuts)) return G_SOURCE_CONTINUE;
    self->hotkeys_watch = 0;
    return G_SOURCE_REMOVE;
  }
  // Events a grab's round trip read sit in Xlib's queue, not on the socket.
  static gboolean on_hotkeys_queued(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->hotkeys_watch) (void)on_hotkeys(0, G_IO_IN, self);
    return G_SOURCE_REMOVE;
  }

  GtkWidget* find(const std::string& label) const {
    auto it = natives.find(label);
    return it == natives.end() ? nullptr : it->second->widget;
  }
  GtkWidget* find(const Window& window) const { return find(window.label()); }

  Status request(const std::string& label, const WindowRequest& request);

  // The own pages stay in their windows; an address elsewhere goes to the
  // desktop's opener when it is one a browser or a dialler takes, else it
  // is dropped. WebKit does not say which frame navigates: a frame's
  // navigation off the own origin is treated alike (the own pages' policy
  // keeps other origins out of their frames anyway).
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto* self = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      if (!self->admitted_for_tests.empty() && uri == self->admitted_for_tests) {
        self->admitted_for_tests.clear();
        return FALSE;
      }
      if (stays_in_window(uri)) return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    if (goes_to_opener(uri)) (void)self->opener(uri);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    static_cast<Native*>(data)->committed = uri && *uri ? uri : "about:blank";
  }

  // A page's call: an invocation of the window's application, judged by the
  // address the view committed, whatever the message says.
  static gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
    auto* native = static_cast<Native*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    auto inv = read_page_message(value);
    if (!inv) {
      pending->answer(answer_text(fail(inv.error())));
      return TRUE;
    }
    inv->window_label = native->label;
    inv->webview_label = native->label;
    inv->url = native->committed;
    inv->responder = Responder([pending](Result<json::Value> answer) {
      g_idle_add(&AnswerOnMain::run, new AnswerOnMain{pending, answer_text(std::move(answer))});
    });
    if (native->impl->deliver) native->impl->deliver(std::move(*inv));
    return TRUE;
  }

  struct EmitOnMain {
    Impl* impl;
    std::string event;
    std::string payload;
    static gboolean run(gpointer data) {
      std::unique_ptr<EmitOnMain> self(static_cast<EmitOnMain*>(data));
      for (auto& [label, native] : self->impl->natives) {
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(self->event.c_str()));
        g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(self->payload.c_str()));
        webkit_web_view_call_async_javascript_function(native->view, kDeliverEvent, -1, g_variant_builder_end(&args),
                                                       nullptr, nullptr, nullptr, nullptr, nullptr);
      }
      return G_SOURCE_REMOVE;
    }
  };

  // One request of the own pages: only kOwnOrigin's host answers.
  static void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    PageResponse page;
    if (!self->server || !uri.starts_with(kOwnOrigin) || uri.size() <= kOwnOrigin.size() ||
        uri[kOwnOrigin.size()] != '/') {
      page.status = 404;
      page.mime_type = "text/plain";
      page.body = "not found";
    } else {
      page = self->server(uri.substr(kOwnOrigin.size()));
    }
    GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, page.mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : page.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    soup_message_headers_set_content_type(headers, page.mime_type.c_str(), nullptr);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static gboolean on_wake(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->wake_pending = false;
    if (self->step && !(*self->step)()) {
      gtk_dialogs::cancel_all();  // a dialog's nested loop would hold the end
      g_main_loop_quit(self->loop);
    }
    return G_SOURCE_REMOVE;
  }
};

GtkBackend::GtkBackend()
    : impl_(std::make_unique<Impl>()),
      model_(ModelBackend::Options{.use_system_opener = true, .desktop_tray = true, .say_unshown_tray = true}) {
  // The own pages' scheme is a secure context, as https would be, so the
  // pages keep the features browsers reserve for those.
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "app", &Impl::on_page_request, impl_.get(), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "app");
  impl_->opener = [this](const std::string& url) { return open_url(url); };
}

void GtkBackend::serve_pages(PageServer server) { impl_->server = std::move(server); }

GtkBackend::~GtkBackend() = default;

Result<std::shared_ptr<GtkBackend>> GtkBackend::open() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return fail("no display");
  // Without a GPU, WebKit's accelerated paths abort or paint nothing.
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  gdk_set_allowed_backends("x11");
  // The web view names its data and cache folders after this name, which
  // agents' sandbox profiles deny: it must not follow how the binary was
  // started (renamed or through a link).
  g_set_prgname(files::kProgramName);
  if (!gtk_init_check(nullptr, nullptr)) return fail(std::string("cannot open display ") + display);
  gtk_windows::set_gtk_thread();
  return std::shared_ptr<GtkBackend>(new GtkBackend());
}

// --- the loop ----------------------------------------------------------------------------

void GtkBackend::run_event_loop(const std::function<bool()>& step) {
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  impl_->step = &step;
  if (step()) g_main_loop_run(impl_->loop);
  impl_->step = nullptr;
  g_main_loop_unref(impl_->loop);
  impl_->loop = nullptr;
}

void GtkBackend::wake_event_loop() {
  // One pending wake is enough: it runs everything queued by then.
  if (!impl_->wake_pending.exchange(true)) g_idle_add(&Impl::on_wake, impl_.get());
}

// --- windows -----------------------------------------------------------------------------

void GtkBackend::window_created(Window& window) {
  const WindowSettings& s = window.settings();
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(widget);
  gtk_window_set_title(win, s.title.c_str());
  gtk_window_set_default_size(win, std::max(1, points(s.inner_size.width)), std::max(1, points(s.inner_size.height)));
  GdkGeometry hints{};
  int mask = 0;
  if (s.min_inner_size) {
    hints.min_width = points(s.min_inner_size->width);
    hints.min_height = points(s.min_inner_size->height);
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (s.max_inner_size) {
    hints.max_width = points(s.max_inner_size->width);
    hints.max_height = points(s.max_inner_size->height);
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(win, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  gtk_window_set_resizable(win, s.resizable);
  gtk_window_set_decorated(win, s.decorations);
  gtk_window_set_keep_above(win, s.always_on_top);
  gtk_window_set_keep_below(win, s.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(win, s.skip_taskbar);
  gtk_window_set_accept_focus(win, s.focusable);
  gtk_window_set_focus_on_map(win, s.focus);
  if (s.visible_on_all_workspaces) gtk_window_stick(win);
  if (s.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  else if (s.x && s.y) gtk_window_move(win, points(*s.x), points(*s.y));
  if (s.maximized) gtk_window_maximize(win);
  if (s.fullscreen) gtk_window_fullscreen(win);

  auto native = std::make_unique<Impl::Native>();
  native->impl = impl_.get();
  native->label = s.label;
  native->widget = widget;
  native->content = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(kPageBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(native->content, bridge);
  webkit_user_script_unref(bridge);
  webkit_user_content_manager_register_script_message_handler_with_reply(native->content, "tessivar", nullptr);
  g_signal_connect(native->content, "script-message-with-reply-received::tessivar",
                   G_CALLBACK(&Impl::on_page_message), native.get());
  WebKitWebView* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", native->content, nullptr));
  g_object_unref(native->content);  // the view holds it
  native->view = view;
  g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), native.get());
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), impl_.get());
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, !s.javascript_disabled);
  // Transparent only where a compositor draws what lies behind the window:
  // elsewhere its clear pixels would show black, so it stays opaque and the
  // page's own background shows.
  if (s.transparent && gdk_screen_is_composited(gtk_widget_get_screen(widget))) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) gtk_widget_set_visual(widget, rgba);
    gtk_widget_set_app_paintable(widget, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  } else {
    // The screen's own visual rather than GDK's pick for GL: a tool that
    // reads the screen whole (xwd -root, import) then shows these windows
    // as they are, not black where they lie over another.
    GdkScreen* screen = gtk_widget_get_screen(widget);
    VisualID own = XVisualIDFromVisual(DefaultVisualOfScreen(gdk_x11_screen_get_xscreen(screen)));
    if (GdkVisual* visual = gdk_x11_screen_lookup_visual(screen, own)) gtk_widget_set_visual(widget, visual);
  }
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_gone), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), &window);
  gtk_windows::connect_events(window, widget, GTK_WIDGET(view), s.drag_drop_enabled);
  // A window made again under the same label replaces the old one.
  if (auto old = impl_->natives.find(s.label); old != impl_->natives.end()) {
    g_signal_handlers_disconnect_by_data(old->second->content, old->second.get());
    g_signal_handlers_disconnect_by_data(old->second->view, old->second.get());
  }
  impl_->natives[s.label] = std::move(native);
  if (s.visible) gtk_widget_show(widget);
  if (!s.url.empty()) {
    std::string page = std::string(kOwnOrigin) + "/" + (s.url.starts_with('/') ? s.url.substr(1) : s.url);
    webkit_web_view_load_uri(view, page.c_str());
  }
}

Status GtkBackend::window_request(Window& window, const WindowRequest& request) {
  if (!gtk_windows::on_gtk_thread()) {
    // GTK answers on its own thread only: the request travels there with a
    // copy of its value.
    auto answer = gtk_windows::call_on_gtk_thread<Status>(
        [this, label = window.label(), verb = std::string(request.verb), title = std::string(request.title),
         copy = request]() mutable {
          copy.verb = verb;
          copy.title = title;
          return impl_->request(label, copy);
        });
    return answer ? *answer : fail("the desktop did not answer in time");
  }
  return impl_->request(window.label(), request);
}

Status GtkBackend::Impl::request(const std::string& label, const WindowRequest& request) {
  std::string_view verb = request.verb;
  if (verb == "create") return {};
  GtkWidget* widget = find(label);
  if (!widget) return fail("window not found");
  if (verb == "show") {
    gtk_widget_show(widget);
  } else if (verb == "hide") {
    gtk_widget_hide(widget);
  } else if (verb == "focus") {
    gtk_window_present(GTK_WINDOW(widget));
  } else if (verb == "close") {
    auto& native = natives.at(label);
    g_signal_handlers_disconnect_by_data(native->content, native.get());
    g_signal_handlers_disconnect_by_data(native->view, native.get());
    natives.erase(label);
    gtk_widget_destroy(widget);
  } else {
    return gtk_windows::apply(widget, request);
  }
  return {};
}

Result<uint32_t> GtkBackend::native_window_id(Window& window) {
  GtkWidget* widget = impl_->find(window);
  GdkWindow* native = widget ? gtk_widget_get_window(widget) : nullptr;
  if (!native) return fail("window has no native handle");
  return static_cast<uint32_t>(gdk_x11_window_get_xid(native));
}

int64_t GtkBackend::web_content_pid(Window&) { return 0; }  // WebKitGTK does not expose it

Status GtkBackend::apply_native_overrides(Window& window, std::span<const NativeOverride> overrides) {
  GtkWidget* widget = impl_->find(window);
  if (!widget) return fail("window not found");
  GtkWindow* win = GTK_WINDOW(widget);
  for (const auto& o : overrides) {
    switch (o.kind) {
      case NativeOverride::Kind::Level:
        gtk_window_set_keep_above(win, o.value > 0);
        break;
      case NativeOverride::Kind::CollectionBehavior:
        if (o.value & 0x1) gtk_window_stick(win);
        if (o.value & 0x40) {
          gtk_window_set_skip_taskbar_hint(win, TRUE);
          gtk_window_set_skip_pager_hint(win, TRUE);
        }
        break;
      case NativeOverride::Kind::Shadow:
      case NativeOverride::Kind::Movable:
        break;  // no X11 form
    }
  }
  return {};
}

// --- tests -------------------------------------------------------------------------------

namespace {
struct ScriptRun {
  bool done = false;
  Result<std::string> answer = fail("no answer");
};

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<ScriptRun*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    run->answer = fail(error ? error->message : "script failed");
    if (error) g_error_free(error);
  } else {
    std::string text;
    if (!jsc_value_is_undefined(value)) {
      char* json = jsc_value_to_json(value, 0);
      if (json) text = json;
      g_free(json);
    }
    run->answer = std::move(text);
    g_object_unref(value);
  }
  run->done = true;
}

gboolean keep_turning(gpointer) { return G_SOURCE_CONTINUE; }
}  // namespace

Result<std::string> GtkBackend::run_script_for_tests(const std::string& label, const std::string& body,
                                                     std::chrono::milliseconds limit,
                                                     const std::function<void()>& between) {
  auto it = impl_->natives.find(label);
  if (it == impl_->natives.end()) return fail("window not found");
  // The run outlives a timed-out wait: its callback may still come.
  auto* run = new ScriptRun;
  webkit_web_view_call_async_javascript_function(it->second->view, body.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, on_script_done, run);
  guint tick = g_timeout_add(20, keep_turning, nullptr);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!run->done && std::chrono::steady_clock::now() < deadline) {
    if (between) between();
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  if (!run->done) return fail("no answer within the limit");
  Result<std::string> answer = std::move(run->answer);
  delete run;
  return answer;
}

Status GtkBackend::load_for_tests(const std::string& label, const std::string& url) {
  auto it = impl_->natives.find(label);
  if (it == impl_->natives.end()) return fail("window not found");
  impl_->admitted_for_tests = url;
  webkit_web_view_load_uri(it->second->view, url.c_str());
  return {};
}

Result<bool> GtkBackend::developer_extras_for_tests(const std::string& label) {
  auto it = impl_->natives.find(label);
  if (it == impl_->natives.end()) return fail("window not found");
  return webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(it->second->view)) != FALSE;
}

// --- pages -------------------------------------------------------------------------------

void GtkBackend::confine_web_processes(bool confine) {
  webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), confine);
}

bool GtkBackend::web_processes_confined() const {
  return webkit_web_context_get_sandbox_enabled(webkit_web_context_get_default()) != FALSE;
}

void GtkBackend::deliver_calls_to(std::function<void(Invocation)> deliver) { impl_->deliver = std::move(deliver); }

void GtkBackend::emit_to_pages(std::string_view event, const json::Value& payload) {
  std::string text = payload.dump();
  if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr) ||
      !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    diag::line("window", "an event for the pages was not sent", "not UTF-8");
    return;
  }
  g_idle_add(&Impl::EmitOnMain::run, new Impl::EmitOnMain{impl_.get(), std::string(event), std::move(text)});
}

// --- the desktop -------------------------------------------------------------------------

// Other threads ask the desktop through GTK's thread (a bounded wait).
std::vector<Monitor> GtkBackend::monitors() {
  if (!gtk_windows::on_gtk_thread())
    return gtk_windows::call_on_gtk_thread<std::vector<Monitor>>([this] { return monitors(); }).value_or(std::vector<Monitor>{});
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    int scale = std::max(1, gdk_monitor_get_scale_factor(m));
    const char* model = gdk_monitor_get_model(m);
    out.push_back(Monitor{model && *model ? model : "Monitor " + std::to_string(i + 1),
                          {g.x * scale, g.y * scale},
                          {static_cast<uint32_t>(g.width * scale), static_cast<uint32_t>(g.height * scale)},
                          static_cast<double>(scale)});
  }
  return out;
}

Result<PhysicalPosition> GtkBackend::cursor_position() {
  if (!gtk_windows::on_gtk_thread())
    return gtk_windows::call_on_gtk_thread<Result<PhysicalPosition>>([this] { return cursor_position(); })
        .value_or(fail("pointer position unknown"));
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (!pointer) return fail("pointer position unknown");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
  int scale = m ? std::max(1, gdk_monitor_get_scale_factor(m)) : 1;
  return PhysicalPosition{x * scale, y * scale};
}

Status GtkBackend::observe(DesktopNotification which, std::function<void()> handler) {
  if (!gtk_windows::on_gtk_thread()) {
    auto answer =
        gtk_windows::call_on_gtk_thread<Status>([this, which, handler] { return impl_->observe(which, handler); });
    return answer ? *answer : fail("the desktop did not answer in time");
  }
  return impl_->observe(which, std::move(handler));
}

Status GtkBackend::Impl::observe(DesktopNotification which, std::function<void()> handler) {
  if (which == DesktopNotification::DisplayChanged) {
    if (!watching_screen) {
      GdkScreen* screen = gdk_screen_get_default();
      g_signal_connect(screen, "monitors-changed", G_CALLBACK(&Impl::on_screen_changed), this);
      g_signal_connect(screen, "size-changed", G_CALLBACK(&Impl::on_screen_changed), this);
      watching_screen = true;
    }
    display_observers.push_back(std::move(handler));
    return {};
  }
  if (!wakes) {
    auto listening = LogindWakes::listen([this] { run_all(wake_observers); });
    if (!listening) return fail(listening.error());
    wakes = std::move(*listening);
  }
  wake_observers.push_back(std::move(handler));
  return {};
}
Status GtkBackend::emit_failure(std::string_view) { return {}; }
Status GtkBackend::open_url(const std::string& url) { return model_.open_url(url); }
Status GtkBackend::reveal_path(const std::filesystem::path& path) { return model_.reveal_path(path); }
Status GtkBackend::notify(const std::string& title, const std::string& body) {
  return show_desktop_notification(application_name_, title, body);
}
std::optional<std::vector<std::filesystem::path>> GtkBackend::dialog(const DialogRequest& request) {
  return gtk_dialogs::run(request);
}
void GtkBackend::set_application_name(std::string name) {
  application_name_ = std::move(name);
  g_set_application_name(application_name_.c_str());
}
Status GtkBackend::register_shortcut(const std::string& accelerator) {
  if (!impl_->hotkeys) {
    auto opened = X11Hotkeys::open();
    if (!opened) return fail(opened.error());
    impl_->hotkeys = std::move(*opened);
    impl_->hotkeys_watch = g_unix_fd_add(impl_->hotkeys->readable(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                         &Impl::on_hotkeys, impl_.get());
  }
  auto grabbed = impl_->hotkeys->grab(accelerator);
  g_idle_add(&Impl::on_hotkeys_queued, impl_.get());
  return grabbed;
}

void GtkBackend::deliver_shortcuts_to(std::function<void(const std::string&, ShortcutState)> listener) {
  impl_->shortcuts = std::move(listener);
}
Status GtkBackend::tray_create(const TrayItem& item, TrayListener listener) {
  return model_.tray_create(item, std::move(listener));
}
Status GtkBackend::tray_update(const TrayItem& item) { return model_.tray_update(item); }
void GtkBackend::set_badge(std::optional<std::string> label) { model_.set_badge(std::move(label)); }
void GtkBackend::request_attention(int kind) { model_.request_attention(kind); }

}  // namespace framework

// --- the module --------------------------------------------------------------------------

namespace framework {

std::vector<std::vector<std::string>> GtkBackend::open_dialogs_for_tests() {
  return gtk_dialogs::open_dialogs_for_tests();
}
void GtkBackend::cancel_dialogs_for_tests() { gtk_dialogs::cancel_all(); }

}  // namespace framework

// The window module's entry point (framework::kOpenDesktopSymbol), which the
// program finds with dlsym.
extern "C" [[gnu::visibility("default")]] Result<std::shared_ptr<framework::DesktopBackend>> tessivar_open_desktop() {
  auto opened = framework::GtkBackend::open();
  if (!opened) return fail(opened.error());
  return std::shared_ptr<framework::DesktopBackend>(std::move(*opened));
}
static_assert(std::is_same_v<decltype(&tessivar_open_desktop), framework::OpenDesktop>);
