// The motor starts of one controller that wait for their moment: one
// deadline queue, served by one thread on the controller's clock, so that a
// controller runs one thread however many moves it is given.
//
// StartSchedule is the queue itself, plain bookkeeping without threads or
// clocks: entries in due order (equal due times in the order they came), the
// move each belongs to, and which of them a newer move drops. StartQueue
// runs it: its thread sleeps on the clock until the first entry is due, runs
// it, and sleeps again; an entry added ahead of the others, or a stop, cuts
// the sleep short (Clock::wait_until).
//
// Moves are numbered by the queue as they are accepted (supersede); the
// latest accepted move is the live one. An entry of an older move is dead:
// supersede drops it from the queue, unless it is one that must still run
// (kept: the steps of a linear run, which keep their timing and send
// nothing), and then it learns from superseded() that it must not send.
//
// Units: due times in seconds of the controller's clock. Threads: every
// operation of StartQueue may be called from any thread; entries run on its
// thread, one after another, outside its lock (an entry may add entries).
// Ownership: the queue owns its entries until they have run or are dropped;
// dropped entries and entries that have run are destroyed outside its lock,
// so an entry may hold (and be the last to hold) whoever owns the queue.
// Errors: an entry must not throw; what it throws is swallowed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "can/clock.h"

namespace quorvel::valdris {

// Motors as bits: bit i for motor index i.
using MotorMask = unsigned;

struct StartEntry {
  double due_s = 0;
  std::uint64_t move = 0;   // the move it belongs to
  MotorMask motors = 0;     // the motors it commands, now or through entries it adds
  bool kept = false;        // stays queued when its move is superseded
  bool foreground = false;  // begun on a foreground thread (common/foreground.h)
  // When the last start of its move that it stands for is due (a step of a
  // linear run stands for the steps after it); 0: at due_s.
  double horizon_s = 0;
  std::function<void()> run;
};

class StartSchedule {
 public:
  void add(StartEntry entry);
  bool empty() const { return entries_.empty(); }
  std::optional<double> next_due() const;
  // Takes the first entry out (nothing when empty).
  std::optional<StartEntry> take_first();
  // The motors of the entries of `move`.
  MotorMask motors_of(std::uint64_t move) const;
  // Removes the entries of moves before `move` that are not kept.
  std::vector<StartEntry> drop_before(std::uint64_t move);
  // Entries begun on a foreground thread, of `move` only.
  std::size_t foreground_of(std::uint64_t move) const;
  // When the last start of `move` that its entries stand for is due;
  // nothing when none of them commands a motor.
  std::optional<double> horizon_of(std::uint64_t move) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::pair<double, std::uint64_t>, StartEntry> entries_;  // by (due, arrival)
  std::uint64_t arrivals_ = 0;
};

class StartQueue {
 public:
  explicit StartQueue(std::shared_ptr<can::Clock> clock);
  // Drops what is pending and ends the thread (waits for it, unless called
  // on it: the last entry may hold the queue's owner).
  ~StartQueue();
  StartQueue(const StartQueue&) = delete;
  StartQueue& operator=(const StartQueue&) = delete;

  // Accepts a new move when `accept` says so. `accept` runs under the
  // queue's lock once no entry of an older move is running; it gets the
  // motors that the live move's pending entries still command (those whose
  // commands the new move would drop) and must not call the queue. When it
  // returns true, the new move's number is returned and the entries of
  // older moves are dropped (kept ones go dead); otherwise nothing changes.
  std::optional<std::uint64_t> supersede(const std::function<bool(MotorMask pending)>& accept);
  // The motors the live move's pending entries still command.
  MotorMask pending_motors() const;
  // True once a move after `move` has been accepted.
  bool superseded(std::uint64_t move) const;
  // Queues an entry; an entry of a superseded move that is not kept is
  // dropped at once. Starts the thread at the first call.
  void add(StartEntry entry);
  // Queues `entry` like add() and blocks until it has run or was dropped
  // unrun (a newer move, a stop, the queue's end); true when it ran. What
  // its run throws is thrown here. Never call it on the queue's thread.
  bool add_and_wait(StartEntry entry);
  // Blocks until no entry begun on a foreground thread is pending or
  // running for the live move: at most until the latest of them is due.
  void finish_foreground();
  // When the live move's last pending motor start is due (seconds of the
  // clock); nothing when it has none.
  std::optional<double> live_horizon() const;
  // Blocks until the live move (whichever it is by then) has no motor start
  // pending or running: at most until live_horizon() of the last move; a
  // stop, which drops what is pending by superseding it, ends it at once.
  void finish_live();
  // Entries waiting, for tests and measurements.
  std::size_t pending() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::valdris
