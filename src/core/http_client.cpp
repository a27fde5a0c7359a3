/*
 * Runs HTTP and HTTPS requests on libcurl, with a new easy handle for each one. Client::stream
 * does the work: it checks the request, sets the options, then blocks in curl_easy_perform while
 * the callbacks feed header lines, body chunks and cancel checks to one Transfer on its stack. The
 * Transfer picks the final head, passes it to the caller before the body, enforces the size limit
 * and records why a callback stopped, which takes precedence over libcurl's error. send and
 * download are sinks over stream that gather the body in memory or in a file. Both create
 * functions set the library up first.
 */
#include "core/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/crypto.hpp"
#include "core/os.hpp"
#include "core/text.hpp"

namespace http {

namespace {

struct Reason {
  int status;
  std::string_view phrase;
};

// The array size is fixed at 64, so the two zero rows at the end are padding. A new code takes the
// place of one of them.
constexpr std::array<Reason, 64> kReasons = {{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
    {0, ""},
    {0, ""},
}};

// The library is set up once, before any handle exists.
Status global_init() {
  static std::once_flag once;
  // The result is kept, so a failed setup is not tried again: later callers get the same error
  // text.
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return fail(curl_easy_strerror(code));
  return {};
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case, so one range covers both: 'A' (0x41)
  // becomes 'a' (0x61). Bytes from 0x80 up stay above 'z' and are refused.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  // The loop would accept an empty string, so it is refused here: neither a method nor a header
  // name may be empty.
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

// A line break in a value would let it start a header of its own: "1\\r\\nB: 2" would go out as
// two lines. A NUL would cut the value short, since libcurl takes header lines as C strings.
bool is_valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// Line ends are stripped only at the back, because libcurl hands over header lines with their CR
// LF still on. The result is a view into the argument and lives no longer than it.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> parse_decimal(std::string_view s) {
  // Nineteen digits cannot overflow: 9999999999999999999 is below the 64-bit maximum of
  // 18446744073709551615, while some twenty-digit numbers are above it. Signs, blanks and lists
  // such as "5, 5" are refused by the digit check below.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// Header lines may carry credentials (Authorization): every copy is zeroed
// before its memory is given back.
struct Slist {
  curl_slist* list = nullptr;
  ~Slist() {
    // The strings must be wiped before the list is freed, as the nodes can no longer be read
    // afterwards.
    for (curl_slist* n = list; n; n = n->next) crypto::secure_zero(n->data, std::strlen(n->data));
    curl_slist_free_all(list);
  }
  bool append(std::string line) {
    // libcurl copies the line, so the local string can be wiped at once. On failure it returns
    // null and leaves the list as it was; `list` therefore keeps its old value and the destructor
    // still frees it.
    curl_slist* next = curl_slist_append(list, line.c_str());
    crypto::secure_zero(line);
    if (!next) return false;
    list = next;
    return true;
  }
};

struct EasyHandle {
  CURL* h = curl_easy_init();
  ~EasyHandle() {
    if (h) curl_easy_cleanup(h);
  }
};

// Sockets are never inherited by children.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* addr) {
  // The flag is part of the socket call itself, so another thread that forks and executes a
  // program cannot do so between creation and a later fcntl.
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset. The text is copied because a later change to
  // the environment may invalidate the pointer from getenv.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// One transfer: the head being received, the caller's sinks and what went
// wrong inside a callback.
struct Transfer {
  // The handle and the sinks below are borrowed from stream, which outlives their use because the
  // transfer runs inside that call.
  CURL* easy = nullptr;
  bool follow = false;
  bool head_only = false;
  uint64_t max_body = UINT64_MAX;
  const Client::HeadSink* on_head = nullptr;
  const Client::ChunkSink* on_chunk = nullptr;
  const std::function<bool()>* cancelled = nullptr;

  Head head;
  bool in_head = false;        // a status line has been read, its end not yet
  bool head_complete = false;  // the latest head has ended
  bool delivered = false;      // the final head went to the caller
  uint64_t received = 0;
  std::optional<Error> stop;

  // Runs at most once per transfer: from the end of the head when redirects are not followed, else
  // from the first body chunk or after the transfer. A false result means `stop` holds the reason.
  bool deliver_head() {
    delivered = true;
    char* effective = nullptr;
    // The string belongs to the handle, so it is copied into the head. It is read this late so
    // that it names the last URL after redirects.
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) head.url = effective;
    // The answer to HEAD may announce the length of a body that is never sent, so its
    // Content-Length is not held against the limit.
    if (!head_only) {
      if (auto length = head.content_length(); length && *length > max_body) {
        stop = Error{ErrorKind::TooLarge, too_large_text(), true};
        return false;
      }
    }
    if (on_head && *on_head) {
      if (auto st = (*on_head)(head); !st) {
        stop = Error{ErrorKind::Stopped, st.error(), true};
        return false;
      }
    }
    return true;
  }

  std::string too_large_text() const { return "response body is larger than " + std::to_string(max_body) + " bytes"; }

  // Called with each whole header line of every response, redirects and
  // interim answers included.
  bool header_line(std::string_view line) {
    // A status line starts a new head and drops the previous one, so headers of a redirect or a
    // 1xx answer never mix with those of the final response.
    if (line.starts_with("HTTP/")) {
      head.status = 0;
      head.headers.clear();
      in_head = true;
      head_complete = false;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        // The three characters after the first space are the code: "HTTP/1.1 404 Not Found" gives
        // "404", and so does "HTTP/2 404". If they are not all digits the status stays 0.
        std::string_view code = line.substr(sp + 1, 3);
        if (auto n = parse_decimal(code)) head.status = static_cast<int>(*n);
      }
      return true;
    }
    if (!in_head) return true;  // trailers
    std::string_view trimmed = trim_ows(line);
    if (trimmed.empty()) {
      in_head = false;
      head_complete = true;
      // A 1xx head is not final, so it is not delivered. When redirects are followed, a finished
      // head may still be that of a hop, so delivery waits for body bytes or the end of the
      // transfer.
      if (head.status >= 200 && !follow && !delivered) return deliver_head();
      return true;
    }
    // A line that begins with a blank continues the previous header, and is joined to it with one
    // space: "X: a" followed by "  b" gives the value "a b".
    if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
      head.headers.back().value += ' ';
      head.headers.back().value += trimmed;
      return true;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    head.headers.push_back(Header{std::string(trim_ows(line.substr(0, colon))),
                                  std::string(trim_ows(line.substr(colon + 1)))});
    return true;
  }

