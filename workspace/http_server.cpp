#include "workspace/http_server.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <httplib.h>

#include "workspace/assets.h"
#include "workspace/byte_ranges.h"

namespace quorvel::workspace {
namespace fs = std::filesystem;

namespace {

// Hands each accepted connection on at once, on the accept thread.
class HandOver final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// A file opened for one reply: its bytes are read piece by piece as the
// reply is written, so that a reply holds no copy of the file beyond what
// the socket has not taken yet.
class OpenFile {
 public:
  // Nothing when the path does not open as a regular file (without waiting:
  // a pipe put in its place after the path was checked is never waited on).
  static std::shared_ptr<OpenFile> open(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto f = std::shared_ptr<OpenFile>(new OpenFile(fd));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    f->size = static_cast<std::uint64_t>(st.st_size);
    return f;
  }
  ~OpenFile() { ::close(fd_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // The reply's body from `offset` on, one piece (at most 64 KiB of the
  // file) per call; false when the file ended early (it shrank) or failed.
  bool write(std::uint64_t offset, httplib::DataSink& sink) const {
    std::uint64_t start = 0;
    for (const BodyPiece& p : body) {
      if (offset >= start + p.size()) {
        start += p.size();
        continue;
      }
      const std::uint64_t skip = offset - start;
      if (!p.from_file) return sink.write(p.text.data() + skip, p.text.size() - skip);
      char piece[64 * 1024];
      const std::uint64_t want = std::min<std::uint64_t>(p.size() - skip, sizeof piece);
      const ssize_t n =
          ::pread(fd_, piece, static_cast<std::size_t>(want), static_cast<off_t>(p.file.first + skip));
      return n > 0 && sink.write(piece, static_cast<std::size_t>(n));
    }
    return false;
  }

  std::uint64_t size = 0;
  std::vector<BodyPiece> body;  // of the reply

 private:
  explicit OpenFile(int fd) : fd_(fd) {}
  int fd_;
};

// The name the Range header goes by once the library has read the request.
constexpr char RANGE_AS_READ[] = "X-Quorvel-Range";

// A request's header block with its Range header renamed RANGE_AS_READ
// (blanks before the colon included, which the library would take too).
std::string range_renamed(std::string block) {
  constexpr std::string_view name = "range";
  for (std::size_t line = block.find('\n'); line != std::string::npos; line = block.find('\n', line + 1)) {
    const std::size_t at = line + 1;
    if (block.size() - at < name.size()) break;
    bool same = true;
    for (std::size_t i = 0; same && i < name.size(); ++i) {
      same = std::tolower(static_cast<unsigned char>(block[at + i])) == name[i];
    }
    std::size_t end = at + name.size();
    while (end < block.size() && (block[end] == ' ' || block[end] == '\t')) ++end;
    if (same && end < block.size() && block[end] == ':') block.replace(at, end - at, RANGE_AS_READ);
  }
  return block;
}

// The request as the library reads it, with its Range header renamed so
// that the library leaves it alone: its own parser of range sets, a regular
// expression, takes time and stack that grow with the header's length (a
// long set of ranges cost more than the file it asked for). The server reads
// the header itself (parse_range_header), in one pass. The library reads the header block a byte at a
// time, so the block is taken whole from the connection and handed on
// renamed; what follows passes through.
class RangeRenamed final : public httplib::Stream {
 public:
  explicit RangeRenamed(httplib::Stream& inner) : inner_(inner) {}

  bool is_readable() const override { return at_ < block_.size() || inner_.is_readable(); }
  bool is_writable() const override { return inner_.is_writable(); }
  ssize_t read(char* ptr, size_t size) override {
    if (!block_taken_) take_block();
    if (at_ == block_.size()) return inner_.read(ptr, size);
    const std::size_t n = std::min(size, block_.size() - at_);
    std::memcpy(ptr, block_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override { return inner_.write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    inner_.get_remote_ip_and_port(ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    inner_.get_local_ip_and_port(ip, port);
  }
  socket_t socket() const override { return inner_.socket(); }

 private:
  void take_block() {
    block_taken_ = true;
    char c = 0;
    while (!block_.ends_with("\n\r\n") && !block_.ends_with("\n\n") && inner_.read(&c, 1) == 1) block_ += c;
    block_ = range_renamed(std::move(block_));
  }
  httplib::Stream& inner_;
  bool block_taken_ = false;
  std::string block_;
  std::size_t at_ = 0;
};

// A boundary no file of the folder is likely to hold.
std::string part_boundary() {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string out = "quorvel-";
  for (int i = 0; i < 24; ++i) out += digits[random() % 36];
  return out;
}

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
          RangeRenamed renamed(stream);
          return process_request(renamed, last, close, [&close](httplib::Request& req) {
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
    const std::shared_ptr<OpenFile> file = OpenFile::open(r.file);
    if (!file) {
      res.status = 404;
      return;
    }
    // The reply's parts are the plan's, written here: the library's own
    // range replies would hold them whole. A range set that is not well
    // formed is refused.
    std::vector<RangeSpec> asked;
    if (req.has_header(RANGE_AS_READ)) {
      std::optional<std::vector<RangeSpec>> parsed = parse_range_header(req.get_header_value(RANGE_AS_READ));
      if (!parsed) {
        res.status = 416;
        return;
      }
      asked = std::move(*parsed);
    }
    const RangePlan plan = plan_ranges(asked, file->size);
    std::string type = mime_type(r.file.filename().string());
    switch (plan.reply) {
      case RangePlan::Reply::unsatisfiable:
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(file->size));
        return;
      case RangePlan::Reply::partial:
        res.status = 206;
        if (plan.parts.size() == 1) {
          res.set_header("Content-Range", content_range(plan.parts.front(), file->size));
          file->body = reply_body(plan.parts, file->size, type, "");
        } else {
          const std::string boundary = part_boundary();
          file->body = reply_body(plan.parts, file->size, type, boundary);
          type = "multipart/byteranges; boundary=" + boundary;
        }
        break;
      case RangePlan::Reply::whole:
        res.status = 200;
        if (file->size > 0) file->body.push_back({true, {0, file->size - 1}, {}});
        break;
    }
    std::uint64_t length = 0;
    for (const BodyPiece& p : file->body) length += p.size();
    if (length == 0) {
      res.set_content(std::string(), type);
      return;
    }
    res.set_content_provider(static_cast<std::size_t>(length), type,
                             [file](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               return file->write(offset, sink);
                             });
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
