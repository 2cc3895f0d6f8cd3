#include "common/console.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

namespace quorvel {

struct LineCapture::State {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

namespace {

// Both live as long as the process: threads that are still running when the
// program ends may print after static destruction.
std::mutex& registry_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::vector<LineCapture::State*>& registry() {
  static auto* r = new std::vector<LineCapture::State*>;
  return *r;
}

// The text and line break of the line being printed, kept from line to
// line (up to KEPT_LINE_BUFFER bytes) so that a line costs no allocation;
// used under registry_mutex only.
constexpr std::size_t KEPT_LINE_BUFFER = 4096;
std::string& line_buffer() {
  static auto* b = new std::string;
  return *b;
}

}  // namespace

void print_line(std::string_view line) {
  std::lock_guard lock(registry_mutex());
  // One call, so that a direct write of another thread to the C stream
  // cannot land between the text and its line break.
  std::string& text = line_buffer();
  text.assign(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  if (text.capacity() > KEPT_LINE_BUFFER) std::string().swap(text);
  for (auto* s : registry()) {
    std::lock_guard l(s->mutex);
    s->lines.emplace_back(line);
  }
}

LineCapture::LineCapture() : state_(new State) {
  std::lock_guard lock(registry_mutex());
  registry().push_back(state_);
}

LineCapture::~LineCapture() {
  {
    std::lock_guard lock(registry_mutex());
    auto& r = registry();
    r.erase(std::remove(r.begin(), r.end(), state_), r.end());
  }
  delete state_;
}

std::vector<std::string> LineCapture::lines() const {
  std::lock_guard l(state_->mutex);
  return state_->lines;
}

bool LineCapture::contains(std::string_view text) const {
  std::lock_guard l(state_->mutex);
  return std::any_of(state_->lines.begin(), state_->lines.end(),
                     [&](const std::string& s) { return s.find(text) != std::string::npos; });
}

void LineCapture::clear() {
  std::lock_guard l(state_->mutex);
  state_->lines.clear();
}

}  // namespace quorvel
