// A ByteStream over bytes held in memory, for reading frames without a
// socket (tests, the fuzz target). At the end of its bytes it reports the
// stream as closed, or as stalled when built with stall_at_end. A receive
// ends at the next of the given cuts, as if the bytes had arrived in pieces.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "server/framing.h"

namespace quorvel::server {

class MemoryStream : public ByteStream {
 public:
  explicit MemoryStream(std::string bytes, bool stall_at_end = false, std::vector<std::size_t> cuts = {})
      : bytes_(std::move(bytes)), stall_at_end_(stall_at_end), cuts_(std::move(cuts)) {
    std::sort(cuts_.begin(), cuts_.end());
  }

  Io read_some(void* buffer, std::size_t n, std::size_t* got) override {
    *got = 0;
    if (pos_ == bytes_.size()) return stall_at_end_ ? Io::TimedOut : Io::Closed;
    std::size_t end = bytes_.size();
    if (const auto cut = std::upper_bound(cuts_.begin(), cuts_.end(), pos_); cut != cuts_.end())
      end = std::min(end, *cut);
    const std::size_t take = std::min(n, end - pos_);
    std::memcpy(buffer, bytes_.data() + pos_, take);
    pos_ += take;
    *got = take;
    ++receives_;
    return Io::Done;
  }

  std::size_t remaining() const { return bytes_.size() - pos_; }
  // The receives that brought bytes so far.
  std::size_t receives() const { return receives_; }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
  bool stall_at_end_;
  std::vector<std::size_t> cuts_;
  std::size_t receives_ = 0;
};

}  // namespace quorvel::server