  bool body_chunk(std::string_view chunk) {
    if (!delivered && !deliver_head()) return false;
    // `received` never exceeds `max_body`, so the subtraction cannot wrap, whereas adding the
    // sizes could when the limit is UINT64_MAX. With a limit of 10 and 8 bytes received, a chunk
    // of 3 is refused because 3 > 2, and none of it reaches the caller.
    if (chunk.size() > max_body - received) {
      stop = Error{ErrorKind::TooLarge, too_large_text(), true};
      return false;
    }
    received += chunk.size();
    if (on_chunk && *on_chunk) {
      if (auto st = (*on_chunk)(chunk); !st) {
        stop = Error{ErrorKind::Stopped, st.error(), true};
        return false;
      }
    }
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Returning a count other than the one given makes libcurl abort the transfer with a write
  // error. stream then answers with the reason left in `stop`.
  return t->header_line(std::string_view(data, n)) ? n : 0;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  return t->body_chunk(std::string_view(data, n)) ? n : 0;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // Installed only when the request has a `cancelled` function, so the pointer is set here. A
  // nonzero return makes libcurl abort.
  if (!(*t->cancelled)()) return 0;
  t->stop = Error{ErrorKind::Stopped, "transfer cancelled", t->delivered};
  return 1;
}

// Used only when no callback recorded its own reason, which is why ErrorKind::Stopped does not
// appear here.
ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
    case CURLE_TOO_MANY_REDIRECTS: return ErrorKind::TooManyRedirects;
    case CURLE_FILESIZE_EXCEEDED: return ErrorKind::TooLarge;
    case CURLE_URL_MALFORMAT: return ErrorKind::InvalidRequest;
    default: return ErrorKind::Transport;
  }
}

}  // namespace

std::string_view reason_phrase(int status) {
  // Status 0 is excluded so that the padding rows never count as a match. The phrases are
  // literals, so the returned view stays valid.
  for (const auto& r : kReasons)
    if (r.status == status && status != 0) return r.phrase;
  return {};
}

