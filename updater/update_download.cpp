// Download of an update package with its size and SHA-256 checks.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/web_address.h"
#include "updater/sha256_stream.h"
#include "updater/updater.h"
#include "updater/updater_internal.h"

namespace quorvel::updater {

namespace {

// Streams a package over HTTP into a file while hashing it, and succeeds when both byte count and
// digest match the offer. The download claims a process-wide slot, wires the transfer's callbacks
// into a sink and sorts the result into an error record. The sink cuts the body into fixed pieces;
// each passes the stop check, the size limit, the write and the hash in that order. Once the sink
// holds an error, its callbacks answer false to end the transfer. Finish must run before the count
// and digest are read, because the last piece stays buffered until then.
std::atomic<bool> g_downloading{false};

// Holds the process's one download slot while a download runs.
class DownloadSlot {
 public:
  // exchange sets the flag and returns its earlier value in one atomic step, so of two threads
  // arriving together just one sees false and holds the slot.
  DownloadSlot() : held_(!g_downloading.exchange(true)) {}
  ~DownloadSlot() {
    // A refused slot must leave the flag alone, or a "busy" caller would free the slot of the
    // download still running.
    if (held_) g_downloading.store(false);
  }
  DownloadSlot(const DownloadSlot&) = delete;
  DownloadSlot& operator=(const DownloadSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

// Where the bytes go: pieces of DOWNLOAD_PIECE written to the file and
// hashed as they arrive; the first failure is kept and stops the transfer.
class PackageSink {
 public:
  // The two callbacks are kept as references, so the caller's functions must outlive the sink.
  PackageSink(fs::path dest, std::int64_t expected, const ProgressFn& progress, const StopFn& stop)
      : dest_(std::move(dest)), expected_(expected), progress_(progress), stop_(stop) {
    buf_.reserve(DOWNLOAD_PIECE);
  }
  ~PackageSink() { close(); }

  std::optional<UpdateError> error;
  std::int64_t announced = 0;  // Content-Length, 0 when none was seen

  // A length announced by the transfer; refused before anything is written.
  bool announce(std::int64_t total) {
    // A zero or negative length means unknown and is no error. The same length may arrive from the
    // headers and again from each progress call; repeats fall through here.
    if (total <= 0 || announced == total) return !error;
    announced = total;
    if (announced != expected_ && !error) {
      error = UpdateError{
          .err = "size_mismatch", .got = std::to_string(announced), .want = std::to_string(expected_)};
    }
    return !error;
  }

  bool stop_requested() {
    if (!error && stop_ && stop_()) error = UpdateError{.err = "aborted"};
    return error.has_value();
  }

  bool take(std::string_view bytes) {
    if (error) return false;
    if (!begin()) return false;
    while (!bytes.empty()) {
      // Takes no more than the room left in the piece. With 262000 bytes buffered and 1000
      // arriving, 144 complete the piece, it is flushed, and the other 856 start the next one.
      const std::size_t n = std::min(bytes.size(), DOWNLOAD_PIECE - buf_.size());
      buf_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (buf_.size() == DOWNLOAD_PIECE && !flush_piece()) return false;
    }
    return true;
  }

  // After the transfer: the last, shorter piece.
  bool finish() {
    if (error) return false;
    // An empty body never reached take, so the file is opened here and the later size comparison
    // decides.
    if (!begin()) return false;
    if (!buf_.empty() && !flush_piece()) return false;
    close();
    return !error;
  }

  std::int64_t received() const { return received_; }
  std::string digest() { return hash_.hex_digest(); }

  void close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }

 private:
  std::int64_t total() const { return announced > 0 ? announced : expected_; }

  bool begin() {
    if (file_) return true;
    // Once closed, the file is not opened again: mode "wb" would truncate what was already
    // written.
    if (opened_) return false;
    opened_ = true;
    if (progress_) progress_(0, total());
    file_ = std::fopen(dest_.c_str(), "wb");
    if (!file_) {
      error =
          UpdateError{.err = "network", .detail = std::error_code(errno, std::generic_category()).message()};
      return false;
    }
    return true;
  }

  bool flush_piece() {
    if (stop_requested()) return false;
    const auto n = static_cast<std::int64_t>(buf_.size());
    // Checked before the write, so the file never grows past the expected size. With 300000
    // expected, a first piece of 262144 passes; a second full one would make 524288 and is refused
    // with that figure as got.
    if (received_ + n > expected_) {
      // Larger than offered: cut off at once.
      error = UpdateError{
          .err = "size_mismatch", .got = std::to_string(received_ + n), .want = std::to_string(expected_)};
      return false;
    }
    if (std::fwrite(buf_.data(), 1, buf_.size(), file_) != buf_.size()) {
      error =
          UpdateError{.err = "network", .detail = std::error_code(errno, std::generic_category()).message()};
      return false;
    }
    // Hash and count advance after a complete write, so both describe the bytes handed to the
    // file.
    hash_.update(buf_);
    received_ += n;
    buf_.clear();
    if (progress_) progress_(received_, total());
    return true;
  }

  fs::path dest_;
  std::int64_t expected_;
  const ProgressFn& progress_;
  const StopFn& stop_;
  std::string buf_;
  std::FILE* file_ = nullptr;
  bool opened_ = false;
  std::int64_t received_ = 0;
  Sha256 hash_;
};

std::int64_t content_length(const HttpResponse& resp) {
  const std::string value = resp.header("content-length");
  if (value.empty()) return 0;
  // The header's text goes through the string branch of whole_number. Text that is not a whole
  // number counts as no length, which leaves the size check to the received bytes.
  const auto n = whole_number(nlohmann::ordered_json(value));
  return n && *n > 0 ? *n : 0;
}

}  // namespace

bool download_in_progress() { return g_downloading.load(); }

Outcome Updater::download(const std::string& url, const std::optional<fs::path>& dest_opt,
                          const std::string& sha256, std::int64_t size, const ProgressFn& progress,
                          const StopFn& stop, int timeout_s) const {
  DownloadSlot slot;
  // This return and the two for the folder come before fail exists, so a "busy" answer does not
  // touch the file another download may be writing.
  if (!slot.held()) return Outcome::failure({.err = "busy"});
  if (!dest_opt) return Outcome::failure({.err = "stagedir", .detail = "no destination"});
  const fs::path dest = *dest_opt;
  std::error_code ec;
  if (!dest.parent_path().empty()) fs::create_directories(dest.parent_path(), ec);
  if (ec) return Outcome::failure({.err = "stagedir", .detail = ec.message()});

  const auto fail = [&](UpdateError e) {
    std::error_code ignored;
    fs::remove(dest, ignored);
    return Outcome::failure(std::move(e));
  };
  // Code that will run here must come over verified TLS (or from this
  // machine itself).
  if (!web_address_allowed(url)) {
    return fail({.err = "network", .detail = "refused: the package address is not HTTPS"});
  }
  // The computed digest is compared as plain text, so the expected one is brought to lower case
  // first.
  const std::string want = ascii_lower(sha256);

  try {
    PackageSink sink(dest, size, progress, stop);
    HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.headers = {{"User-Agent", user_agent()}};
    const long timeout_ms = static_cast<long>(timeout_s) * 1000;
    req.connect_timeout_ms = timeout_ms;
    req.total_timeout_ms = timeout_ms * DOWNLOAD_DEADLINE_TIMEOUTS;
    req.stall_timeout_ms = timeout_ms;
    req.low_speed_bytes_s = DOWNLOAD_LOW_SPEED_BYTES_S;
    req.low_speed_ms = timeout_ms;
    req.follow_redirects = true;
    req.verify_tls = true;
    req.ca_file = ca_file_;
    // An error page or a length other than the offer's is refused on its
    // headers, before a byte of it is written.
    req.on_head = [&](const HttpResponse& head) {
      // An error status ends the transfer before its length is looked at, so an error page's
      // length is not compared with the package's here.
      return head.status < 400 && sink.announce(content_length(head));
    };
    req.on_body = [&](std::string_view bytes) { return sink.take(bytes); };
    req.on_progress = [&](std::uint64_t, std::uint64_t total, std::uint64_t, std::uint64_t) {
      // Progress calls also ask for a stop, so a user can abort while no full piece has arrived.
      return sink.announce(static_cast<std::int64_t>(total)) && !sink.stop_requested();
    };
    const HttpResponse resp = http_(req);

    // The order of these tests picks the code reported. A stop by the user wins over everything;
    // an HTTP error comes before other sink errors, since progress calls may have recorded the
    // error page's length as a mismatch; the transport's own failure comes last because a callback
    // that answers false can cause it.
    if (sink.error && sink.error->err == "aborted") return fail(*sink.error);
    if (resp.status >= 400) return fail({.err = "http", .status = resp.status});
    if (sink.error) return fail(*sink.error);
    // The first address was checked before the request, but redirects are followed, so the address
    // finally reached must pass the same test.
    if (resp.redirect_refused || (!resp.effective_url.empty() && !web_address_allowed(resp.effective_url))) {
      return fail({.err = "network", .detail = "refused: redirected away from HTTPS"});
    }
    if (resp.transport_code != 0 || resp.aborted || resp.status == 0) {
      return fail({.err = "network",
                   .detail = resp.transport_error.empty() ? "transfer failed" : resp.transport_error});
    }
    if (!sink.announce(content_length(resp))) return fail(*sink.error);
    if (!sink.finish()) return fail(*sink.error);
    // Catches a body that ended early; a longer one was already stopped in flush_piece.
    if (sink.received() != size) {
      return fail(
          {.err = "size_mismatch", .got = std::to_string(sink.received()), .want = std::to_string(size)});
    }
    const std::string got = sink.digest();
    if (got != want) return fail({.err = "sha_mismatch", .got = got, .want = want});
    return Outcome::success();
  } catch (const std::exception& e) {
    // Exceptions from the progress or stop function land here too. The sink has been destroyed by
    // then, so its file is closed before fail removes it.
    return fail({.err = "network", .detail = e.what()});
  }
}

}  // namespace quorvel::updater
