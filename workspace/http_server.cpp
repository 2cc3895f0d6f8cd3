#include "workspace/http_server.h"

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <system_error>

#include <httplib.h>

#include "workspace/assets.h"

namespace quorvel::workspace {
namespace fs = std::filesystem;

namespace {

// Hands each accepted connection on at once, on the accept thread.
class HandOver final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// The page never sends a body, and none is ever read (see ConnectionHub).
bool carries_body(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string length = req.get_header_value("Content-Length");
  return length.find_first_not_of('0') != std::string::npos;
}

}  // namespace

// The library's server whose connections the hub holds: each accepted socket
// goes to the hub, which hands back one request at a time.
class AssetHttpServer::Server final : public httplib::Server {
 public:
  explicit Server(const ConnectionLimits& limits)
      : hub_(limits, [this](httplib::Stream& stream, bool last, bool& close) {
          return process_request(stream, last, close, [&close](httplib::Request& req) {
            // The body is never read: closing keeps it from passing for the
            // next request.
            if (carries_body(req)) close = true;
          });
        }) {
    new_task_queue = [] { return new HandOver; };
    // What the answers' Keep-Alive header tells the client.
    set_keep_alive_max_count(static_cast<std::size_t>(std::max(1, limits.keep_alive_max)));
    set_keep_alive_timeout(
        std::max<time_t>(1, std::chrono::ceil<std::chrono::seconds>(limits.idle_timeout).count()));
  }
  // Binds to a port the system picks on 127.0.0.1; throws when it cannot.
  int bind_loopback() {
    const int port = bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("the asset server could not bind to 127.0.0.1");
    // The library listens with a backlog of 5: a page that opens many
    // connections at once would see some of them wait a second for the
    // kernel to retry them. Listening again widens the queue.
    ::listen(svr_sock_, SOMAXCONN);
    return port;
  }
  void stop_connections() { hub_.stop(); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    hub_.adopt(sock);
    return true;
  }
  ConnectionHub hub_;
};

AssetHttpServer::AssetHttpServer(fs::path directory, ConnectionLimits limits)
    : AssetHttpServer(std::move(directory), std::make_unique<Server>(limits)) {}

AssetHttpServer::AssetHttpServer(fs::path directory, std::unique_ptr<Server> server)
    : port(server->bind_loopback()), directory_(std::move(directory)), server_(std::move(server)) {
  std::error_code ec;
  fs::path root = fs::canonical(directory_, ec);
  if (ec) root = directory_;  // nothing under a missing folder resolves: every file is 404
  const int own_port = port;
  server_->set_pre_routing_handler([own_port](const httplib::Request& req, httplib::Response& res) {
    if (!host_allowed(req.get_header_value("Host"), own_port)) {
      res.status = 421;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.set_header("Allow", "GET, HEAD");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (carries_body(req)) {
      res.status = 413;
      return httplib::Server::HandlerResponse::Handled;
    }
    // Files go out as they are: on the loopback compression saves nothing,
    // and the library would compress scripts with brotli at its slowest
    // setting, which holds the page's bundle back by about a second. The
    // request is the library's own object, handed over as const.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_->Get(R"(/.*)", [root](const httplib::Request& req, httplib::Response& res) {
    // req.target is the raw request target; req.path is already decoded.
    const ResolvedPath r = resolve_request_path(root, req.target);
    if (r.status != 200) {
      res.status = r.status;
      return;
    }
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(r.file, ec);
    std::ifstream in(r.file, std::ios::binary);
    if (ec || !in) {
      res.status = 404;
      return;
    }
    std::string body(static_cast<std::size_t>(size), '\0');  // one read, not a byte at a time
    in.read(body.data(), static_cast<std::streamsize>(body.size()));
    body.resize(static_cast<std::size_t>(in.gcount()));
    res.status = 200;
    res.set_content(std::move(body), mime_type(r.file.filename().string()).c_str());
  });
}

AssetHttpServer::~AssetHttpServer() { stop(); }

void AssetHttpServer::start() {
  if (thread_.joinable() || stopped_) return;
  thread_ = std::thread([s = server_.get()] {
    pthread_setname_np(pthread_self(), "viz-asset-http");
    s->listen_after_bind();
  });
  // stop() only ends a loop that runs: wait until it does.
  while (!server_->is_running()) std::this_thread::yield();
}

void AssetHttpServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  try {
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_->stop_connections();
  } catch (...) {
  }
}

std::string AssetHttpServer::origin() const { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace quorvel::workspace
