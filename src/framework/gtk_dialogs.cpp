/*
 * Shows message boxes and file choosers for a DialogRequest and blocks the caller until the user
 * answers, whichever thread it calls from. The widgets are touched only on GTK's thread: a caller
 * there turns a nested main loop, while another thread posts the work over and sleeps on a
 * condition variable. Either way one response handler reads the answer, destroys the dialog and
 * then hands the answer to the waiting side. A set of the dialogs on screen links this to the
 * rest: parent choice skips them, cancelling answers them, and tests read their texts.
 */
#include "framework/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "core/text.hpp"
#include "framework/gtk_windows.hpp"

namespace framework::gtk_dialogs {

namespace {

using Answer = std::optional<std::vector<std::filesystem::path>>;
namespace fs = std::filesystem;

using gtk_windows::on_gtk_thread;

// The dialogs shown now; GTK's thread only.
std::set<GtkWidget*>& shown_dialogs() {
  // A dialog is in here from show() until its response handler runs. There is no lock, so other
  // threads must post their work to GTK's thread first.
  static std::set<GtkWidget*> dialogs;
  return dialogs;
}

// Queues `fn` on GTK's thread. Never runs it on the calling thread, even
// when the main loop is idle there (a plain idle source, not
// g_main_context_invoke, which would).
void post_to_gtk(std::function<void()> fn) {
  // The function moves to the heap because it runs after this call has returned; the destroy
  // notify deletes it once the source is gone. G_PRIORITY_DEFAULT keeps it from waiting behind
  // redraws, as the usual idle priority would.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The window a dialog belongs to: the active one, else the first visible
// one, else none.
GtkWindow* parent_window() {
  // The list is ours to free, but the windows in it are only borrowed.
  GList* all = gtk_window_list_toplevels();
  GtkWindow *active = nullptr, *visible = nullptr;
  for (GList* l = all; l && !active; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    // Dialogs shown from here are skipped so that a second dialog hangs on an application window,
    // not on another dialog that may be destroyed first.
    if (shown_dialogs().contains(GTK_WIDGET(w)) || gtk_window_get_window_type(w) != GTK_WINDOW_TOPLEVEL ||
        !gtk_widget_get_visible(GTK_WIDGET(w)))
      continue;
    if (gtk_window_is_active(w)) active = w;
    else if (!visible) visible = w;
  }
  g_list_free(all);
  return active ? active : visible;
}

// Where a file chooser starts: in the default folder, or at the default
// file (selected to open, named to save) in its folder.
void start_at(GtkFileChooser* chooser, const DialogRequest& request) {
  if (!request.default_path || request.default_path->empty()) return;
  std::error_code ec;
  // GTK wants absolute paths, so a relative default is resolved against the current directory.
  fs::path path = fs::absolute(*request.default_path, ec);
  if (ec) return;
  if (fs::is_directory(path, ec)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  fs::path folder = path.parent_path();
  // The name is filled in even when the folder is missing: for "/data/new/a.txt" without
  // "/data/new", the chooser keeps its own folder and still proposes "a.txt".
  if (request.kind == DialogKind::Save) {
    if (fs::is_directory(folder, ec)) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    // Unlike the folder and file setters, which take raw file system bytes, this one takes display
    // text and needs UTF-8.
    gtk_file_chooser_set_current_name(chooser, text::utf8_c_text(path.filename().string()).c_str());
  } else if (fs::exists(path, ec)) {
    gtk_file_chooser_set_filename(chooser, path.c_str());
  } else if (fs::is_directory(folder, ec)) {
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  }
}

// A glob that matches `extension` in any case ("png" gives "*.[pP][nN][gG]");
// "*" alone matches every file.
std::string any_case_pattern(const std::string& extension) {
  // Without this case the star would be escaped below, and "*.\*" matches only names that end in a
  // literal ".*".
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (char c : extension) {
    // Only ASCII letters get a pair; the bytes of other UTF-8 characters pass through unchanged.
    // "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]".
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += g_ascii_tolower(c);
      pattern += g_ascii_toupper(c);
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      pattern += '\\';
      pattern += c;
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// The filters keep the order of the request, and an empty list leaves the chooser unfiltered.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text::utf8_c_text(f.name).c_str());
    for (const auto& extension : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
}

// Builds a message box without showing it. The OK button is always there, Cancel only on request,
// and an empty message falls back to the title so the box is not blank.
GtkWidget* build_message(GtkWindow* parent, const DialogRequest& request) {
  static const std::pair<MessageKind, GtkMessageType> types[] = {{MessageKind::Info, GTK_MESSAGE_INFO},
                                                                 {MessageKind::Warning, GTK_MESSAGE_WARNING},
                                                                 {MessageKind::Error, GTK_MESSAGE_ERROR}};
  GtkMessageType type = GTK_MESSAGE_INFO;
  for (const auto& [kind, gtk] : types)
    if (kind == request.message_kind) type = gtk;
  std::string text = text::utf8_c_text(request.message.empty() ? request.title : request.message);
  // The text goes through "%s" so that a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text::utf8_c_text(request.title).c_str());
  // A given label shows as it is written: GTK would take its underscores
  // for mnemonics, so each is doubled.
  auto label = [](const std::string& given, const char* own) {
    // The built-in labels return before the doubling, so their underscore still marks the
    // mnemonic. A given "save_as" becomes "save__as", which GTK shows as "save_as".
    if (given.empty()) return std::string(own);
    std::string out;
    for (char c : text::utf8_c_text(given)) {
      if (c == '_') out += '_';
      out += c;
    }
    return out;
  };
  if (request.cancel_button)
    gtk_dialog_add_button(GTK_DIALOG(dialog), label(request.cancel_label, "_Cancel").c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), label(request.ok_label, "_OK").c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  return dialog;
}

// Builds the widget for any kind of request, still hidden. A save request ignores both `directory`
// and `multiple`, so it yields at most one path.
GtkWidget* build(const DialogRequest& request) {
  GtkWindow* parent = parent_window();
  std::string title = text::utf8_c_text(request.title);
  GtkWidget* dialog;
  if (request.kind == DialogKind::Message) return build_message(parent, request);
  const bool save = request.kind == DialogKind::Save;
  const bool folder = !save && request.directory;
  if (title.empty()) title = save ? "Save" : folder ? "Choose a folder" : "Open";
  dialog = gtk_file_chooser_dialog_new(
      title.c_str(), parent,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      "_Cancel", GTK_RESPONSE_CANCEL, save ? "_Save" : folder ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, request.multiple && !save);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, save);
  add_filters(chooser, request.filters);
  start_at(chooser, request);
  return dialog;
}

// Must run before the dialog is destroyed, since it reads the chooser's selection. An accepted
// message gives a present but empty list and a refusal gives nullopt, so callers must test for a
// value, not for size.
Answer answer_of(GtkWidget* dialog, DialogKind kind, int response) {
  if (kind == DialogKind::Message) return response == GTK_RESPONSE_OK ? Answer(std::in_place) : std::nullopt;
  // Cancel, Escape and closing the window all land here, as each sends a response other than
  // ACCEPT.
  if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
  std::vector<fs::path> paths;
  GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
  for (GSList* n = names; n; n = n->next) paths.emplace_back(static_cast<const char*>(n->data));
  // Both the list and its strings belong to the caller; the paths above hold copies.
  g_slist_free_full(names, g_free);
  if (paths.empty()) return std::nullopt;
  return paths;
}

// What one open dialog needs to answer. show() allocates it and the response handler frees it, so
// each dialog answers once.
struct Shown {
  DialogKind kind;
  std::function<void(Answer)> done;

  static void on_response(GtkDialog* dialog, int response, gpointer data) {
    std::unique_ptr<Shown> self(static_cast<Shown*>(data));
    // Disconnected first, so that no later response from this dialog can reach the freed data.
    // `done` comes last, when the dialog is already out of the set and destroyed, because it may
    // wake the caller.
    g_signal_handlers_disconnect_by_data(dialog, data);
    Answer answer = answer_of(GTK_WIDGET(dialog), self->kind, response);
    shown_dialogs().erase(GTK_WIDGET(dialog));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    self->done(std::move(answer));
  }
  // Closing the window answers through the response; the widget goes there.
  static gboolean keep_on_delete(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }
};

// Shows the dialog without waiting; `done` gets the answer on GTK's thread.
void show(const DialogRequest& request, std::function<void(Answer)> done) {
  GtkWidget* dialog = build(request);
  shown_dialogs().insert(dialog);
  auto* shown = new Shown{request.kind, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(&Shown::on_response), shown);
  g_signal_connect(dialog, "delete-event", G_CALLBACK(&Shown::keep_on_delete), nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
}

// Walks the widget tree depth first and collects label and entry texts. A hidden widget hides its
// whole subtree, and forall also visits internal children, such as those a dialog builds for
// itself.
void collect_texts(GtkWidget* widget, std::vector<std::string>& out) {
  if (!gtk_widget_get_visible(widget)) return;
  const char* text = GTK_IS_LABEL(widget)   ? gtk_label_get_text(GTK_LABEL(widget))
                     : GTK_IS_ENTRY(widget) ? gtk_entry_get_text(GTK_ENTRY(widget))
                                            : nullptr;
  if (text && *text) out.emplace_back(text);
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) { collect_texts(child, *static_cast<std::vector<std::string>*>(data)); },
        &out);
}

// "filter: <name>:" and the names in the chooser's folder that the filter
// shows, in byte order.
std::string filter_text(GtkFileChooser* chooser, GtkFileFilter* filter) {
  std::string out = std::string("filter: ") + gtk_file_filter_get_name(filter) + ":";
  gchar* folder = gtk_file_chooser_get_current_folder(chooser);
  if (!folder) return out;
  std::set<std::string> shown;
  std::error_code ec;
  // If the folder cannot be opened, the loop has nothing to visit and only the heading is
  // returned.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string path = entry.path().string(), name = entry.path().filename().string();
    GtkFileFilterInfo info{};
    // Tells the filter which fields are filled in; GTK matches patterns against the display name.
    info.contains = static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_FILENAME | GTK_FILE_FILTER_DISPLAY_NAME);
    info.filename = path.c_str();
    info.display_name = name.c_str();
    if (gtk_file_filter_filter(filter, &info)) shown.insert(name);
  }
  g_free(folder);
  for (const auto& name : shown) out += " " + name;
  return out;
}

}  // namespace

// Blocks until the dialog is answered, and returns what answer_of() made of the response.
std::optional<std::vector<std::filesystem::path>> run(const DialogRequest& request) {
  if (on_gtk_thread()) {
    // The caller's work is on this thread: a nested loop turns until the
    // answer, so the rest of the desktop keeps going meanwhile.
    struct Wait {
      Answer answer;
      bool done = false;
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    } wait;
    // Capturing the local by reference works because this frame does not return before the answer
    // has come.
    show(request, [&wait](Answer answer) {
      wait.answer = std::move(answer);
      wait.done = true;
      g_main_loop_quit(wait.loop);
    });
    // A quit sent before the loop runs would be lost, so an answer that is already there must skip
    // the loop.
    if (!wait.done) g_main_loop_run(wait.loop);
    g_main_loop_unref(wait.loop);
    return std::move(wait.answer);
  }
  // Bounded by the user's answer, or by the end of the application, which
  // cancels every open dialog.
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    Answer answer;
    bool done = false;
  };
  // Shared by the waiting thread and the callback, so the mutex outlives whichever finishes first.
  // The request is copied into the posted function for use on GTK's thread.
  auto wait = std::make_shared<Wait>();
  post_to_gtk([wait, request] {
    show(request, [wait](Answer answer) {
      std::lock_guard lock(wait->mutex);
      wait->answer = std::move(answer);
      wait->done = true;
      wait->cv.notify_all();
    });
  });
  std::unique_lock lock(wait->mutex);
  // The predicate covers an answer that arrives before the wait starts, as well as spurious
  // wakeups.
  wait->cv.wait(lock, [&] { return wait->done; });
  return std::move(wait->answer);
}

