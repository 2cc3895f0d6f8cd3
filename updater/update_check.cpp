// The updater's construction, the machine and install ids, and the check.
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>

#include "common/json.h"

#include "common/json_read.h"
#include "common/json_values.h"
#include "common/py_format.h"
#include "foundation/version.h"
#include "updater/sha256_stream.h"
#include "updater/updater.h"
#include "updater/updater_internal.h"

#ifndef QUORVEL_SITE_NAME
#define QUORVEL_SITE_NAME "quorvel1.example.com"
#endif

namespace quorvel::updater {

namespace {

using json = nlohmann::ordered_json;

std::string form_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0x0f]);
    }
  }
  return out;
}

// A reply's text field: "" when missing or null, texts as they are, other
// values in their printed form.
std::string reply_text(const json& d, const char* key) {
  if (!d.contains(key) || d[key].is_null()) return "";
  if (d[key].is_string()) return d[key].get<std::string>();
  return format_value(d[key]);
}

// The offer's size: 0 when missing or null; else a whole number written as
// a number (12, 12.0) or as a text of digits ("12"); nothing for anything
// else (1.5, true, "big", a list).
std::optional<std::int64_t> offer_size(const json& d) {
  const auto it = d.find("size");
  if (it == d.end() || it->is_null()) return 0;
  if (it->is_boolean()) return std::nullopt;
  if (it->is_number_float()) {
    const double v = it->get<double>();
    if (!std::isfinite(v) || v != std::trunc(v)) return std::nullopt;
  }
  if (!it->is_number() && !it->is_string()) return std::nullopt;
  return whole_number(*it);
}

std::string random_install_id() {
  std::random_device rd;
  std::array<unsigned char, 16> b{};
  for (auto& x : b) x = static_cast<unsigned char>(rd() & 0xff);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // variant
  static constexpr char HEX[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char x : b) {
    hex.push_back(HEX[x >> 4]);
    hex.push_back(HEX[x & 0x0f]);
  }
  return hex.substr(0, 16);
}

std::int64_t wall_clock_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string ascii_lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trimmed(std::string_view text) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string user_agent() { return "Quorvel1-Controller/1.0 (+https://" QUORVEL_SITE_NAME ")"; }

std::string machine_id_from(std::string_view raw_identifier) {
  const std::string id = trimmed(raw_identifier);
  if (id.size() < 8) return "";
  return sha256_hex(std::string(INSTALL_ID_SALT) + ":" + id).substr(0, 16);
}

std::string parse_ioreg_uuid(std::string_view output) {
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    if (line.find("IOPlatformUUID") != std::string_view::npos && line.find('"') != std::string_view::npos) {
      const std::size_t last = line.rfind('"');
      if (last == 0) return "";
      const std::size_t before = line.rfind('"', last - 1);
      if (before == std::string_view::npos) return "";
      return std::string(line.substr(before + 1, last - before - 1));
    }
    start = end + 1;
  }
  return "";
}

// ---------------------------------------------------------------------------

struct Updater::MachineIdCache {
  std::once_flag once;
  std::string value;
};

Updater::Updater(UpdaterOptions options)
    : inst_(options.installation ? *options.installation : Installation::current()),
      system_(options.system ? options.system : host_system()),
      http_(std::move(options.http)),
      ca_file_(std::move(options.ca_file)),
      now_s_(options.now_s ? std::move(options.now_s) : wall_clock_s),
      cloud_uid_(std::move(options.cloud_uid)),
      current_version_(options.current_version.empty() ? std::string(version::PROGRAM_VERSION)
                                                       : std::move(options.current_version)),
      machine_id_cache_(std::make_shared<MachineIdCache>()) {
  if (!http_) http_ = default_http();
}

std::string Updater::machine_id() const {
  std::call_once(machine_id_cache_->once, [this] {
    try {
      machine_id_cache_->value = machine_id_from(system_->machine_identifier());
    } catch (...) {
      machine_id_cache_->value.clear();
    }
  });
  return machine_id_cache_->value;
}

std::string Updater::install_id() const {
  if (std::string mid = machine_id(); !mid.empty()) return mid;
  std::string id;
  change_state([&](UpdateState& s) {
    if (s.iid.size() != 16 && s.iid.size() != 32) s.iid = random_install_id();
    id = s.iid;
  });
  return id;
}

CheckResult read_check_reply(std::string_view body, std::string_view current) {
  try {
    const JsonParse parsed = parse_json_capped(body);
    if (!parsed) return {std::nullopt, UpdateError{.err = "badresponse"}};
    const json& d = parsed.value;
    if (!d.is_object()) return {std::nullopt, UpdateError{.err = "server", .msg = ""}};
    if (!d.contains("ok") || !truthy(d["ok"])) {
      std::string code = reply_text(d, "err");
      if (code.empty()) code = "server";
      return {std::nullopt, UpdateError{.err = code, .msg = reply_text(d, "msg")}};
    }
    const std::string latest = reply_text(d, "latest");
    const auto digits = version::version_tuple(latest);
    if (latest.empty() || (digits.size() == 1 && digits[0] == 0) || version::same_version(latest, current)) {
      return {};
    }
    const auto size = offer_size(d);
    if (!size) return {std::nullopt, UpdateError{.err = "badresponse"}};
    Offer offer;
    offer.latest = latest;
    offer.url = reply_text(d, "url");
    offer.notes = reply_text(d, "notes");
    offer.sha256 = ascii_lower(reply_text(d, "sha256"));
    offer.size = *size;
    return {offer, std::nullopt};
  } catch (...) {
    // Only a lack of memory comes here.
    return {std::nullopt, UpdateError{.err = "badresponse"}};
  }
}

CheckResult Updater::check(const std::string& base_url, std::optional<std::string> current,
                           int timeout_s) const {
  try {
    const std::string cur = current ? *current : current_version_;
    std::int64_t uid = 0;
    try {
      uid = cloud_uid_ ? cloud_uid_() : default_cloud_uid();
    } catch (...) {
      uid = 0;
    }
    std::string base = base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string query = "act=check_update&platform=" + form_encode(platform_key(inst_.platform)) +
                              "&current=" + form_encode(cur) + "&iid=" + form_encode(install_id()) +
                              "&uid=" + std::to_string(uid);
    HttpRequest req;
    req.method = "POST";
    req.url = base + "/cloudapi.php?" + query;
    req.headers = {{"User-Agent", user_agent()},
                   {"Accept", "application/json"},
                   {"Content-Type", "application/x-www-form-urlencoded"}};
    req.connect_timeout_ms = static_cast<long>(timeout_s) * 1000;
    req.total_timeout_ms = static_cast<long>(timeout_s) * 1000;
    req.max_body_bytes = MAX_CHECK_REPLY_BYTES;
    req.ca_file = ca_file_;
    const HttpResponse resp = http_(req);
    if (resp.too_large || resp.body.size() > MAX_CHECK_REPLY_BYTES) {
      if (resp.status >= 400) return {std::nullopt, UpdateError{.err = "http", .status = resp.status}};
      return {std::nullopt, UpdateError{.err = "badresponse"}};
    }
    if (resp.transport_code != 0 || resp.aborted || resp.status == 0) {
      return {std::nullopt, UpdateError{.err = "network"}};
    }
    if (resp.status >= 400) return {std::nullopt, UpdateError{.err = "http", .status = resp.status}};
    return read_check_reply(resp.body, cur);
  } catch (...) {
    return {std::nullopt, UpdateError{.err = "network"}};
  }
}

}  // namespace quorvel::updater
