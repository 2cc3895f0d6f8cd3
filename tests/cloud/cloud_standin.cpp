/*
 * Plays the cloud service for tests, in memory and over HTTP. A request to one of two paths goes
 * to handle(), which logs it, looks up a fault planned for its act, and either sends a broken
 * answer or lets dispatch() work on tokens, pairings and scenes and sends the result. The test
 * thread prepares and inspects the same state through the public methods, so mu_ guards it on both
 * sides. Times are ticks of a counter, clock_, which makes the order of changes exact and
 * repeatable.
 */
#include "tests/cloud/cloud_standin.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

using ordered_json = nlohmann::ordered_json;

namespace quorvel::cloud::testing {
namespace {

// Turns + into a space and %XX into its byte: "a%2Bb+c" gives "a+b c". A % without two hex digits
// behind it is copied as it stands, and the digit check also keeps stoi from throwing.
std::string form_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at & and = before decoding, so an encoded %26 or %3D stays part of its value. Order and
// repeated keys are kept, a part without = gets an empty value, and a trailing & adds an empty
// pair. An empty query gives no pairs.
std::vector<std::pair<std::string, std::string>> parse_query(const std::string& q) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos <= q.size() && !q.empty()) {
    const std::size_t amp = q.find('&', pos);
    const std::string part = q.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    const std::size_t eq = part.find('=');
    out.emplace_back(form_decode(part.substr(0, eq)),
                     eq == std::string::npos ? "" : form_decode(part.substr(eq + 1)));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

ordered_json error_reply(const std::string& err, const std::string& msg = "") {
  return {{"ok", false}, {"err", err}, {"msg", msg}};
}

// Text that is missing, not a number or out of range becomes 0, which dispatch() reads as "no id"
// or "no base version" in a put. Digits followed by other text still count, so "12x" is 12.
std::int64_t as_int(const std::string& s) {
  try {
    return std::stoll(s);
  } catch (...) {
    return 0;
  }
}

}  // namespace

// Returns the first match. An absent key and an empty value look the same to the caller.
std::string CloudStandin::Logged::param(const std::string& key) const {
  for (const auto& [k, v] : params)
    if (k == key) return v;
  return {};
}

std::vector<std::string> CloudStandin::Logged::keys() const {
  std::vector<std::string> out;
  for (const auto& kv : params) out.push_back(kv.first);
  return out;
}

// Room for large request bodies: the text of a body let go (a scene
// replaced, a log cleared) comes back here and takes the next large body, so
// that megabytes are read into memory already in use rather than into fresh
// pages, which cost more to fault in than to fill.
struct CloudStandin::TextPool {
  // Smaller texts are allocated normally and are not kept when released.
  static constexpr std::size_t LARGE = 64u << 10;
  static constexpr std::size_t KEPT = 4;
  std::mutex mu;
  std::vector<std::string> spare;

  // Returns an empty string with room for size bytes, using the first spare that is big enough. A
  // spare that is too small stays for a later, smaller body.
  std::string take(std::size_t size) {
    if (size >= LARGE) {
      std::lock_guard lock(mu);
      for (auto it = spare.begin(); it != spare.end(); ++it) {
        if (it->capacity() < size) continue;
        std::string room = std::move(*it);
        spare.erase(it);
        room.clear();
        return room;
      }
    }
    std::string room;
    room.reserve(size);
    return room;
  }

