// A ByteStream over bytes held in memory, for reading frames without a
// socket (tests, the fuzz target). At the end of its bytes it reports the
// stream as closed, or as stalled when built with stall_at_end.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "server/framing.h"

namespace quorvel::server {

class MemoryStream : public ByteStream {
 public:
  explicit MemoryStream(std::string bytes, bool stall_at_end = false)
      : bytes_(std::move(bytes)), stall_at_end_(stall_at_end) {}

  Io read_exact(void* buffer, std::size_t n, std::size_t* got) override {
    const std::size_t take = std::min(n, bytes_.size() - pos_);
    std::memcpy(buffer, bytes_.data() + pos_, take);
    pos_ += take;
    if (got) *got = take;
    if (take == n) return Io::Done;
    return stall_at_end_ ? Io::TimedOut : Io::Closed;
  }

  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
  bool stall_at_end_;
};

}  // namespace quorvel::server