std::string status_text(int status) {
  std::string_view phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

std::optional<std::string_view> Head::header(std::string_view name) const {
  // The returned view points into this Head and is valid only while its headers are unchanged.
  for (const auto& h : headers)
    if (text::equals_ignore_ascii_case(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::optional<uint64_t> Head::content_length() const {
  auto v = header("content-length");
  if (!v) return std::nullopt;
  // A malformed length counts as none. The early size check is then skipped, but body_chunk still
  // counts the bytes.
  return parse_decimal(*v);
}

// --- Connection pool ----------------------------------------------------------

struct ConnectionPool::Impl {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by libcurl's own enum. The destructor body
  // runs before members are destroyed, so the mutexes still exist while the share is cleaned up.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  ~Impl() {
    if (share) curl_share_cleanup(share);
  }
};

namespace {
// Shared and exclusive access are treated alike: both take the mutex, so readers also wait for
// each other.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ConnectionPool::Impl*>(user)->locks[static_cast<size_t>(data)].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<ConnectionPool::Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
}
}  // namespace

ConnectionPool::ConnectionPool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConnectionPool::~ConnectionPool() = default;

Result<std::shared_ptr<ConnectionPool>> ConnectionPool::create() {
  TRY_STATUS(global_init());
  auto impl = std::make_unique<Impl>();
  impl->share = curl_share_init();
  if (!impl->share) return fail("could not create a connection pool");
  CURLSH* sh = impl->share;
  CURLSHcode rc = curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, share_lock);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, share_unlock);
  // The address stays valid when the unique_ptr is moved into the pool below, since the Impl
  // itself does not move.
  if (rc == CURLSHE_OK) rc = curl_share_setopt(sh, CURLSHOPT_USERDATA, impl.get());
  for (curl_lock_data d : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
    if (rc == CURLSHE_OK) rc = curl_share_setopt(sh, CURLSHOPT_SHARE, d);
  if (rc != CURLSHE_OK) return fail(curl_share_strerror(rc));
  return std::shared_ptr<ConnectionPool>(new ConnectionPool(std::move(impl)));
}

// --- Client -------------------------------------------------------------------

Result<Client> Client::create(ClientOptions options) {
  TRY_STATUS(global_init());
  // libcurl reads -1 as no limit on redirects. Raising negatives to 0 makes such a client refuse
  // the first hop instead.
  if (options.max_redirects < 0) options.max_redirects = 0;
  return Client(std::move(options));
}

Outcome<Head> Client::stream(const Request& request, const HeadSink& on_head, const ChunkSink& on_chunk) const {
  auto invalid = [](std::string text) { return std::unexpected(Error{ErrorKind::InvalidRequest, std::move(text)}); };
  if (!is_token(request.method)) return invalid("invalid HTTP method");
  for (const auto& h : request.headers) {
    if (!is_token(h.name)) return invalid("invalid HTTP header name");
    if (!is_valid_header_value(h.value)) return invalid("invalid HTTP header value");
  }
  // The URL is passed as a C string, so an embedded NUL would silently drop everything after it.
  if (request.url.find('\0') != std::string::npos) return invalid("invalid URL");

  EasyHandle handle;
  if (!handle.h) return std::unexpected(Error{ErrorKind::Transport, "could not create a transfer"});
  CURL* e = handle.h;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  Transfer t;
  t.easy = e;
  t.follow = options_.follow_redirects;
  t.head_only = request.method == "HEAD";
  t.max_body = request.max_body;
  t.on_head = &on_head;
  t.on_chunk = &on_chunk;

  Slist headers;
  bool has_content_type = false;
  // Once an append fails, `ok` stays false and later appends are skipped. It is checked once,
  // before the list is attached.
  bool ok = true;
  for (const auto& h : request.headers) {
    if (text::equals_ignore_ascii_case(h.name, "content-type")) has_content_type = true;
    // An empty value is written "Name;", since "Name:" would remove the header.
    ok = ok && headers.append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }

  CURLcode rc = CURLE_OK;
  // The first failure sticks and later options are skipped, so one check before the transfer is
  // enough. The value goes through a variadic call that converts nothing, so its type must be the
  // one the option expects: long, curl_off_t or a pointer.
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf.data());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, open_socket);
  auto cert_file = env_text("SSL_CERT_FILE");
  auto cert_dir = env_text("SSL_CERT_DIR");
  // When only one variable is set, the other option is set to null, so that libcurl's built-in
  // default is not used beside the chosen store. HTTPS proxies get the same trust.
  if (cert_file || cert_dir) {
    const char* file = cert_file ? cert_file->c_str() : nullptr;
    const char* dir = cert_dir ? cert_dir->c_str() : nullptr;
    set(CURLOPT_CAINFO, file);
    set(CURLOPT_CAPATH, dir);
    set(CURLOPT_PROXY_CAINFO, file);
    set(CURLOPT_PROXY_CAPATH, dir);
  }
  if (options_.connect_timeout) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout->count()));
  auto timeout = request.timeout ? request.timeout : options_.timeout;
  // libcurl takes 0 as no time limit, so a limit of 0 ms or less becomes 1 ms and still expires.
  if (timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout->count())));
  set(CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  if (options_.follow_redirects) set(CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
  if (options_.tcp_keepalive) {
    long secs = static_cast<long>(std::max<int64_t>(1, options_.tcp_keepalive->count()));
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, secs);
    set(CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (options_.pool) set(CURLOPT_SHARE, options_.pool->impl_->share);

  // The method and the body.
  const std::string& method = request.method;
  bool body_method = method == "POST" || method == "PUT" || method == "PATCH";
  if (t.head_only) {
    set(CURLOPT_NOBODY, 1L);
  } else if (request.body || body_method) {
    static const char kEmpty[] = "";
    // A null pointer here would make libcurl ask a read callback for the body, so a POST, PUT or
    // PATCH without one points at an empty string with size 0. libcurl does not copy this data: it
    // must live until the transfer ends, as the request's body and the static both do.
    const char* data = request.body ? request.body->data() : kEmpty;
    curl_off_t size = request.body ? static_cast<curl_off_t>(request.body->size()) : 0;
    set(CURLOPT_POSTFIELDSIZE_LARGE, size);
    set(CURLOPT_POSTFIELDS, data);
    // Setting post fields turns the request into a POST; any other method, even a GET with a body,
    // has to be named again.
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
    // The library would otherwise add a form content type and ask for a
    // 100-continue answer before large bodies.
    if (!has_content_type) ok = ok && headers.append("Content-Type:");
    ok = ok && headers.append("Expect:");
  } else if (method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!ok) return std::unexpected(Error{ErrorKind::Transport, "out of memory"});
  if (headers.list) set(CURLOPT_HTTPHEADER, headers.list);

  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, on_write);
  set(CURLOPT_WRITEDATA, &t);
  if (request.cancelled) {
    t.cancelled = &request.cancelled;
    set(CURLOPT_XFERINFOFUNCTION, on_progress);
    set(CURLOPT_XFERINFODATA, &t);
    set(CURLOPT_NOPROGRESS, 0L);
  }
  if (rc != CURLE_OK) return std::unexpected(Error{ErrorKind::InvalidRequest, curl_easy_strerror(rc)});

  rc = curl_easy_perform(e);
  if (rc == CURLE_OK && !t.delivered) {
    // A followed transfer whose final body was empty, or a head-only answer.
    if (!t.deliver_head()) rc = CURLE_WRITE_ERROR;
  }
  if (rc != CURLE_OK) {
    // After a callback refuses, libcurl only reports a general write or abort error, so the
    // recorded reason is answered first.
    if (t.stop) return std::unexpected(std::move(*t.stop));
    // The buffer has the more detailed text but may be left empty, in which case the general
    // description of the code is used.
    std::string message = errbuf[0] ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc));
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    ErrorKind kind = kind_of(rc);
    if (kind == ErrorKind::TooLarge) message = t.too_large_text();
    return std::unexpected(Error{kind, std::move(message), t.delivered});
  }
  return std::move(t.head);
}