  // Makes the text shareable between log and scenes without copying it. For a large one, the last
  // owner's release moves the memory back into the pool, or frees it when the pool is full. The
  // deleter holds the pool itself, so texts may outlive the CloudStandin. It can run while mu_ is
  // held, as in clear_log(), so code holding the pool's mutex must not go on to lock mu_.
  static std::shared_ptr<const std::string> share(const std::shared_ptr<TextPool>& pool, std::string text) {
    if (text.capacity() < LARGE) return std::make_shared<const std::string>(std::move(text));
    return std::shared_ptr<std::string>(new std::string(std::move(text)), [pool](std::string* held) {
      std::unique_ptr<std::string> owned(held);
      std::lock_guard lock(pool->mu);
      if (pool->spare.size() < KEPT) pool->spare.push_back(std::move(*owned));
    });
  }
};

CloudStandin::CloudStandin() : pool_(std::make_shared<TextPool>()) { install(); }
CloudStandin::CloudStandin(const TestCertificate& cert) : pool_(std::make_shared<TextPool>()), server_(cert) {
  install();
}
// Stops the server first, while the members its handlers use still exist.
CloudStandin::~CloudStandin() { server_.stop(); }

void CloudStandin::install() {
  // Bodies are read straight into a text of their own size, not collected
  // and copied by the server.
  auto post = [this](const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& read) {
    // A request without Content-Length counts as 0. The announced size is capped at 64 MiB for the
    // reservation, so a false header can't claim huge memory; a longer body still grows the text
    // as it arrives.
    const std::uint64_t length = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
    std::string body = pool_->take(static_cast<std::size_t>(std::min<std::uint64_t>(length, 64u << 20)));
    read([&](const char* data, std::size_t n) {
      body.append(data, n);
      return true;
    });
    handle(req, std::move(body), res);
  };
  auto get = [this](const httplib::Request& req, httplib::Response& res) { handle(req, {}, res); };
  // The second path is where the redirect fault sends clients.
  for (const char* path : {"/cloudapi.php", "/moved/cloudapi.php"}) {
    server_.http().Post(path, post);
    server_.http().Get(path, get);
  }
}

void CloudStandin::start() { server_.start(); }
std::string CloudStandin::base() const { return server_.base(); }
void CloudStandin::release() { server_.release(); }

// Makes 64 hex digits from a counter, so a test run gets the same tokens each time. Distinct
// counter values give distinct starting numbers, and adding 7 keeps the start from being 0, where
// the shifts would produce nothing but zeros. Callers hold mu_, which covers the counter.
std::string CloudStandin::new_token() {
  static constexpr char hex[] = "0123456789abcdef";
  std::string t;
  std::uint64_t x = 0x9e3779b97f4a7c15ull * (++counter_ + 7);
  for (int i = 0; i < 64; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    t += hex[x & 15];
  }
  return t;
}

std::string CloudStandin::add_account(std::int64_t uid, const std::string& username) {
  std::lock_guard lock(mu_);
  const std::string token = new_token();
  tokens_[token] = uid;
  usernames_[uid] = username;
  return token;
}

bool CloudStandin::has_token(const std::string& token) const {
  std::lock_guard lock(mu_);
  return tokens_.count(token) > 0;
}

void CloudStandin::set_quota(std::int64_t quota) {
  std::lock_guard lock(mu_);
  quota_ = quota;
}

// Adds up the bytes of a user's scene texts; names don't count. The caller must hold mu_.
std::int64_t CloudStandin::used_locked(std::int64_t uid) const {
  std::int64_t used = 0;
  for (const auto& [id, s] : scenes_)
    if (s.uid == uid) used += static_cast<std::int64_t>(s.text->size());
  return used;
}

std::int64_t CloudStandin::used(std::int64_t uid) const {
  std::lock_guard lock(mu_);
  return used_locked(uid);
}

std::int64_t CloudStandin::add_scene(std::int64_t uid, const std::string& name, const std::string& text) {
  std::lock_guard lock(mu_);
  // Braced initialisers run from left to right, so created takes the new tick and updated repeats
  // it. The quota is not checked here.
  Held s{next_id_++, uid, name, std::make_shared<const std::string>(text), ++clock_, clock_};
  scenes_[s.id] = s;
  return s.id;
}

std::optional<CloudStandin::Scene> CloudStandin::scene(std::int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = scenes_.find(id);
  if (it == scenes_.end()) return std::nullopt;
  const Held& s = it->second;
  return Scene{s.id, s.uid, s.name, *s.text, s.created, s.updated};
}

// Moves the version forward without touching the text, as if another device had saved. A put based
// on the earlier version then gets a conflict.
void CloudStandin::touch_scene(std::int64_t id) {
  std::lock_guard lock(mu_);
  if (auto it = scenes_.find(id); it != scenes_.end()) it->second.updated = ++clock_;
}

std::optional<CloudStandin::Pairing> CloudStandin::last_pairing() const {
  std::lock_guard lock(mu_);
  if (pairings_.empty()) return std::nullopt;
  return pairings_.back();
}

// Applies to the newest pairing and does nothing when there is none. The token is created later,
// when the device polls.
void CloudStandin::approve(std::int64_t uid, const std::string& username) {
  std::lock_guard lock(mu_);
  if (pairings_.empty()) return;
  pairings_.back().status = "approved";
  pairings_.back().uid = uid;
  usernames_[uid] = username;
}

void CloudStandin::deny(const std::string& msg) {
  std::lock_guard lock(mu_);
  if (pairings_.empty()) return;
  pairings_.back().status = "denied";
  pairings_.back().user_code = msg;  // kept as the denial's text
}

void CloudStandin::expire() {
  std::lock_guard lock(mu_);
  if (!pairings_.empty()) pairings_.back().status = "expired";
}

void CloudStandin::set_malformed_token(bool on) {
  std::lock_guard lock(mu_);
  malformed_token_ = on;
}

void CloudStandin::set_verify_url(std::optional<std::string> url) {
  std::lock_guard lock(mu_);
  verify_url_ = std::move(url);
}

// A positive count runs down with each matching request, a negative one lasts until
// clear_faults(), and 0 switches the fault off. A new call for the same act replaces the old plan.
void CloudStandin::fail(const std::string& act, Fault fault, int times) {
  std::lock_guard lock(mu_);
  faults_[act] = {fault, times};
}

void CloudStandin::clear_faults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::vector<CloudStandin::Logged> CloudStandin::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<CloudStandin::Logged> CloudStandin::log_of(const std::string& act) const {
  std::lock_guard lock(mu_);
  std::vector<Logged> out;
  for (const auto& l : log_)
    if (l.act == act) out.push_back(l);
  return out;
}

void CloudStandin::clear_log() {
  std::lock_guard lock(mu_);
  log_.clear();
}

std::vector<ordered_json> CloudStandin::feedback() const {
  std::lock_guard lock(mu_);
  return feedback_;
}

// Takes no lock, as dispatch() calls it with mu_ already held.
std::optional<std::int64_t> CloudStandin::uid_of(const std::string& token) const {
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

void CloudStandin::handle(const httplib::Request& req, std::string body, httplib::Response& res) {
  Logged entry;
  entry.method = req.method;
  entry.path = req.path;
  const auto q = req.target.find('?');
  entry.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  entry.params = parse_query(entry.query);
  for (const auto& [k, v] : req.headers) {
    std::string key = k;
    // Header names are case-insensitive in HTTP, so they are stored in lower case for lookup. If a
    // header repeats, the last value stays.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    entry.headers[key] = v;
  }
  // From here on the log entry and a stored scene share one text, so a large upload is held once.
  entry.body_text = TextPool::share(pool_, std::move(body));
  entry.act = entry.param("act");

  Fault fault = Fault::none;
  const auto ticket = server_.hold_ticket();  // before the test can see the request
  {
    // The lock covers just logging and choosing the fault. Keeping it during a stall or a slow
    // answer would block the test thread.
    std::lock_guard lock(mu_);
    log_.push_back(entry);
    if (auto it = faults_.find(entry.act); it != faults_.end() && it->second.second != 0) {
      fault = it->second.first;
      if (it->second.second > 0) --it->second.second;
    }
  }

  // Cases that return skip dispatch(), so a put or delete hit by them changes no scene. Those that
  // break are still carried out, and the slow and chunked ones shape the sending further down.
  switch (fault) {
    case Fault::status503:
      res.status = 503;
      res.set_content("Service Unavailable", "text/plain");
      return;
    case Fault::html200: res.set_content("<html><body>Welcome</body></html>", "text/html"); return;
    case Fault::json_list: res.set_content("[1, 2, 3]", "application/json"); return;
    case Fault::ok_false_no_err: res.set_content("{\"ok\": false}", "application/json"); return;
    case Fault::invalid_utf8:
      res.set_content("{\"ok\": true, \"name\": \"\xff\xfe\"}", "application/json");
      return;
    case Fault::close_connection:
      // Promises 1000 bytes, sends 9 and gives up, so the client sees a body cut off in the middle
      // of a value.
      res.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("{\"ok\": tr", 9);
        return false;
      });
      return;
    case Fault::redirect:
      // Status 307 makes the client repeat method and body. On the new path the check fails and
      // the request is served normally, even if the fault is still active.
      if (req.path != "/moved/cloudapi.php") {
        res.set_redirect("/moved/cloudapi.php?" + entry.query, 307);
        return;
      }
      break;
    case Fault::conflict: {
      std::lock_guard lock(mu_);
      auto reply = error_reply("conflict", "");
      reply["updated"] = ++clock_;
      res.set_content(reply.dump(), "application/json");
      return;
    }
    case Fault::oversize:
      // Leading blanks are legal JSON, so the 17 MiB reply would parse; a client has to refuse it
      // by size.
      res.set_content(std::string(17u << 20, ' ') + "{\"ok\": true}", "application/json");
      return;
    case Fault::deep:
      // Well-formed but 70000 levels deep, which strains a parser that recurses per level.
      res.set_content("{\"ok\": false, \"x\": " + std::string(70000, '[') + std::string(70000, ']') + "}",
                      "application/json");
      return;
    case Fault::stall: server_.wait_release(ticket, std::chrono::seconds(10)); break;
    default: break;
  }

