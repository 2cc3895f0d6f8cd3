// A value that several threads read and replace as a whole: a reader always
// sees one complete value, never a mixture of an old and a new one.
#pragma once

#include <mutex>
#include <utility>

namespace quorvel::valdris {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  Guarded(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Guarded& operator=(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    return *this;
  }

  T load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  operator T() const { return load(); }  // NOLINT: implicit on purpose

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace quorvel::valdris
