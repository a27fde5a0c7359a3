// libcurl, loaded on the first HTTP request rather than when the program
// starts: with what it pulls in (GnuTLS, Kerberos, LDAP, SSH, RTMP, ...) it
// is the largest share of an idle program's memory, and many runs make no
// request at all. The program links no libcurl: these are the library's
// functions that the HTTP client (http_client.cpp) calls, each handing the
// call to the library once it is loaded. When it does not load, no handle
// is made and the error text says why.
//
// These definitions must stay out of the program's dynamic symbols (the
// program exports only what the window module uses): exported, they would
// take the place of libcurl's own functions in libcurl's calls among them.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>
#include <string>
#include <utility>

#include "core/library_on_demand.hpp"

namespace {

// The library's name and ABI version (unchanged since 2006).
constexpr const char* kLibrary = "libcurl.so.4";

#define CURL_FUNCTIONS(X) \
  X(curl_global_init)     \
  X(curl_easy_strerror)   \
  X(curl_easy_init)       \
  X(curl_easy_cleanup)    \
  X(curl_easy_setopt)     \
  X(curl_easy_perform)    \
  X(curl_easy_getinfo)    \
  X(curl_slist_append)    \
  X(curl_slist_free_all)  \
  X(curl_share_init)      \
  X(curl_share_setopt)    \
  X(curl_share_strerror)  \
  X(curl_share_cleanup)

struct Curl {
  std::string error;  // why the library is not there; empty once it is
#define CURL_FIELD(name) decltype(&::name) name = nullptr;
  CURL_FUNCTIONS(CURL_FIELD)
#undef CURL_FIELD
  bool loaded() const { return error.empty(); }
};

const Curl& curl() {
  static const Curl library = [] {
    Curl c;
    core::LibraryOnDemand library(kLibrary, "the HTTP library");
#define CURL_BIND(name) library.bind(c.name, #name);
    CURL_FUNCTIONS(CURL_BIND)
#undef CURL_BIND
    c.error = std::move(library.error);
    return c;
  }();
  return library;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const Curl& c = curl();
  return c.loaded() ? c.curl_global_init(flags) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  const Curl& c = curl();
  return c.loaded() ? c.curl_easy_strerror(code) : c.error.c_str();
}

CURL* curl_easy_init() {
  const Curl& c = curl();
  return c.loaded() ? c.curl_easy_init() : nullptr;
}

// Only a handle the library made reaches the functions below.
void curl_easy_cleanup(CURL* handle) { curl().curl_easy_cleanup(handle); }
CURLcode curl_easy_perform(CURL* handle) { return curl().curl_easy_perform(handle); }

// The option's value is read as the library reads it, by the option's type.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  const Curl& c = curl();
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT)
    rc = c.curl_easy_setopt(handle, option, va_arg(args, long));
  else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB)
    rc = c.curl_easy_setopt(handle, option, va_arg(args, curl_off_t));
  else
    rc = c.curl_easy_setopt(handle, option, va_arg(args, void*));  // data, text, list, callback, blob
  va_end(args);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  CURLcode rc = curl().curl_easy_getinfo(handle, info, va_arg(args, void*));
  va_end(args);
  return rc;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const Curl& c = curl();
  return c.loaded() ? c.curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list) curl().curl_slist_free_all(list);
}

CURLSH* curl_share_init() {
  const Curl& c = curl();
  return c.loaded() ? c.curl_share_init() : nullptr;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  va_list args;
  va_start(args, option);
  const Curl& c = curl();
  CURLSHcode rc;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE)
    rc = c.curl_share_setopt(share, option, va_arg(args, int));
  else
    rc = c.curl_share_setopt(share, option, va_arg(args, void*));  // lock functions, user data
  va_end(args);
  return rc;
}

const char* curl_share_strerror(CURLSHcode code) {
  const Curl& c = curl();
  return c.loaded() ? c.curl_share_strerror(code) : c.error.c_str();
}

CURLSHcode curl_share_cleanup(CURLSH* share) { return curl().curl_share_cleanup(share); }

}  // extern "C"
