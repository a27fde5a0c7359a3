/*
 * Lets GLib split the list and decode each URI, then keeps the paths whose host is absent, empty
 * or localhost.
 */
#include "framework/uri_list.hpp"

#include <glib.h>

#include <string>

namespace framework {

std::vector<std::filesystem::path> paths_from_uri_list(std::string_view text) {
  std::vector<std::filesystem::path> out;
  gchar** uris = g_uri_list_extract_uris(std::string(text).c_str());
  for (gchar** uri = uris; uri && *uri; ++uri) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(*uri, &host, nullptr);
    bool here = !host || !*host || g_ascii_strcasecmp(host, "localhost") == 0;
    if (path && here) out.emplace_back(path);
    // Both may be null here, which g_free accepts.
    g_free(path);
    g_free(host);
  }
  g_strfreev(uris);
  return out;
}

}  // namespace framework