  std::shared_ptr<const std::string> raw;
  // A get fills raw with the stored text, which is sent unchanged; other replies are serialised
  // from the JSON. The senders below run after this function has returned, so they capture the
  // shared text, which survives even if its scene is deleted meanwhile.
  const ordered_json reply = dispatch(entry, &raw);
  const auto text = raw ? raw : std::make_shared<const std::string>(reply.dump());
  if (fault == Fault::trickle) {
    // Sends one byte every 100 ms and breaks off after 100 bytes, so a read timeout that restarts
    // with each byte would not fire for about ten seconds.
    res.set_content_provider(text->size(), "application/json",
                             [text](size_t offset, size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(100));
                               return offset < 100 && sink.write(text->data() + offset, 1);
                             });
  } else if (fault == Fault::slow_drip) {
    // Unlike trickle, this one completes: 1000 bytes go out as 20 pieces of 50 with 15 ms before
    // each, about 0.3 s in all. Texts under 20 bytes go byte by byte.
    const std::size_t piece = std::max<std::size_t>(1, text->size() / 20);
    res.set_content_provider(text->size(), "application/json",
                             [text, piece](size_t offset, size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(15));
                               sink.write(text->data() + offset, std::min(piece, text->size() - offset));
                               return true;
                             });
  } else if (fault == Fault::chunked) {
    // Gives no total length, so the client learns the end from the closing chunk that done()
    // sends.
    res.set_chunked_content_provider("application/json", [text](size_t offset, httplib::DataSink& sink) {
      if (offset >= text->size()) {
        sink.done();
        return true;
      }
      sink.write(text->data() + offset, std::min<std::size_t>(65536, text->size() - offset));
      return true;
    });
  } else {
    // Sent from the text as held, in one piece.
    res.set_content_provider(text->size(), "application/json",
                             [text](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(text->data() + offset, length);
                             });
  }
}

