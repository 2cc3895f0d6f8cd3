// Shared pieces of the updater's tests: a temporary install tree, a
// simulated system and the local stand-in of the update service.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tests/cloud/loopback_server.h"
#include "tests/foundation/temp_dir.h"
#include "updater/sha256_stream.h"
#include "updater/updater.h"

namespace quorvel::updater::testing {

namespace fs = std::filesystem;
using quorvel::testing::read_file;
using quorvel::testing::TempDir;
using quorvel::testing::write_file;

// A packaged installation inside a temporary folder: the executable
// <root>/bin/Quorvel1 (or the bundle <root>/Applications/Quorvel1.app on
// macOS) and the data directory <root>/data.
inline Installation packaged_install(const fs::path& root, Platform platform = Platform::posix) {
  Installation inst;
  inst.platform = platform;
  inst.packaged = true;
  inst.state_dir = root / "data";
  fs::create_directories(inst.state_dir);
  if (platform == Platform::macos) {
    const fs::path contents = root / "Applications" / "Quorvel1.app" / "Contents";
    write_file(contents / "Info.plist", "<plist><dict></dict></plist>");
    inst.executable = contents / "MacOS" / "Quorvel1";
  } else {
    inst.executable = root / "bin" / (platform == Platform::windows ? "Quorvel1.exe" : "Quorvel1");
  }
  write_file(inst.executable, "old program");
  return inst;
}

// The real system with answers that tests set: machine identifier, write
// probe, free space, renames that fail, tools answered by a script.
class SimSystem : public System {
 public:
  explicit SimSystem(ToolPaths tools = {}) : real_(host_system({.tools = tools, .machine_id_files = {}})) {}

  std::string identifier;
  bool writable = true;
  std::map<fs::path, std::uint64_t> free;  // by folder; missing: unknown
  std::set<int> failing_renames;           // 1-based numbers of rename calls that fail
  int renames = 0;
  // When set, answers run_tool; nothing: the real tool runs.
  std::function<std::optional<ToolResult>(const std::vector<std::string>&)> tool_answer;
  std::vector<std::vector<std::string>> tool_calls;
  std::vector<DetachedStart> starts;
  bool really_start = false;
  // When set, every detached start fails with this text.
  std::optional<std::string> start_error;

  std::string machine_identifier() override { return identifier; }
  bool write_probe(const fs::path&) override { return writable; }
  std::optional<std::uint64_t> free_bytes(const fs::path& dir) override {
    const auto it = free.find(dir);
    if (it == free.end()) return std::nullopt;
    return it->second;
  }
  ToolResult run_tool(const std::vector<std::string>& argv, std::chrono::seconds timeout) override {
    tool_calls.push_back(argv);
    if (tool_answer) {
      if (auto r = tool_answer(argv)) return *r;
    }
    return real_->run_tool(argv, timeout);
  }
  std::optional<std::string> start_detached(const DetachedStart& start) override {
    starts.push_back(start);
    if (start_error) return start_error;
    if (really_start) return real_->start_detached(start);
    return std::nullopt;
  }
  std::optional<std::string> rename_path(const fs::path& from, const fs::path& to) override {
    if (failing_renames.count(++renames)) return std::string("simulated rename failure");
    return real_->rename_path(from, to);
  }
  long process_id() override { return real_->process_id(); }
  const ToolPaths& tools() const override { return real_->tools(); }

 private:
  std::shared_ptr<System> real_;
};

// The local stand-in of the vendor's update service on 127.0.0.1: the
// check_update answer and the packages.
class UpdateService {
 public:
  // The package the offers point at.
  std::string package;

  // The check's answer: status, body, content type; endless: the body
  // repeated without a length until the client stops reading (or
  // ENDLESS_BOUND bytes have gone, so the server always stops).
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    bool endless = false;
  };
  static constexpr std::size_t ENDLESS_BOUND = 64u << 20;