// Answers every open dialog as if the user had cancelled it. From another thread it only queues
// the work and returns before the dialogs are gone.
void cancel_all() {
  if (!on_gtk_thread()) return post_to_gtk(cancel_all);
  // Iterates over a copy, because each response runs its handler at once and erases the dialog
  // from the set.
  auto open = shown_dialogs();
  for (GtkWidget* dialog : open) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
}

// Gives one list per dialog: the title first, even when empty, then the visible texts, then the
// message kind or the filters. The dialogs come in set order, not in the order they were opened.
std::vector<std::vector<std::string>> open_dialogs_for_tests() {
  using Texts = std::vector<std::vector<std::string>>;
  return gtk_windows::call_on_gtk_thread<Texts>([] {
           Texts out;
           for (GtkWidget* dialog : shown_dialogs()) {
             std::vector<std::string> texts;
             const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
             texts.emplace_back(title ? title : "");
             collect_texts(dialog, texts);
             if (GTK_IS_MESSAGE_DIALOG(dialog)) {
               GtkMessageType type = GTK_MESSAGE_OTHER;
               g_object_get(dialog, "message-type", &type, nullptr);
               texts.push_back(type == GTK_MESSAGE_WARNING ? "kind: warning"
                               : type == GTK_MESSAGE_ERROR ? "kind: error"
                                                           : "kind: info");
             }
             if (GTK_IS_FILE_CHOOSER(dialog)) {
               GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
               for (GSList* f = filters; f; f = f->next)
                 texts.push_back(filter_text(GTK_FILE_CHOOSER(dialog), GTK_FILE_FILTER(f->data)));
               // Only the list is freed; the filters still belong to the chooser.
               g_slist_free(filters);
             }
             out.push_back(std::move(texts));
           }
           return out;
         })
      .value_or(Texts{});
}

}  // namespace framework::gtk_dialogs