// Runs a request against the stored state with mu_ held throughout, so requests take effect one
// after another. Pairing and feedback come first because they work without a valid token; the acts
// after them need one.
ordered_json CloudStandin::dispatch(const Logged& req, std::shared_ptr<const std::string>* raw_reply) {
  std::lock_guard lock(mu_);
  const std::string& act = req.act;
  if (act == "pair_init") {
    Pairing p;
    p.device = req.param("device");
    p.device_code = new_token().substr(0, 32);
    // Pairings are not removed from the list, so its size gives a new code each time, starting at
    // QV-1000.
    p.user_code = "QV-" + std::to_string(1000 + pairings_.size());
    pairings_.push_back(p);
    return {{"ok", true},
            {"device_code", p.device_code},
            {"user_code", p.user_code},
            {"verify_url", verify_url_ ? *verify_url_ : server_.base() + "/pair.php?code=" + p.user_code}};
  }
  if (act == "pair_poll") {
    for (auto& p : pairings_) {
      if (p.device_code != req.param("device_code")) continue;
      if (p.status == "denied") return error_reply("denied", p.user_code);
      if (p.status == "expired") return error_reply("expired", "");
      if (p.status == "pending") return {{"ok", true}, {"status", "pending"}};
      // The malformed token is sent but not registered, so using it afterwards fails with "auth".
      std::string token = malformed_token_ ? "NOT-A-TOKEN" : new_token();
      if (!malformed_token_) tokens_[token] = p.uid;
      p.status = "used";
      return {{"ok", true},
              {"status", "approved"},
              {"token", token},
              {"uid", p.uid},
              {"username", usernames_[p.uid]}};
    }
    // A device code that is not known gets the same answer as one that ran out.
    return error_reply("expired", "");
  }
  if (act == "feedback") {
    ordered_json fb{{"text", req.body()},
                    {"version", req.param("version")},
                    {"platform", req.param("platform")},
                    {"token", req.param("token")},
                    {"contact", req.param("contact")}};
    feedback_.push_back(fb);
    return {{"ok", true}};
  }
  const auto uid = uid_of(req.param("token"));
  if (!uid) return error_reply("auth", "登录已失效，请重新登录");
  if (act == "me") return {{"ok", true}, {"uid", *uid}, {"username", usernames_[*uid]}};
  if (act == "revoke") {
    // Removes this one token; others of the same user stay valid.
    tokens_.erase(req.param("token"));
    return {{"ok", true}};
  }
  if (act == "list") {
    // Created as an array so that a user without scenes gets [] and not null.
    ordered_json files = ordered_json::array();
    for (const auto& [id, s] : scenes_)
      if (s.uid == *uid)
        files.push_back({{"id", id},
                         {"name", s.name},
                         {"size", s.text->size()},
                         {"created", s.created},
                         {"updated", s.updated}});
    return {{"ok", true}, {"files", files}, {"quota", quota_}, {"used", used_locked(*uid)}};
  }
  const std::int64_t id = as_int(req.param("id"));
  auto it = scenes_.find(id);
  // Someone else's scene is answered like one that does not exist.
  const bool mine = it != scenes_.end() && it->second.uid == *uid;
  if (act == "get") {
    if (!mine) return error_reply("notfound", "找不到这个场景");
    *raw_reply = it->second.text;
    // Ignored by handle(), which sends the raw text instead.
    return {};
  }
  if (act == "put") {
    const std::int64_t size = static_cast<std::int64_t>(req.body().size());
    std::int64_t used = used_locked(*uid);
    if (id > 0) {
      if (!mine) return error_reply("notfound", "找不到这个场景");
      const std::int64_t base_updated = as_int(req.param("base_updated"));
      // The client names the version it started from, and a mismatch means someone saved in
      // between. Leaving base_updated out skips the check and overwrites.
      if (base_updated > 0 && base_updated != it->second.updated) {
        auto reply = error_reply("conflict", "");
        reply["updated"] = it->second.updated;
        return reply;
      }
      // The text being replaced frees its space first: with a quota of 100, 80 used and an old
      // text of 30, a new one of 45 makes 95 and fits.
      used -= static_cast<std::int64_t>(it->second.text->size());
    }
    if (used + size > quota_) return error_reply("quota", "云端空间不足");
    // The new entry is created after the checks, so a refused upload leaves nothing behind. Its
    // text is still null here and must be set before used_locked() runs for the reply.
    Held& s = id > 0 ? it->second : scenes_[next_id_];
    if (id <= 0) {
      s.id = next_id_++;
      s.uid = *uid;
      // One ahead of the clock, to match the tick that updated takes below.
      s.created = clock_ + 1;
    }
    s.name = req.param("name");
    s.text = req.body_text;
    s.updated = ++clock_;
    return {
        {"ok", true},     {"id", s.id}, {"name", s.name}, {"updated", s.updated}, {"used", used_locked(*uid)},
        {"quota", quota_}};
  }
  if (act == "rename") {
    if (!mine) return error_reply("notfound", "找不到这个场景");
    it->second.name = req.param("name");
    // A rename counts as a change too, so a put based on the version before it conflicts.
    it->second.updated = ++clock_;
    return {{"ok", true}, {"name", it->second.name}, {"updated", it->second.updated}};
  }
  if (act == "delete") {
    if (!mine) return error_reply("notfound", "找不到这个场景");
    scenes_.erase(it);
    return {{"ok", true}, {"used", used_locked(*uid)}, {"quota", quota_}};
  }
  // Comes after the token check, so an unknown act without a valid token gets "auth" instead.
  return error_reply("badact", "unknown act");
}

}  // namespace quorvel::cloud::testing
