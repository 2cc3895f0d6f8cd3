#include "valdris/start_queue.h"

#include <algorithm>
#include <atomic>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace quorvel::valdris {

void StartSchedule::add(StartEntry entry) {
  const double due = entry.due_s;
  entries_.emplace(std::make_pair(due, arrivals_++), std::move(entry));
}

std::optional<double> StartSchedule::next_due() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.begin()->first.first;
}

std::optional<StartEntry> StartSchedule::take_first() {
  if (entries_.empty()) return std::nullopt;
  StartEntry entry = std::move(entries_.begin()->second);
  entries_.erase(entries_.begin());
  return entry;
}

MotorMask StartSchedule::motors_of(std::uint64_t move) const {
  MotorMask motors = 0;
  for (const auto& [key, e] : entries_)
    if (e.move == move) motors |= e.motors;
  return motors;
}

std::vector<StartEntry> StartSchedule::drop_before(std::uint64_t move) {
  std::vector<StartEntry> dropped;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.move < move && !it->second.kept) {
      dropped.push_back(std::move(it->second));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

std::size_t StartSchedule::foreground_of(std::uint64_t move) const {
  std::size_t n = 0;
  for (const auto& [key, e] : entries_) n += e.move == move && e.foreground;
  return n;
}

std::optional<double> StartSchedule::horizon_of(std::uint64_t move) const {
  std::optional<double> horizon;
  for (const auto& [key, e] : entries_)
    if (e.move == move && e.motors != 0)
      horizon = std::max(horizon.value_or(e.due_s), std::max(e.due_s, e.horizon_s));
  return horizon;
}

struct StartQueue::State {
  explicit State(std::shared_ptr<can::Clock> c) : clock(std::move(c)) {}

  const std::shared_ptr<can::Clock> clock;
  mutable std::mutex mutex;
  // Two conditions, so that a caller wakes only who waits for what it did:
  // the thread runs at a realtime priority, and waking it preempts the
  // caller at once, only for the thread to block on the lock the caller
  // still holds (about 30 us on a virtual machine, taken from the moment
  // every delay of a new move counts from).
  std::condition_variable work;     // for the thread: an entry came or the stop
  std::condition_variable changed;  // for callers: the running entry, the live move or the stop changed
  StartSchedule schedule;
  std::uint64_t live = 0;                // the latest accepted move
  std::optional<std::uint64_t> running;  // the move of the entry running now
  bool running_foreground = false;
  bool running_motors = false;  // the running entry commands motors
  bool stop = false;
  std::thread thread;
  // Set (under `mutex`) when the thread's sleep on the clock must end early.
  std::atomic<bool> wake{false};

  // Called after `wake` was set and `mutex` let go: a thread that has not
  // yet asked `wake` finds it set, one asleep on the clock or on `work` is
  // woken.
  void wake_sleeper() {
    clock->interrupt();
    work.notify_all();
  }

  // Under the normal time-sharing policy a woken thread on a busy machine
  // waits behind other processes' time slices, and can be preempted while it
  // spins out the last stretch of its sleep: a 5 ms sleep ending in a 400 us
  // spin overshot by up to 14 ms on a lightly loaded machine and up to 50 ms
  // with every core busy, against 0.6 ms and 4 ms at the lowest realtime
  // priority. So the thread asks for that priority. Where it is not granted
  // (no CAP_SYS_NICE, RLIMIT_RTPRIO 0) it runs as before. It never holds a
  // core for long: it sleeps until shortly before the next start is due.
  static void request_realtime_priority() {
#if defined(__linux__)
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
#endif
  }

  static void serve(const std::shared_ptr<State>& self) {
    request_realtime_priority();
    State& s = *self;
    std::unique_lock lock(s.mutex);
    while (!s.stop) {
      const std::optional<double> due = s.schedule.next_due();
      if (!due) {
        s.work.wait(lock, [&] { return s.stop || !s.schedule.empty(); });
        continue;
      }
      // Compared as the clock counts, so that a wait that ended at the
      // deadline always finds its entry due.
      const can::Clock::Duration deadline = can::seconds_to_duration(*due);
      if (s.clock->now() < deadline) {
        s.wake = false;
        lock.unlock();
        s.clock->wait_until(deadline, [&s] { return s.wake.load(); });
        lock.lock();
        continue;
      }
      std::optional<StartEntry> entry = s.schedule.take_first();
      s.running = entry->move;
      s.running_foreground = entry->foreground;
      s.running_motors = entry->motors != 0;
      lock.unlock();
      try {
        entry->run();
      } catch (...) {
      }
      entry.reset();  // what the entry holds goes before the lock is taken again
      lock.lock();
      s.running.reset();
      s.running_foreground = false;
      s.running_motors = false;
      lock.unlock();
      s.changed.notify_all();
      lock.lock();
    }
  }
};

StartQueue::StartQueue(std::shared_ptr<can::Clock> clock)
    : state_(std::make_shared<State>(std::move(clock))) {}

StartQueue::~StartQueue() {
  std::vector<StartEntry> dropped;
  std::thread thread;
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
    dropped = state_->schedule.drop_before(UINT64_MAX);
    thread = std::move(state_->thread);
    state_->wake = true;
  }
  state_->wake_sleeper();
  state_->changed.notify_all();
  dropped.clear();
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // it holds the state and ends at its next look at `stop`
  } else {
    thread.join();
  }
}

