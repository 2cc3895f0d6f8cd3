// cloud_client: the vendor's web service API, one blocking function per
// operation, all through one POST routine to "<base>/cloudapi.php?<query>"
// whose query key "act" names the operation.
//
// Every function returns a CloudResult: a value, or an error record; none
// throws. Error codes made here: "http" (an HTTP error status, in status),
// "network" (no connection, time-out, TLS failure, a redirect refused),
// "badresponse" (not UTF-8, not JSON, not an object, or longer than
// MAX_REPLY_BYTES), "toolarge" and "empty" (refused before sending), and
// "server" (ok false without a code); the service names its own ("auth",
// "expired", "denied", "conflict", ...).
//
// Time-outs (seconds) bound the connection and every silence while sending
// or reading. Whatever the server does, a call also ends ("network") when it
// moves fewer than LOW_SPEED_BYTES_S bytes a second for a whole time-out,
// and at its whole-call deadline: CALL_DEADLINE_TIMEOUTS time-outs, or
// TRANSFER_DEADLINE_TIMEOUTS for the scene transfers (get, put);
// ClientOptions::deadline_ms replaces that deadline. A redirect goes only to
// an address the web-address rule passes (common/web_address.h). HTTPS is
// verified against the system's certificate store; verification is never
// turned off.
//
// Replies are read by read_reply (ordinary calls) and read_raw_reply
// ("get") through the project's depth-capped JSON reader
// (common/json_read.h): a reply nested deeper than its cap is
// "badresponse", so nothing that walks a reply afterwards (copies, prints)
// can exhaust a thread's stack; so is one whose document would take more
// than REPLY_MEMORY, which bounds what a reply costs by its size.
//
// The login token travels as the query parameter "token", as the service
// expects: addresses are never logged, and error records never hold them.
//
// Threads: no state; any number of calls may run at once. Progress
// functions run on the calling thread, inside the call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/json_read.h"

namespace quorvel::cloud {

inline constexpr int TIMEOUT_S = 15;
inline constexpr int POLL_TIMEOUT_S = 8;
inline constexpr std::size_t MAX_UPLOAD_BYTES = 5242880;  // 5 MiB
inline constexpr std::size_t DOWNLOAD_CHUNK = 32768;      // download read size
// Longest reply taken; a longer one is "badresponse".
inline constexpr std::size_t MAX_REPLY_BYTES = 16u << 20;
// The most memory a reply's document may take: a megabyte, and 12 bytes per
// byte of the reply beyond it (the service's replies and scenes take 2 to 8;
// lists of empty lists or objects up to 32). A reply beyond it is
// "badresponse", read or checked.
inline constexpr JsonMemoryCap REPLY_MEMORY{1u << 20, 12};
// A call slower than this, either way, for a whole time-out ends.
inline constexpr long LOW_SPEED_BYTES_S = 1024;
// Whole-call deadlines, in time-outs of the call: 60 s for an ordinary call
// (32 s for the pairing poll); 300 s for a scene transfer, which moves up to
// megabytes.
inline constexpr int CALL_DEADLINE_TIMEOUTS = 4;
inline constexpr int TRANSFER_DEADLINE_TIMEOUTS = 20;
inline constexpr std::size_t FEEDBACK_CONTACT_MAX_CHARS = 120;

// The error record.
struct CloudError {
  std::string err;                             // the code
  std::string msg;                             // the service's text, shown unchanged; empty when local
  long status = 0;                             // "http": the HTTP status
  std::optional<nlohmann::ordered_json> data;  // the service's whole reply object
  std::string detail;                          // "internal": the exception text

  // {err, msg} plus status, data and detail when set.
  nlohmann::ordered_json to_json() const;
};

template <class T>
struct CloudResult {
  std::optional<T> value;
  std::optional<CloudError> error;

