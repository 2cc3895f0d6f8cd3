// LoopbackServer: a cpp-httplib server on 127.0.0.1 for the tests, on a port
// the system picks, over HTTP or over HTTPS with a certificate made for the
// test. It starts listening in the constructor's wake (start) and stops in
// its destructor; handlers that hold a reply back wait on release() or the
// stop, never longer than their own bound, so a test always ends.
//
// Threads: handlers run on the server's worker threads; set them up before
// start().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "tests/cloud/test_certificate.h"

namespace quorvel::cloud::testing {

class LoopbackServer {
 public:
  // Plain HTTP.
  LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}
  // HTTPS with the given certificate.
  explicit LoopbackServer(const TestCertificate& cert)
      : server_(std::make_unique<httplib::SSLServer>(cert.cert_file.c_str(), cert.key_file.c_str())),
        https_(true) {}
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& http() { return *server_; }

  void start() {
    // Short socket time-outs keep a stalled test client from holding a
    // worker for long.
    server_->set_read_timeout(5, 0);
    server_->set_write_timeout(5, 0);
    // Replies go out as they are written: the last short piece of a large
    // one does not wait for the client's delayed acknowledgement.
    server_->set_tcp_nodelay(true);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only ends a server whose accept loop runs: wait for it.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string base() const {
    return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }

  // Lets every handler held back so far go on; later holds wait for the
  // next release (a release is not a lasting switch, so one test can stall
  // a call again after releasing an earlier one).
  void release() {
    std::lock_guard lock(mu_);
    ++releases_;
    cv_.notify_all();
  }
  // For handlers: a ticket taken when the request arrived (before the test
  // can see it), then a wait until a release after that ticket, the stop or
  // the bound; true when released.
  std::uint64_t hold_ticket() {
    std::lock_guard lock(mu_);
    return releases_;
  }
  bool wait_release(std::uint64_t ticket, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return stopping_ || releases_ != ticket; });
  }
  bool wait_release(std::chrono::milliseconds bound) { return wait_release(hold_ticket(), bound); }

 private:
  std::unique_ptr<httplib::Server> server_;
  bool https_ = false;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t releases_ = 0;
  bool stopping_ = false;
};

}  // namespace quorvel::cloud::testing