std::optional<std::uint64_t> StartQueue::supersede(const std::function<bool(MotorMask pending)>& accept) {
  State& s = *state_;
  std::vector<StartEntry> dropped;
  std::optional<std::uint64_t> move;
  {
    std::unique_lock lock(s.mutex);
    // A start that is being sent goes out whole before the new move's own.
    s.changed.wait(lock, [&] { return !s.running || s.thread.get_id() == std::this_thread::get_id(); });
    if (!accept(s.schedule.motors_of(s.live))) return std::nullopt;
    move = ++s.live;
    dropped = s.schedule.drop_before(*move);
  }
  // Only callers wait for a new live move; the thread's sleep may end at a
  // dropped entry's time, which then finds nothing due.
  s.changed.notify_all();
  return move;  // `dropped` goes here, outside the lock
}

MotorMask StartQueue::pending_motors() const {
  std::lock_guard lock(state_->mutex);
  return state_->schedule.motors_of(state_->live);
}

bool StartQueue::superseded(std::uint64_t move) const {
  std::lock_guard lock(state_->mutex);
  return move < state_->live;
}

void StartQueue::add(StartEntry entry) {
  State& s = *state_;
  std::optional<StartEntry> refused;
  bool earliest = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.stop || (entry.move < s.live && !entry.kept)) {
      refused = std::move(entry);
    } else {
      const std::optional<double> first = s.schedule.next_due();
      earliest = !first || entry.due_s < *first;
      s.schedule.add(std::move(entry));
      if (!s.thread.joinable()) s.thread = std::thread(&State::serve, state_);
      if (earliest) s.wake = true;
    }
  }
  if (earliest) s.wake_sleeper();
}

bool StartQueue::add_and_wait(StartEntry entry) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool ran = false;
    std::exception_ptr failure;
  };
  // Tells the caller when the entry has run or is dropped unrun: whoever
  // destroys the entry's function destroys it, on whichever thread.
  struct Finisher {
    explicit Finisher(std::shared_ptr<Outcome> o) : outcome(std::move(o)) {}
    Finisher(const Finisher&) = delete;
    Finisher& operator=(const Finisher&) = delete;
    ~Finisher() {
      std::lock_guard lock(outcome->mutex);
      outcome->done = true;
      outcome->ran = ran;
      outcome->failure = failure;
      outcome->ended.notify_all();
    }
    std::shared_ptr<Outcome> outcome;
    bool ran = false;
    std::exception_ptr failure;
  };
  const auto outcome = std::make_shared<Outcome>();
  entry.run = [run = std::move(entry.run), finisher = std::make_shared<Finisher>(outcome)] {
    finisher->ran = true;
    try {
      run();
    } catch (...) {
      finisher->failure = std::current_exception();
    }
  };
  add(std::move(entry));
  std::unique_lock lock(outcome->mutex);
  outcome->ended.wait(lock, [&] { return outcome->done; });
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  return outcome->ran;
}

void StartQueue::finish_foreground() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] {
    return s.stop ||
           (s.schedule.foreground_of(s.live) == 0 && !(s.running_foreground && s.running == s.live));
  });
}

std::optional<double> StartQueue::live_horizon() const {
  std::lock_guard lock(state_->mutex);
  return state_->schedule.horizon_of(state_->live);
}

void StartQueue::finish_live() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] {
    return s.stop || (s.schedule.motors_of(s.live) == 0 && !(s.running_motors && s.running == s.live));
  });
}

std::size_t StartQueue::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->schedule.size();
}

}  // namespace quorvel::valdris
