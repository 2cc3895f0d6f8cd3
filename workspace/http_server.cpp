#include "workspace/http_server.h"

#include <pthread.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <httplib.h>

#include "workspace/assets.h"

namespace quorvel::workspace {
namespace fs = std::filesystem;

namespace {

std::unique_ptr<httplib::Server> make_server(int workers) {
  auto s = std::make_unique<httplib::Server>();
  const std::size_t n = workers > 0 ? static_cast<std::size_t>(workers) : 1;
  s->new_task_queue = [n] { return new httplib::ThreadPool(n); };
  s->set_tcp_nodelay(true);  // small files must not wait on delayed acknowledgements
  s->set_keep_alive_timeout(2);
  s->set_read_timeout(5, 0);
  s->set_write_timeout(5, 0);
  return s;
}

int bind_or_throw(httplib::Server& s) {
  const int port = s.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("the asset server could not bind to 127.0.0.1");
  return port;
}

}  // namespace

AssetHttpServer::AssetHttpServer(fs::path directory, int workers)
    : AssetHttpServer(std::move(directory), workers, make_server(workers)) {}

AssetHttpServer::AssetHttpServer(fs::path directory, int /*workers*/, std::unique_ptr<httplib::Server> server)
    : port(bind_or_throw(*server)), directory_(std::move(directory)), server_(std::move(server)) {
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
    std::ifstream in(r.file, std::ios::binary);
    if (!in) {
      res.status = 404;
      return;
    }
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
  } catch (...) {
  }
}

std::string AssetHttpServer::origin() const { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace quorvel::workspace