  explicit UpdateService(std::size_t package_size = 600 * 1024) {
    package.resize(package_size);
    for (std::size_t i = 0; i < package_size; ++i) {
      package[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    }
    sha256 = sha256_hex(package);
    auto& http = server_.http();
    http.Post("/cloudapi.php", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      check_requests.push_back(req.target);
      check_headers.push_back(req.headers);
      res.status = reply.status;
      if (!reply.endless) {
        res.set_content(reply.body, reply.content_type.c_str());
        return;
      }
      endless_sent = 0;
      auto piece = std::make_shared<std::string>();
      while (piece->size() < 65536) *piece += reply.body;
      res.set_chunked_content_provider(reply.content_type,
                                       [this, piece](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset >= ENDLESS_BOUND) {
                                           sink.done();
                                           return true;
                                         }
                                         if (!sink.write(piece->data(), piece->size())) return false;
                                         endless_sent = offset + piece->size();
                                         return true;
                                       });
    });
    // The correct file, with its length, written in large pieces (much
    // faster than one set_content of the whole body).
    http.Get("/pkg/good", [this](const httplib::Request&, httplib::Response& res) {
      ++good_served;
      res.set_content_provider(package.size(), "application/octet-stream",
                               [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(package.data() + offset,
                                                   std::min<std::size_t>(length, 4u << 20));
                               });
    });
    // Announces a length other than the offer's size.
    http.Get("/pkg/other_length", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(package + "extra", "application/octet-stream");
    });
    // Right size, wrong bytes.
    http.Get("/pkg/wrong_hash", [this](const httplib::Request&, httplib::Response& res) {
      std::string bad = package;
      bad[bad.size() / 2] ^= 0x5a;
      res.set_content(bad, "application/octet-stream");
    });
    // No length; whole package, or it ends early, or never ends.
    http.Get("/pkg/no_length",
             [this](const httplib::Request&, httplib::Response& res) { stream(res, package.size(), false); });
    http.Get("/pkg/early_end", [this](const httplib::Request&, httplib::Response& res) {
      stream(res, package.size() / 2, false);
    });
    http.Get("/pkg/endless",
             [this](const httplib::Request&, httplib::Response& res) { stream(res, 0, true); });
    // Announces the full length and breaks off half-way.
    http.Get("/pkg/cut", [this](const httplib::Request&, httplib::Response& res) {
      const std::size_t half = package.size() / 2;
      res.set_content_provider(package.size(), "application/octet-stream",
                               [this, half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset >= half) return false;
                                 sink.write(package.data() + offset, half - offset);
                                 return true;
                               });
    });
    // The correct file, with its length: the first 64 KiB at once, the rest
    // once the test opens the gate (or after a bound, so the server always
    // stops).
    http.Get("/pkg/gated", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(package.size(), "application/octet-stream",
                               [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 constexpr std::size_t first = 64 * 1024;
                                 if (offset >= first) wait_for_gate();
                                 const std::size_t n = offset < first ? first - offset : length;
                                 return sink.write(package.data() + offset, std::min(n, length));
                               });
    });
    http.Get("/pkg/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // The correct file with its length, one byte every 50 ms (at most 200
    // bytes, so the server always stops).
    http.Get("/pkg/trickle", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(package.size(), "application/octet-stream",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                 return offset < 200 && sink.write(package.data() + offset, 1);
                               });
    });
    // Redirects to "/pkg/good" of this server: under a name the web-address
    // rule does not take for this machine (it stands for another one:
    // libcurl reaches "*.localhost" on the loopback without asking a
    // resolver), and under its own address.
    http.Get("/pkg/redirect_away", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://updates.localhost:" + std::to_string(server_.port()) + "/pkg/good");
    });
    http.Get("/pkg/redirect_home",
             [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(url("/pkg/good")); });
    server_.start();
  }

  // Opens the gate first, so that no handler holds the server's stop.
  ~UpdateService() { open_gate(); }
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // Lets "/pkg/gated" send the rest of its package, or holds it again.
  void open_gate(bool open = true) {
    {
      std::lock_guard lock(gate_mu_);
      gate_open_ = open;
    }
    gate_cv_.notify_all();
  }

  std::string base() const { return server_.base(); }
  std::string url(const std::string& path) const { return base() + path; }

  Offer offer(const std::string& path, const std::string& latest = "V 1.0.0") const {
    return Offer{latest, url(path), "notes", sha256, static_cast<std::int64_t>(package.size())};
  }

  void set_reply(Reply r) {
    std::lock_guard lock(mu_);
    reply = std::move(r);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return check_requests;
  }
  httplib::Headers last_headers() {
    std::lock_guard lock(mu_);
    return check_headers.empty() ? httplib::Headers{} : check_headers.back();
  }

  std::string sha256;
  // Bytes of the last endless reply written to the connection.
  std::atomic<std::size_t> endless_sent{0};
  // Requests of "/pkg/good" answered.
  std::atomic<int> good_served{0};

 private:
  // Chunked (no length): the first `limit` bytes of the package, or an
  // endless stream of it, bounded by the client going away.
  void stream(httplib::Response& res, std::size_t limit, bool endless) {
    res.set_chunked_content_provider(
        "application/octet-stream",
        [this, limit, endless, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
          const std::size_t piece = 64 * 1024;
          if (!endless && sent >= limit) {
            sink.done();
            return true;
          }
          // Bounded even when the client never stops reading.
          if (endless && sent > (256u << 20)) return false;
          const std::size_t start = sent % package.size();
          std::size_t n = std::min(piece, package.size() - start);
          if (!endless) n = std::min(n, limit - sent);
          if (!sink.write(package.data() + start, n)) return false;
          sent += n;
          return true;
        });
  }

  void wait_for_gate() {
    std::unique_lock lock(gate_mu_);
    gate_cv_.wait_for(lock, std::chrono::seconds(20), [this] { return gate_open_; });
  }

  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool gate_open_ = false;
  std::mutex mu_;
  Reply reply;
  std::vector<std::string> check_requests;
  std::vector<httplib::Headers> check_headers;
  // Last, so that it stops before what its handlers use goes away.
  cloud::testing::LoopbackServer server_;
};

}  // namespace quorvel::updater::testing