  bool ok() const { return value.has_value(); }
  static CloudResult success(T v) { return {std::move(v), std::nullopt}; }
  static CloudResult failure(CloudError e) { return {std::nullopt, std::move(e)}; }
};
using CloudReply = CloudResult<nlohmann::ordered_json>;  // a reply object
using CloudText = CloudResult<std::string>;              // a raw reply

// (bytes so far, total bytes; 0 when unknown).
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Transport settings a caller may change; the defaults are those of the
// program. Tests trust their own certificate authority and shorten the
// time-outs here.
struct ClientOptions {
  std::string ca_file;   // a CA bundle trusted besides the system's store
  long timeout_ms = 0;   // > 0: replaces every operation's own time-out
  long deadline_ms = 0;  // > 0: replaces every call's whole-call deadline
};

// One call of the entry point: the query is params in their order with
// "act" last, HTML form encoded. raw: the reply is returned as text (the
// scene operation "get"); otherwise it must be a JSON object with ok true.
struct CloudCall {
  std::string act;
  std::vector<std::pair<std::string, std::string>> params;
  std::string_view body;  // not owned: it must outlive the call
  int timeout_s = TIMEOUT_S;
  int deadline_timeouts = CALL_DEADLINE_TIMEOUTS;  // the whole-call deadline, in time-outs
  bool raw = false;
  ProgressFn on_download;
  ProgressFn on_upload;
};
CloudText cloud_call_text(std::string_view base_url, const CloudCall& call, const ClientOptions& opts = {});
CloudReply cloud_call(std::string_view base_url, const CloudCall& call, const ClientOptions& opts = {});

// The readers of a reply's text. read_reply: an ordinary call's reply, a
// JSON object with ok true, else "badresponse" (not JSON, nested too deeply,
// beyond REPLY_MEMORY, not an object) or the service's error record with the whole reply as
// data. read_raw_reply: the reply of "get", any JSON value, returned as the
// text itself unless it is an object whose ok is false (the service's error
// record, without data).
CloudReply read_reply(std::string_view text);
CloudText read_raw_reply(std::string text);

// "<base without trailing '/'>/cloudapi.php?<query>".
std::string api_url(std::string_view base_url, const std::vector<std::pair<std::string, std::string>>& query);
// HTML form encoding: unreserved characters as they are, blanks as "+",
// everything else percent-encoded byte by byte.
std::string form_encode(std::string_view text);
// The value of the User-Agent header.
std::string user_agent();

CloudReply pair_init(std::string_view base_url, std::string_view device, const ClientOptions& opts = {});
CloudReply pair_poll(std::string_view base_url, std::string_view device_code, const ClientOptions& opts = {});
CloudReply me(std::string_view base_url, std::string_view token, const ClientOptions& opts = {});
CloudReply list_files(std::string_view base_url, std::string_view token, const ClientOptions& opts = {});
CloudText get_scene(std::string_view base_url, std::string_view token, std::int64_t cloud_id,
                    ProgressFn on_progress = {}, const ClientOptions& opts = {});
CloudReply put_scene(std::string_view base_url, std::string_view token, std::string_view name,
                     std::string_view text, std::int64_t cloud_id = 0, std::int64_t base_updated = 0,
                     int timeout_s = TIMEOUT_S, ProgressFn on_upload = {}, const ClientOptions& opts = {});
CloudReply rename(std::string_view base_url, std::string_view token, std::int64_t cloud_id,
                  std::string_view name, const ClientOptions& opts = {});
CloudReply delete_scene(std::string_view base_url, std::string_view token, std::int64_t cloud_id,
                        const ClientOptions& opts = {});
CloudReply revoke(std::string_view base_url, std::string_view token, const ClientOptions& opts = {});
CloudReply submit_feedback(std::string_view base_url, std::string_view text, std::string_view token = {},
                           std::string_view version = {}, std::string_view platform = {},
                           std::string_view contact = {}, const ClientOptions& opts = {});

}  // namespace quorvel::cloud
