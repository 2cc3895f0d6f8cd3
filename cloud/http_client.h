// http_client: one blocking HTTP(S) request through libcurl, shared by the
// cloud link and the updater.
//
// Units: time-outs in milliseconds, sizes and progress in bytes.
//
// Threads: http_request blocks the calling thread for the whole transfer and
// keeps no state between calls; any number of threads may call it at once.
// The callbacks (on_body, on_progress) run on the calling thread, inside the
// call.
//
// Transport: only http:// and https:// addresses are taken. Redirects are
// followed up to max_redirects, each hop only to an address that passes the
// web-address rule (common/web_address.h: https, or http to this machine),
// checked before the hop's request is sent; a request that starts on
// https:// never follows a redirect to http://. TLS peers and host names are verified
// against the system's certificate store (plus ca_file when given) unless
// verify_tls is false; no caller of the cloud link or the updater turns it
// off. Signals are never used (safe in threads).
//
// Errors: nothing throws. A failed transfer has transport_code set to the
// libcurl code and transport_error to a short text (neither ever holds the
// request's address or query, so secrets in a query never reach a log); an
// HTTP error status is not a transport failure (status holds it). A transfer
// stopped by a callback has aborted set; one whose body passed
// max_body_bytes has too_large set; one whose redirect the rule refused has
// redirect_refused set.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::cloud {

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // POST body as given; not owned (a scene of megabytes is sent from where
  // it lies): it must outlive the call.
  std::string_view body;
  long connect_timeout_ms = 10000;
  long total_timeout_ms = 30000;  // 0: none
  bool follow_redirects = true;
  long max_redirects = 5;
  bool verify_tls = true;
  // A CA bundle trusted besides the system's store directory (tests use the
  // certificate they made); empty: the system's store only.
  std::string ca_file;
  // Streaming sink for the reply body, block by block; returning false stops
  // the transfer (aborted). Unset: the body is collected into
  // HttpResponse::body.
  std::function<bool(std::string_view)> on_body;
  // Progress, called as bytes move and about once a second while idle;
  // totals are 0 while unknown (a reply without Content-Length). Returning
  // false aborts the transfer.
  std::function<bool(std::uint64_t down_done, std::uint64_t down_total, std::uint64_t up_done,
                     std::uint64_t up_total)>
      on_progress;
  // The transfer fails with a time-out when no byte moves either way for
  // this long (it bounds the connection's silence, not the whole call);
  // 0: no such bound.
  long stall_timeout_ms = 0;
  // The transfer fails with a time-out when it moves fewer than
  // low_speed_bytes_s bytes a second, either way, for low_speed_ms (libcurl
  // counts whole seconds: rounded up); so a reply that trickles in ends
  // even while bytes still move. 0 in either: no such bound.
  long low_speed_bytes_s = 0;
  long low_speed_ms = 0;
  // The reply body may hold at most this many bytes (collected or streamed);
  // a longer one stops the transfer with too_large set. 0: no bound.
  std::uint64_t max_body_bytes = 0;
  // Called once, when the headers of the reply that is taken (after
  // redirects and interim replies) are complete and before its first body
  // byte reaches on_body or the collected body: head holds its status and
  // headers. Returning false stops the transfer (aborted) with none of the
  // body taken.
  std::function<bool(const HttpResponse& head)> on_head;
};

struct HttpResponse {
  long status = 0;  // HTTP status, 0 when no response
  // Headers of the last response (after redirects), names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty when streamed
  std::string effective_url;
  int transport_code = 0;         // 0 on success (libcurl code otherwise)
  std::string transport_error;    // text, empty on success
  bool aborted = false;           // stopped by on_body or on_progress
  bool too_large = false;         // the body passed max_body_bytes
  bool timed_out = false;         // a time-out ended the transfer
  bool redirect_refused = false;  // a redirect to an address the web-address rule refuses

  bool transport_ok() const { return transport_code == 0; }
  // The value of the first header of that name (ASCII case ignored), or
  // empty.
  std::string header(std::string_view name) const;
};

HttpResponse http_request(const HttpRequest& request);

}  // namespace quorvel::cloud