Outcome<Response> Client::send(const Request& request) const {
  std::string body;
  // The body is held in memory, so `max_body` is the only bound on its size; by default there is
  // none.
  auto head = stream(request, {}, [&body](std::string_view chunk) -> Status {
    body.append(chunk);
    return {};
  });
  if (!head) return std::unexpected(std::move(head).error());
  Response out;
  // Assigns only the Head part of the response; the body is moved in separately.
  static_cast<Head&>(out) = std::move(*head);
  out.body = std::move(body);
  return out;
}

Outcome<Head> Client::download(const Request& request, const std::filesystem::path& dest,
                               const ChunkSink& on_chunk) const {
  core::UniqueFd fd;
  std::optional<Head> refused;
  bool created = false;
  auto head = stream(
      request,
      [&](const Head& h) -> Status {
        // Failing here stops the transfer before a body byte is read. The head is kept in
        // `refused` so that this deliberate stop can be told from a real error.
        if (!h.success()) {
          refused = h;
          return fail("status " + h.status_text());
        }
        // The file is opened only after a 2xx head, so a refused status or a failed connection
        // leaves an existing file untouched. Mode 0600 applies only when the file is new; an
        // existing one is emptied and keeps its mode.
        fd.reset(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return fail(core::last_os_error());
        created = true;
        return {};
      },
      [&](std::string_view chunk) -> Status {
        // The caller sees the chunk before it is written, so data it refuses never reaches the
        // file.
        if (on_chunk) TRY_STATUS(on_chunk(chunk));
        if (!core::write_all(fd.get(), chunk.data(), chunk.size())) return fail(core::last_os_error());
        return {};
      });
  // Must come before `head` is looked at: the stream ended as Stopped here, yet the caller gets
  // the head as a normal answer. No file was opened in this case.
  if (refused) return *refused;
  // Delayed write errors can surface here, so success is reported only after the sync. A failure
  // is turned into an error so that the cleanup below handles it like the others.
  if (head && ::fsync(fd.get()) != 0) {
    head = std::unexpected(Error{ErrorKind::Stopped, core::last_os_error(), true});
  }
  if (!head) {
    fd.reset();
    // Removes the file only if this call opened it. When the open itself failed, for example on a
    // symbolic link, whatever is at the path stays.
    if (created) ::unlink(dest.c_str());
    return head;
  }
  fd.reset();
  return head;
}

}  // namespace http
