// AssetHttpServer: serves the asset folder to the 3-D page over HTTP on
// 127.0.0.1, on a port the operating system picks.
//
// Only GET and HEAD of regular files under the folder's real path are
// answered (405 for other methods, 400 for malformed or ".." paths, 404 for
// anything else), and only for requests whose Host is "127.0.0.1:<port>"
// (421 else), so a page in the user's browser cannot read the folder through
// a rebound DNS name. Nothing is logged per request.
//
// Threads: the constructor, start and stop on one owner thread; requests are
// served by a bounded pool of `workers` threads, fed by one accept thread
// named "viz-asset-http". They only read files. Ownership: one per VizTab.
// Errors: binding failures throw std::runtime_error from the constructor;
// stop swallows everything.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace quorvel::workspace {

class AssetHttpServer {
 public:
  static constexpr int DEFAULT_WORKERS = 8;

  explicit AssetHttpServer(std::filesystem::path directory, int workers = DEFAULT_WORKERS);
  ~AssetHttpServer();
  AssetHttpServer(const AssetHttpServer&) = delete;
  AssetHttpServer& operator=(const AssetHttpServer&) = delete;

  void start();
  void stop();

  // The port chosen at construction, never 0.
  const int port;
  // "http://127.0.0.1:<port>".
  std::string origin() const;

 private:
  AssetHttpServer(std::filesystem::path directory, int workers, std::unique_ptr<httplib::Server> server);
  std::filesystem::path directory_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace quorvel::workspace
