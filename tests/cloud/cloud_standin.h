// CloudStandin: the project's own stand-in of the vendor's cloud service for
// tests, on 127.0.0.1 (HTTP, or HTTPS with a test certificate). It serves
// "cloudapi.php" with accounts, scenes with change stamps, quota and use, the
// pairing state machine with test controls, a log of every request, and
// faults per operation.
//
// Bounded: a held-back reply waits at most 10 s (release() or stop() end
// the wait at once); the server stops with the object.
// Costs: a scene's text is held once, shared by the store, the log and the
// replies that send it, and a large body is read into the room of one let go
// before (benchmarks move megabytes through it); the log keeps every request
// until clear_log().
// Threads: every method may be called from the test while requests run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

#include "tests/cloud/loopback_server.h"

namespace quorvel::cloud::testing {

class CloudStandin {
 public:
  enum class Fault {
    none,
    status503,         // HTTP 503
    html200,           // an HTML page with status 200
    json_list,         // a JSON list instead of an object
    ok_false_no_err,   // {"ok": false}
    invalid_utf8,      // a reply that is not UTF-8
    close_connection,  // the connection closes in the middle of the reply
    stall,             // the reply is held back until release() (at most 10 s)
    slow_drip,         // the reply in small pieces with pauses, with a length
    chunked,           // the reply in chunks, without a length
    redirect,          // a 307 to another address of the same service
    conflict,          // {"ok": false, "err": "conflict", "updated": ...}
    oversize,          // a reply of 17 MiB
    deep,              // {"ok": false, "x": [[...]]} nested 70,000 deep (140 KB)
    trickle,           // the reply one byte every 100 ms, with its length (at most 100 bytes, 10 s)
  };

  struct Scene {
    std::int64_t id = 0;
    std::int64_t uid = 0;
    std::string name;
    std::string text;
    std::int64_t created = 0;
    std::int64_t updated = 0;
  };

  struct Pairing {
    std::string device;
    std::string device_code;
    std::string user_code;
    std::string status = "pending";  // "pending", "approved", "denied", "expired"
    std::int64_t uid = 0;
  };

  struct Logged {
    std::string method;
    std::string path;
    std::string query;                                        // raw, as sent
    std::vector<std::pair<std::string, std::string>> params;  // decoded, in order
    std::map<std::string, std::string> headers;               // names lower-case
    std::shared_ptr<const std::string> body_text;             // never null
    std::string act;
    const std::string& body() const { return *body_text; }
    std::string param(const std::string& key) const;  // "" when absent
    std::vector<std::string> keys() const;
  };

  CloudStandin();                                      // HTTP
  explicit CloudStandin(const TestCertificate& cert);  // HTTPS
  ~CloudStandin();

  void start();
  std::string base() const;  // scheme://127.0.0.1:port
  void release();            // lets the replies held back so far go

  // Accounts; the token of a new account is 64 lower-case hex digits.
  std::string add_account(std::int64_t uid, const std::string& username);
  bool has_token(const std::string& token) const;
  void set_quota(std::int64_t quota);
  std::int64_t used(std::int64_t uid) const;

  std::int64_t add_scene(std::int64_t uid, const std::string& name, const std::string& text);
  std::optional<Scene> scene(std::int64_t id) const;
  // Changes a scene behind the client's back (a new change stamp).
  void touch_scene(std::int64_t id);

  // Pairing: the latest pairing, and its test controls. approve() issues a
  // token for the account uid (created when unknown); with a malformed token
  // set, the approval carries a token that breaks the token rule.
  std::optional<Pairing> last_pairing() const;
  void approve(std::int64_t uid, const std::string& username);
  void deny(const std::string& msg = "");
  void expire();
  void set_malformed_token(bool on);
  // The verification address new pairings carry; nothing: the stand-in's own.
  void set_verify_url(std::optional<std::string> url);

  // Faults: the next `times` requests of act (-1: all) get the fault.
  void fail(const std::string& act, Fault fault, int times = -1);
  void clear_faults();

  std::vector<Logged> log() const;
  std::vector<Logged> log_of(const std::string& act) const;
  void clear_log();

  std::vector<nlohmann::ordered_json> feedback() const;

 private:
  struct TextPool;

  // A scene as held: its text shared with the log and the replies.
  struct Held {
    std::int64_t id = 0;
    std::int64_t uid = 0;
    std::string name;
    std::shared_ptr<const std::string> text;
    std::int64_t created = 0;
    std::int64_t updated = 0;
  };

  void install();
  void handle(const httplib::Request& req, std::string body, httplib::Response& res);
  nlohmann::ordered_json dispatch(const Logged& req, std::shared_ptr<const std::string>* raw_reply);
  std::optional<std::int64_t> uid_of(const std::string& token) const;  // under mu_
  std::int64_t used_locked(std::int64_t uid) const;
  std::string new_token();

  std::shared_ptr<TextPool> pool_;  // before the server, whose handlers use it
  LoopbackServer server_;
  mutable std::mutex mu_;
  std::map<std::string, std::int64_t> tokens_;  // token -> uid
  std::map<std::int64_t, std::string> usernames_;
  std::map<std::int64_t, Held> scenes_;
  std::vector<Pairing> pairings_;
  std::map<std::string, std::pair<Fault, int>> faults_;
  std::vector<Logged> log_;
  std::vector<nlohmann::ordered_json> feedback_;
  std::int64_t quota_ = 50 << 20;
  std::int64_t next_id_ = 100;
  std::int64_t clock_ = 1700000000;
  std::uint64_t counter_ = 0;
  bool malformed_token_ = false;
  std::optional<std::string> verify_url_;
};

}  // namespace quorvel::cloud::testing
