#pragma once
// The desktop's dialogs on GTK: a message (info, warning or error, with its
// own button labels), and file choosers to open files or folders (one or
// several) and to save, with the request's filters. GTK runs on one thread
// only; a caller elsewhere has the dialog shown there and waits for the
// user's answer.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/backend.hpp"

namespace framework::gtk_dialogs {

// Shows the dialog and answers the chosen paths (a message answers an empty
// list once acknowledged), or nothing when the user cancelled or closed it.
// On GTK's thread the dialog runs in a nested loop, so the caller's work
// waits while the rest of the desktop keeps turning; from any other thread
// it is shown on GTK's thread and the caller waits for the answer.
std::optional<std::vector<std::filesystem::path>> run(const DialogRequest& request);

// Answers every open dialog as cancelled (the application is ending). Any
// thread; from another one the dialogs close once GTK's loop turns.
void cancel_all();

// Test-only: for each open dialog, its title followed by the texts it shows
// (labels and entries), then a message's "kind: info|warning|error" and, for
// each filter of a file chooser, "filter: <name>:" followed by the names in
// its folder that the filter shows. Any thread.
std::vector<std::vector<std::string>> open_dialogs_for_tests();

}  // namespace framework::gtk_dialogs
