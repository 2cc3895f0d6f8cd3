// AssetHttpServer: serves the asset folder to the 3-D page over HTTP on
// 127.0.0.1, on a port the operating system picks.
//
// Only GET and HEAD of regular files under the folder's real path are
// answered (405 for other methods, 400 for malformed or ".." paths, 413 for
// a request that carries a body, 404 for anything else), and only for
// requests whose Host is "127.0.0.1:<port>" (421 else), so a page in the
// user's browser cannot read the folder through a rebound DNS name. Nothing
// is logged per request.
//
// A Range header is read by the server itself in one pass (the library's
// own reader never sees it) and answered by the plan of byte_ranges.h (206
// with the parts, 416, or the whole file when a set of many small ranges is
// ignored), so no reply carries more of a file than the file holds. Files
// are read piece by piece as the answer is written: a reply holds at most
// one copy of its file, the part the client has not taken yet.
//
// Connections are held under `limits` (see ConnectionHub): a connection
// that sits idle, trickles its request in or does not take its answer is
// closed after a deadline, and only complete requests take one of the
// workers, so other local clients that open connections and sit on them
// cannot keep the page's requests waiting.
//
// Threads: the constructor, start and stop on one owner thread; one accept
// thread named "viz-asset-http" hands each connection to the hub, whose poll
// thread and workers serve them; they only read files. Ownership: one per
// VizTab. Errors: binding failures throw std::runtime_error from the
// constructor; stop swallows everything.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "workspace/http_connections.h"

namespace quorvel::workspace {

class AssetHttpServer {
 public:
  explicit AssetHttpServer(std::filesystem::path directory, ConnectionLimits limits = {});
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
  class Server;
  AssetHttpServer(std::filesystem::path directory, std::unique_ptr<Server> server);
  std::filesystem::path directory_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace quorvel::workspace
