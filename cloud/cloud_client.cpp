/*
 * Turns each operation of the web service into one POST request and its outcome into a value or an
 * error record. An operation function fills a CloudCall, cloud_call_text sends it and judges
 * transport, status and UTF-8, and read_reply or read_raw_reply then judges the JSON. Parameters
 * travel in the query, while the body carries only scene or feedback text. The first stage that
 * finds a fault returns it, so each later stage relies on the checks before it. Nothing is kept
 * between calls; progress state lives on the stack of the running call.
 */
#include "cloud/cloud_client.h"

#include <algorithm>

#include "cloud/cloud_config.h"
#include "cloud/http_client.h"
#include "common/json_read.h"
#include "common/utf8.h"

using ordered_json = nlohmann::ordered_json;

namespace quorvel::cloud {
namespace {

// Leaves msg empty and status 0; cloud_call_text fills in the status itself for "http".
CloudError local_error(std::string code) {
  CloudError e;
  e.err = std::move(code);
  return e;
}

// True for an empty text too, as the loop finds nothing to refuse; submit_feedback turns down both
// cases with this one test.
bool only_blanks(std::string_view s) {
  for (char c : s)
    if (!(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v')) return false;
  return true;
}

// The text of a reply field, or empty when missing or not a text.
std::string text_field(const ordered_json& obj, const char* key) {
  // The type is tested before get, which would throw on a number or null, while the functions here
  // report errors by value.
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An "ok" false reply's error record.
CloudError service_error(const ordered_json& reply, bool with_data) {
  CloudError e;
  e.err = text_field(reply, "err");
  // A code that is missing, empty or not a text becomes "server", so the record always carries a
  // code to act on.
  if (e.err.empty()) e.err = "server";
  e.msg = text_field(reply, "msg");
  // Copies the reply, so the record stays whole after the parsed document is gone.
  if (with_data) e.data = reply;
  return e;
}

// Strict on type: "ok" given as 1 or as the text "true" does not count, nor does a missing one.
bool ok_true(const ordered_json& reply) {
  const auto it = reply.find("ok");
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Unset members are left out, not written as 0 or null, so a reader must test for their presence;
// err and msg are there even when empty.
ordered_json CloudError::to_json() const {
  ordered_json j{{"err", err}, {"msg", msg}};
  if (status != 0) j["status"] = status;
  if (data) j["data"] = *data;
  if (!detail.empty()) j["detail"] = detail;
  return j;
}

std::string form_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Bytes are taken as unsigned because a negative char shifted right would index outside hex.
  // Byte 0xE4 gives 14 and 4, so "%E4"; a literal plus, 0x2B, becomes "%2B" and stays distinct
  // from a blank.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Base "b//" with the pairs id=7 and act=get gives "b/cloudapi.php?id=7&act=get". Keys and values
// are both encoded, so a "&" or "=" inside a value cannot split the query.
std::string api_url(std::string_view base_url,
                    const std::vector<std::pair<std::string, std::string>>& query) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url(base_url);
  url += "/cloudapi.php?";
  bool first = true;
  for (const auto& [k, v] : query) {
    if (!first) url += '&';
    first = false;
    url += form_encode(k);
    url += '=';
    url += form_encode(v);
  }
  return url;
}

std::string user_agent() { return "Quorvel1-Controller/1.0 (+" + std::string(DEFAULT_BASE_URL) + ")"; }

namespace {

// Turns the transport's progress ticks into the reports of one direction:
// (0, total) first, then every change of the byte count, and the final count
// once more at the end when the last tick missed it.
class Reporter {
 public:
  explicit Reporter(ProgressFn fn) : fn_(std::move(fn)) {}
  // Ticks of (0, 0), (0, 500), (200, 500) and (200, 500) produce two reports, (0, 500) and (200,
  // 500): the first tick is held back and the last is a repeat.
  void tick(std::uint64_t done, std::uint64_t total) {
    if (!fn_) return;
    if (!started_) {
      if (done == 0 && total == 0) return;  // nothing known yet
      started_ = true;
      report(0, total);
    }
    if (done != done_ || total != total_) report(done, total);
  }
  // Unlike tick it does not hold back (0, 0), so a transfer of no bytes still gets one report. A
  // final count already reported is not sent again.
  void finish(std::uint64_t done, std::uint64_t total) {
    if (!fn_) return;
    if (!started_) {
      started_ = true;
      report(0, total);
    }
    if (done != done_ || total != total_) report(done, total);
  }

 private:
  void report(std::uint64_t done, std::uint64_t total) {
    // The stored pair is what tick and finish compare with to suppress repeats.
    done_ = done;
    total_ = total;
    fn_(done, total);
  }
  ProgressFn fn_;
  bool started_ = false;
  std::uint64_t done_ = 0, total_ = 0;
};

}  // namespace

CloudText cloud_call_text(std::string_view base_url, const CloudCall& call, const ClientOptions& opts) {
  auto query = call.params;
  query.emplace_back("act", call.act);

  HttpRequest req;
  req.method = "POST";
  req.url = api_url(base_url, query);
  req.headers = {{"User-Agent", user_agent()},
                 {"Content-Type", "application/json; charset=utf-8"},
                 {"Accept", "application/json"}};
  req.body = call.body;
  // The caller's time-out, when set, also scales the deadline below: 200 ms with 4 time-outs ends
  // the call after 800 ms, unless deadline_ms is set.
  const long timeout_ms = opts.timeout_ms > 0 ? opts.timeout_ms : call.timeout_s * 1000L;
  req.connect_timeout_ms = timeout_ms;
  req.stall_timeout_ms = timeout_ms;
  req.low_speed_bytes_s = LOW_SPEED_BYTES_S;
  req.low_speed_ms = timeout_ms;
  req.total_timeout_ms = opts.deadline_ms > 0 ? opts.deadline_ms : timeout_ms * call.deadline_timeouts;
  req.ca_file = opts.ca_file;
  req.max_body_bytes = MAX_REPLY_BYTES;

  const std::uint64_t body_size = call.body.size();
  // Without a body the reporter gets an empty function, so even the finish below reports no
  // upload.
  Reporter up(call.body.empty() ? ProgressFn{} : call.on_upload);
  Reporter down(call.on_download);
  std::uint64_t down_total = 0;
  if (call.on_download || (call.on_upload && body_size > 0)) {
    // Captures locals by reference, so the hook may run only while http_request is running.
    req.on_progress = [&](std::uint64_t down_done, std::uint64_t dl_total, std::uint64_t up_done,
                          std::uint64_t) {
      // The upload total is known from the start, so the (0, 0) test in tick would not hold back
      // an early report; this waits until a byte has moved either way. The cap keeps the count
      // from exceeding the total.
      if (up_done > 0 || down_done > 0) up.tick(std::min(up_done, body_size), body_size);
      down_total = dl_total;
      down.tick(down_done, dl_total);
      return true;
    };
  }

  HttpResponse res = http_request(req);
  // A reply that outgrew MAX_REPLY_BYTES is a fault of the reply, not of the connection, hence its
  // own code.
  if (!res.transport_ok()) return CloudText::failure(local_error(res.too_large ? "badresponse" : "network"));
  // Comes before the status check, so upload reports end at the full size even when the service
  // answers with an error status. The download is finished only after that check.
  up.finish(body_size, body_size);
  if (res.status < 200 || res.status > 299) {
    CloudError e = local_error("http");
    e.status = res.status;
    return CloudText::failure(e);
  }
  // Takes the size of the body actually received, with the total of the last tick, or 0 when no
  // tick gave one.
  down.finish(res.body.size(), down_total);
  // Checked after the last report, so a download can show as complete and the call still fail.
  if (!is_valid_utf8(res.body)) return CloudText::failure(local_error("badresponse"));
  return CloudText::success(std::move(res.body));
}

CloudReply read_reply(std::string_view text) {
  JsonParse parsed = parse_json_capped(text, MAX_JSON_DEPTH, REPLY_MEMORY);
  // Must come before the search for "ok", which needs an object. A reply of [] is "badresponse",
  // while {} passes here and becomes the service error "server" on the next line.
  if (!parsed || !parsed.value.is_object()) return CloudReply::failure(local_error("badresponse"));
  if (!ok_true(parsed.value)) return CloudReply::failure(service_error(parsed.value, true));
  return CloudReply::success(std::move(parsed.value));
}

CloudText read_raw_reply(std::string text) {
  // The reply is kept as text: it is checked, not built, unless it is an
  // object with an "ok", which is read whole.
  const JsonCheck checked = check_json_capped(text, MAX_JSON_DEPTH, REPLY_MEMORY);
  if (!checked) return CloudText::failure(local_error("badresponse"));
  if (!checked.object || std::find(checked.keys.begin(), checked.keys.end(), "ok") == checked.keys.end())
    return CloudText::success(std::move(text));
  const JsonParse parsed = parse_json_capped(text, MAX_JSON_DEPTH, REPLY_MEMORY);
  if (!parsed) return CloudText::failure(local_error("badresponse"));
  // Only an object whose "ok" is false is an error.
  const auto it = parsed.value.find("ok");
  // Looser than read_reply: a missing "ok", or one that is not a boolean, leaves the text a
  // success, because a scene may hold such a key itself.
  if (it != parsed.value.end() && it->is_boolean() && !it->get<bool>())
    return CloudText::failure(service_error(parsed.value, false));
  return CloudText::success(std::move(text));
}

CloudReply cloud_call(std::string_view base_url, const CloudCall& call, const ClientOptions& opts) {
  CloudText text = cloud_call_text(base_url, call, opts);
  // A result that is not ok holds an error, as success and failure set exactly one of the two, so
  // the dereference is valid.
  if (!text.ok()) return CloudReply::failure(std::move(*text.error));
  return read_reply(*text.value);
}

namespace {

// Shared path of the operations that send no body and report no progress; they keep the ordinary
// deadline.
CloudReply simple(std::string_view base_url, const char* act,
                  std::vector<std::pair<std::string, std::string>> params, const ClientOptions& opts,
                  int timeout_s = TIMEOUT_S) {
  CloudCall call;
  call.act = act;
  call.params = std::move(params);
  call.timeout_s = timeout_s;
  return cloud_call(base_url, call, opts);
}

}  // namespace

CloudReply pair_init(std::string_view base_url, std::string_view device, const ClientOptions& opts) {
  return simple(base_url, "pair_init", {{"device", std::string(device)}}, opts);
}

CloudReply pair_poll(std::string_view base_url, std::string_view device_code, const ClientOptions& opts) {
  return simple(base_url, "pair_poll", {{"device_code", std::string(device_code)}}, opts, POLL_TIMEOUT_S);
}

CloudReply me(std::string_view base_url, std::string_view token, const ClientOptions& opts) {
  return simple(base_url, "me", {{"token", std::string(token)}}, opts);
}

CloudReply list_files(std::string_view base_url, std::string_view token, const ClientOptions& opts) {
  return simple(base_url, "list", {{"token", std::string(token)}}, opts);
}

CloudText get_scene(std::string_view base_url, std::string_view token, std::int64_t cloud_id,
                    ProgressFn on_progress, const ClientOptions& opts) {
  CloudCall call;
  call.act = "get";
  call.params = {{"token", std::string(token)}, {"id", std::to_string(cloud_id)}};
  call.raw = true;
  call.deadline_timeouts = TRANSFER_DEADLINE_TIMEOUTS;
  call.on_download = std::move(on_progress);
  // The reply passes through as text and is never written out again from parsed JSON, so the
  // caller gets the bytes the service sent.
  CloudText text = cloud_call_text(base_url, call, opts);
  if (!text.ok()) return text;
  return read_raw_reply(std::move(*text.value));
}

CloudReply put_scene(std::string_view base_url, std::string_view token, std::string_view name,
                     std::string_view text, std::int64_t cloud_id, std::int64_t base_updated, int timeout_s,
                     ProgressFn on_upload, const ClientOptions& opts) {
  // Counts bytes, not characters, and refuses before any request is made; a text of exactly
  // MAX_UPLOAD_BYTES still goes.
  if (text.size() > MAX_UPLOAD_BYTES) return CloudReply::failure(local_error("toolarge"));
  CloudCall call;
  call.act = "put";
  call.params = {{"token", std::string(token)}, {"name", std::string(name)}};
  // Without a positive cloud_id neither field is sent, and a base_updated given alone is dropped.
  // With cloud_id 7 and base_updated 0 only "id" is added.
  if (cloud_id > 0) {
    call.params.emplace_back("id", std::to_string(cloud_id));
    if (base_updated > 0) call.params.emplace_back("base_updated", std::to_string(base_updated));
  }
  // Only a view of the caller's text; it stays valid because the call ends before this function
  // returns.
  call.body = text;
  call.timeout_s = timeout_s;
  call.deadline_timeouts = TRANSFER_DEADLINE_TIMEOUTS;
  call.on_upload = std::move(on_upload);
  return cloud_call(base_url, call, opts);
}

CloudReply rename(std::string_view base_url, std::string_view token, std::int64_t cloud_id,
                  std::string_view name, const ClientOptions& opts) {
  return simple(
      base_url, "rename",
      {{"token", std::string(token)}, {"id", std::to_string(cloud_id)}, {"name", std::string(name)}}, opts);
}

CloudReply delete_scene(std::string_view base_url, std::string_view token, std::int64_t cloud_id,
                        const ClientOptions& opts) {
  return simple(base_url, "delete", {{"token", std::string(token)}, {"id", std::to_string(cloud_id)}}, opts);
}

// Only asks the service: the login stored on this computer stays until clear_config removes it.
CloudReply revoke(std::string_view base_url, std::string_view token, const ClientOptions& opts) {
  return simple(base_url, "revoke", {{"token", std::string(token)}}, opts);
}

CloudReply submit_feedback(std::string_view base_url, std::string_view text, std::string_view token,
                           std::string_view version, std::string_view platform, std::string_view contact,
                           const ClientOptions& opts) {
  if (only_blanks(text)) return CloudReply::failure(local_error("empty"));
  CloudCall call;
  call.act = "feedback";
  call.params = {{"version", std::string(version)}, {"platform", std::string(platform)}};
  // Token and contact are left out when empty, while version and platform are sent even then.
  if (!token.empty()) call.params.emplace_back("token", std::string(token));
  if (!contact.empty())
    call.params.emplace_back("contact", std::string(utf8_prefix(contact, FEEDBACK_CONTACT_MAX_CHARS)));
  call.body = text;
  return cloud_call(base_url, call, opts);
}

}  // namespace quorvel::cloud
