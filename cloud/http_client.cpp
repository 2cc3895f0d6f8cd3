#include "cloud/http_client.h"

#include <chrono>
#include <mutex>

#include <curl/curl.h>

#include "common/web_address.h"

namespace quorvel::cloud {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool starts_with_icase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequal(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// libcurl's global set-up is not thread-safe; it runs once per process.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* handle = nullptr;
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  std::uint64_t body_bytes = 0;
  bool stopped_by_callback = false;
  bool stalled = false;
  bool redirect_refused = false;
  // The response whose headers are arriving: its status, whether it named a
  // Location, and whether on_head has seen the reply that is taken.
  long head_status = 0;
  bool head_location = false;
  bool head_done = false;
  // Silence watch: the last moment any byte moved.
  std::chrono::steady_clock::time_point last_move;
  curl_off_t last_down = -1, last_up = -1;
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::uint64_t cap = t->request->max_body_bytes;
  if (cap > 0 && t->body_bytes + n > cap) {
    t->response->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body_bytes += n;
  if (t->request->on_body) {
    if (!t->request->on_body(std::string_view(data, n))) {
      t->stopped_by_callback = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->response->body.append(data, n);
  }
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  // A status line opens a new response (a redirect, an interim 100): only
  // the headers of the last one are kept.
  if (starts_with_icase(line, "HTTP/")) {
    t->response->headers.clear();
    t->head_status = 0;
    t->head_location = false;
    const auto space = line.find(' ');
    for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9' && t->head_status < 1000; ++i)
      t->head_status = t->head_status * 10 + (line[i] - '0');
    return n;
  }
  if (trim(line).empty()) {
    // The end of one response's headers: an interim reply or a redirect that
    // will be followed is passed over; the reply that is taken goes to
    // on_head before any of its body.
    const long code = t->head_status;
    const bool followed = t->request->follow_redirects && code >= 300 && code < 400 && t->head_location;
    if (code >= 200 && !followed && !t->head_done) {
      t->head_done = true;
      t->response->status = code;
      if (t->request->on_head && !t->request->on_head(*t->response)) {
        t->stopped_by_callback = true;
        return 0;
      }
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const auto name = trim(line.substr(0, colon));
  if (name.empty()) return n;
  const auto value = trim(line.substr(colon + 1));
  t->response->headers.emplace_back(std::string(name), std::string(value));
  if (ascii_iequal(name, "Location")) t->head_location = true;
  // A collected body of known length is allocated once.
  if (!t->request->on_body && ascii_iequal(name, "Content-Length")) {
    std::uint64_t length = 0;
    for (char c : value) {
      if (c < '0' || c > '9' || length > (std::uint64_t{1} << 40)) return n;
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    const std::uint64_t cap =
        t->request->max_body_bytes ? t->request->max_body_bytes : (std::uint64_t{64} << 20);
    t->response->body.reserve(static_cast<std::size_t>(std::min(length, cap)));
  }
  return n;
}

int on_xfer(void* user, curl_off_t down_total, curl_off_t down_now, curl_off_t up_total, curl_off_t up_now) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (down_now != t->last_down || up_now != t->last_up) {
    t->last_down = down_now;
    t->last_up = up_now;
    t->last_move = now;
  } else if (t->request->stall_timeout_ms > 0 &&
             now - t->last_move >= std::chrono::milliseconds(t->request->stall_timeout_ms)) {
    t->stalled = true;
    return 1;
  }
  if (t->request->on_progress) {
    auto u = [](curl_off_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : std::uint64_t{0}; };
    if (!t->request->on_progress(u(down_now), u(down_total), u(up_now), u(up_total))) {
      t->stopped_by_callback = true;
      return 1;
    }
  }
  return 0;
}

// Runs before every request is sent, the first and each redirect hop's: a
// hop goes on only to an address the web-address rule passes.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  long hops = 0;
  char* url = nullptr;
  if (curl_easy_getinfo(t->handle, CURLINFO_REDIRECT_COUNT, &hops) != CURLE_OK || hops == 0)
    return CURL_PREREQFUNC_OK;
  if (curl_easy_getinfo(t->handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url &&
      web_address_allowed(url))
    return CURL_PREREQFUNC_OK;
  t->redirect_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

struct EasyHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequal(k, name)) return v;
  return {};
}

HttpResponse http_request(const HttpRequest& request) {
  HttpResponse response;
  const bool is_post = request.method == "POST";
  if (!is_post && request.method != "GET") {
    response.transport_code = CURLE_UNSUPPORTED_PROTOCOL;
    response.transport_error = "unsupported HTTP method";
    return response;
  }
  const bool https = starts_with_icase(request.url, "https://");
  if (!https && !starts_with_icase(request.url, "http://")) {
    response.transport_code = CURLE_UNSUPPORTED_PROTOCOL;
    response.transport_error = "only http:// and https:// addresses are taken";
    return response;
  }

  global_init();
  EasyHandle easy;
  if (!easy.h) {
    response.transport_code = CURLE_FAILED_INIT;
    response.transport_error = "the HTTP client could not start";
    return response;
  }
  CURL* h = easy.h;
  Transfer t;
  t.handle = h;
  t.request = &request;
  t.response = &response;
  t.last_move = std::chrono::steady_clock::now();
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.total_timeout_ms > 0 ? request.total_timeout_ms : 0L);
  if (request.low_speed_bytes_s > 0 && request.low_speed_ms > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes_s);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, (request.low_speed_ms + 999) / 1000);
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, request.verify_tls ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, request.verify_tls ? 2L : 0L);
  if (!request.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
  // Replies are taken as sent; no compressed encodings are asked for.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 32768L);
  // Large request bodies (scenes of megabytes) go out in large blocks.
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 262144L);

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // A proxy's answer to CONNECT is no reply of the server's.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_xfer);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);

  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    if (ascii_iequal(name, "Expect")) has_expect = true;
    // "Name;" is libcurl's form for a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    easy.headers = curl_slist_append(easy.headers, line.c_str());
  }
  if (is_post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // No "Expect: 100-continue" round trip unless the caller asks for one.
    if (!has_expect) easy.headers = curl_slist_append(easy.headers, "Expect:");
  }
  if (easy.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

  const CURLcode rc = curl_easy_perform(h);

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = status;
  char* effective = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    response.effective_url = effective;

  if (rc != CURLE_OK) {
    response.transport_code = static_cast<int>(rc);
    if (response.too_large) {
      response.transport_error = "the reply is larger than allowed";
    } else if (t.redirect_refused) {
      response.redirect_refused = true;
      response.transport_error = "a redirect to an address that is neither https nor on this machine";
    } else if (t.stopped_by_callback) {
      response.aborted = true;
      response.transport_error = "the transfer was stopped";
    } else if (t.stalled) {
      response.timed_out = true;
      response.transport_code = CURLE_OPERATION_TIMEDOUT;
      response.transport_error = "no data moved within the time-out";
    } else {
      response.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
      // libcurl's own texts name hosts and ports but never the query.
      response.transport_error = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    }
    if (!request.on_body) {
      // A broken transfer's partial body is of no use to anyone.
      response.body.clear();
    }
  }
  return response;
}

}  // namespace quorvel::cloud
