// Hand-offs between threads that ThreadSanitizer cannot see on its own.
//
// Qt's libraries are not built with the sanitizer: the lock and the atomics
// with which Qt passes a queued call or a queued signal's arguments to the
// receiver's thread, and with which it ends a QThread before the object is
// destroyed, are invisible to it, so what the sending thread wrote before
// the hand-off looks unsynchronised with what the receiving thread reads
// after it. The project marks each such hand-off at the place it makes it:
// handed_over(key) on the sending side just before the hand-off,
// taken_over(key) on the receiving side before it touches what was handed
// over. Everything the sender wrote before handed_over is then ordered
// before everything the receiver does after taken_over, as Qt really orders
// it; nothing else is. A mark never stands in for a lock the project's own
// data needs.
//
// A queued call (QMetaObject::invokeMethod from another thread) is marked
// at the one place it is posted, by wrapping the callable in
// handed_over_call: see below.
//
// Threads: any; the key is any address the two sides agree on, usually the
// object handed over. Ownership: none. Errors: none. Without the sanitizer
// the functions are empty and vanish, and handed_over_call gives back the
// callable itself.
#pragma once

#include <type_traits>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#define QUORVEL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORVEL_THREAD_SANITIZER 1
#endif
#endif

#if defined(QUORVEL_THREAD_SANITIZER)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace quorvel {

// True in a build with ThreadSanitizer.
#if defined(QUORVEL_THREAD_SANITIZER)
inline constexpr bool UNDER_THREAD_SANITIZER = true;
#else
inline constexpr bool UNDER_THREAD_SANITIZER = false;
#endif

// The sending side: all this thread wrote so far goes with the hand-off.
inline void handed_over([[maybe_unused]] const void* key) noexcept {
#if defined(QUORVEL_THREAD_SANITIZER)
  __tsan_release(const_cast<void*>(key));
#endif
}

// The receiving side: what was handed over at `key` is seen from here on.
inline void taken_over([[maybe_unused]] const void* key) noexcept {
#if defined(QUORVEL_THREAD_SANITIZER)
  __tsan_acquire(const_cast<void*>(key));
#endif
}

namespace detail {

// Qt moves the callable into an object of its own before it posts it, and
// calls and destroys it there: the key is the callable's own address, which
// the receiving side knows without reading what the sender wrote.
template <class F>
class HandedOverCall {
 public:
  explicit HandedOverCall(F fn) : fn_(std::move(fn)) { handed_over(this); }
  HandedOverCall(HandedOverCall&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
      : fn_(std::move(other.fn_)) {
    handed_over(this);
  }
  HandedOverCall& operator=(HandedOverCall&&) = delete;
  ~HandedOverCall() { taken_over(this); }

  void operator()() {
    taken_over(this);
    struct Back {
      const void* key;
      ~Back() { handed_over(key); }
    } back{this};
    fn_();
  }

 private:
  F fn_;
};

}  // namespace detail

// `fn` to be called on another thread, once or never: the call sees what
// this thread wrote before wrapping it, and the thread that destroys the
// wrapper (whichever of the two drops it last) sees what the call wrote.
template <class F>
auto handed_over_call(F fn) {
#if defined(QUORVEL_THREAD_SANITIZER)
  return detail::HandedOverCall<F>(std::move(fn));
#else
  return fn;
#endif
}

}  // namespace quorvel
