/*
 * Simulates a CAN bus with the arm's nodes on it, driven by the clock and without a thread of its
 * own. Calls that depend on the present time take the mutex and run the bus up to that moment
 * through Impl::now(). A written frame waits in pending, wins the bus, occupies on_bus for its
 * duration and is then delivered to the other open channels and to the node it addresses. Node
 * replies join pending after a latency and travel the same way into the queues that Read empties.
 * The remaining methods plant faults, set node state or return copies of the log and the
 * violations.
 */
#include "can/simulated_arm.h"

#include <algorithm>
#include <stdexcept>

#include "arm/arm_description.h"
#include "can/bus_timing.h"

namespace quorvel::can {

namespace {

constexpr int CHANNEL_COUNT = 6;
constexpr std::size_t VIOLATION_LIST_LIMIT = 1000;

// Arbitration rank: the identifier bits as they appear on the bus.
std::uint32_t priority(const TPCANMsg& m) { return m.MSGTYPE == PCAN_MESSAGE_EXTENDED ? m.ID : (m.ID << 18); }

// Callers run this before taking the lock, so a bad index throws without touching the simulation.
void check_motor(int motor) {
  if (motor < 0 || motor >= SIM_MOTOR_COUNT) throw std::out_of_range("motor index must be 0 to 5");
}

// One simulated driver at each of the arm's driver addresses.
std::array<SimDriver, SIM_MOTOR_COUNT> make_drivers() {
  const auto& ids = ::quorvel::arm::MOTOR_ADDRESSES;
  return {SimDriver(ids[0]), SimDriver(ids[1]), SimDriver(ids[2]),
          SimDriver(ids[3]), SimDriver(ids[4]), SimDriver(ids[5])};
}

}  // namespace

// Holds all mutable state of the simulation. The methods here do not lock; the caller must already
// hold mutex, which is not recursive, so they must not call back into the public methods.
struct SimulatedArm::Impl {
  struct Pending {
    Clock::Duration ready{0};
    // Numbers frames in the order they were queued, which settles ties between frames of equal
    // rank.
    std::uint64_t seq = 0;
    FrameSource source = FrameSource::Host;
    TPCANHandle channel = PCAN_NONEBUS;
    TPCANMsg msg;
  };
  struct Received {
    Clock::Duration at{0};
    TPCANMsg msg;
  };
  // Closing a channel assigns a fresh value, which also discards its unread frames.
  struct Channel {
    bool open = false;
    std::deque<Received> queue;
  };

  mutable std::mutex mutex;
  Clock& clock;
  std::vector<Pending> pending;  // frames waiting for the bus
  // The frame being sent, kept as a copy because its pending entry is already erased.
  std::optional<FrameRecord> on_bus;
  // End time of the last completed frame; no later frame may start before it.
  Clock::Duration bus_free{0};
  std::uint64_t next_seq = 0;
  // Host frames still in pending. The one on the bus no longer counts towards
  // TRANSMIT_QUEUE_LIMIT.
  std::size_t host_pending = 0;
  std::array<Channel, CHANNEL_COUNT> channels;
  std::array<SimDriver, SIM_MOTOR_COUNT> drivers = make_drivers();
  SimToolController tool;
  Clock::Duration latency = std::chrono::microseconds(100);

  std::deque<FrameRecord> log;
  std::size_t log_capacity = 100000;
  ViolationCounts counts;
  std::deque<Violation> violations;
  std::size_t overruns = 0;

  // Stays in force for every later Initialize until it is set back to PCAN_ERROR_OK, whereas the
  // write failure below runs out after its count.
  TPCANStatus init_failure = PCAN_ERROR_OK;
  TPCANStatus write_failure = PCAN_ERROR_OK;
  std::size_t write_failures_left = 0;
  std::size_t replies_to_lose = 0;
  // Sender id whose replies are lost; 0 matches any sender.
  std::uint32_t lose_from = 0;

  explicit Impl(Clock& c) : clock(c) {}

  // Only the list is trimmed, oldest entry first. The counts go on, so their total can exceed the
  // list's length.
  void record_violation(Clock::Duration t, ViolationKind kind, std::uint32_t id, std::string detail) {
    switch (kind) {
      case ViolationKind::OrphanSecondFrame: ++counts.orphan_second_frames; break;
      case ViolationKind::InterleavedCommand: ++counts.interleaved_commands; break;
      case ViolationKind::MalformedFrame: ++counts.malformed_frames; break;
    }
    violations.push_back(Violation{t, kind, id, std::move(detail)});
    if (violations.size() > VIOLATION_LIST_LIMIT) violations.pop_front();
  }

  void enqueue(Clock::Duration ready, FrameSource source, TPCANHandle channel, const TPCANMsg& msg) {
    pending.push_back(Pending{ready, next_seq++, source, channel, msg});
    if (source == FrameSource::Host) ++host_pending;
  }

  // The frame that wins the bus when it is next free: among those ready by
  // then the lowest identifier, else the first to become ready.
  std::vector<Pending>::iterator next_pending() {
    auto best = pending.end();
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (best == pending.end()) {
        best = it;
        continue;
      }
      // Frames that are ready when the bus falls free come before those that are not. With
      // bus_free at 500 us, id 3 ready at 100 and id 1 ready at 400, id 1 wins; another id 1 ready
      // only at 600 loses to both.
      const bool it_ready = it->ready <= bus_free, best_ready = best->ready <= bus_free;
      if (it_ready != best_ready) {
        if (it_ready) best = it;
        continue;
      }
      // Both candidates have the same readiness here. Between two ready frames the waiting time
      // must not count, so its place in the key is a constant zero; between two later ones the
      // ready time decides before the identifier does.
      const auto key = [&](const Pending& p) {
        return it_ready ? std::make_tuple(Clock::Duration{0}, priority(p.msg), p.seq)
                        : std::make_tuple(p.ready, priority(p.msg), p.seq);
      };
      if (key(*it) < key(*best)) best = it;
    }
    return best;
  }

  // Runs the bus and the nodes up to time `now`.
  void advance(Clock::Duration now) {
    // Handles one event per pass, in time order: either the frame on the bus ends or the next one
    // starts. Delivery may queue replies, so the winner is chosen afresh after it. The loop stops
    // when the next event lies after now or nothing is waiting.
    for (;;) {
      if (on_bus) {
        if (on_bus->end > now) return;
        const FrameRecord done = *on_bus;
        on_bus.reset();
        bus_free = done.end;
        deliver(done);
        continue;
      }
      const auto next = next_pending();
      if (next == pending.end()) return;
      // A frame ready at 100 us while the bus is busy until 350 starts at 350; on an idle bus it
      // starts when it becomes ready.
      const Clock::Duration start = std::max(next->ready, bus_free);
      // The frame stays in pending, so one queued before its start can still go first.
      if (start > now) return;
      const bool extended = next->msg.MSGTYPE == PCAN_MESSAGE_EXTENDED;
      FrameRecord rec{start, start + frame_duration(extended, next->msg.LEN), next->source, next->channel,
                      next->msg};
      // The source must be read before the erase below, which invalidates next.
      if (next->source == FrameSource::Host) --host_pending;
      pending.erase(next);
      on_bus = rec;
      // Frames are logged when they start, so the newest record may have an end time still to
      // come.
      log.push_back(rec);
      while (log.size() > log_capacity) log.pop_front();
    }
  }

  void deliver(const FrameRecord& f) {
    for (int c = 0; c < CHANNEL_COUNT; ++c) {
      Channel& ch = channels[c];
      // A host frame is not echoed to the channel that sent it. Node and injected frames reach
      // every open channel.
      if (!ch.open || (f.source == FrameSource::Host && f.channel == PCAN_USBBUS1 + c)) continue;
      // A full queue loses the new frame on this channel only; the other channels still receive
      // it.
      if (ch.queue.size() >= RECEIVE_QUEUE_LIMIT) {
        ++overruns;
        continue;
      }
      ch.queue.push_back(Received{f.end, f.msg});
    }
    // The nodes act on host frames alone, so replies and injected frames never trigger a command.
    if (f.source != FrameSource::Host) return;
    const ViolationSink sink = [&](ViolationKind kind, std::uint32_t id, std::string detail) {
      record_violation(f.end, kind, id, std::move(detail));
    };
    if (f.msg.ID == TOOL_ID) {
      tool.receive(f.msg, sink);
      return;
    }
    for (SimDriver& d : drivers) {
      // Matching is by number only, whatever the identifier's length, which lets the driver itself
      // report an 11-bit frame. A frame that matches no node is ignored without a violation.
      const bool first_id = f.msg.ID == d.id(), second_id = f.msg.ID == d.id() + 1;
      // A silent driver does not see the frame at all: its state stays as it is and no violation
      // is recorded.
      if ((!first_id && !second_id) || d.silent) continue;
      for (const TPCANMsg& r : d.receive(f.msg, second_id, f.end, sink)) {
        // A lost reply never reaches the bus, so it takes no bus time and is missing from the log.
        // The driver has still carried out the command.
        if (replies_to_lose > 0 && (lose_from == 0 || lose_from == r.ID)) {
          --replies_to_lose;
          continue;
        }
        // The replies to one frame share a ready time and an id, so seq alone keeps them in order,
        // as the three homing parameter frames need.
        enqueue(f.end + latency, FrameSource::Node, PCAN_NONEBUS, r);
      }
    }
  }

  // Callers use the returned time for the rest of their work, so that bus and nodes agree on a
  // single moment.
  Clock::Duration now() {
    const Clock::Duration t = clock.now();
    advance(t);
    return t;
  }
};

// Impl keeps only a reference to the clock; clock_ holds the shared ownership that keeps it valid.
// The null check must come before the dereference.
SimulatedArm::SimulatedArm(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {
  if (!clock_) throw std::invalid_argument("SimulatedArm needs a clock");
  impl_ = std::make_unique<Impl>(*clock_);
}

SimulatedArm::~SimulatedArm() = default;

// The handle is checked before a planted failure, so a handle outside the USB range gives
// PCAN_ERROR_ILLHW even then. Opening an open channel fails and leaves its queue as it is.
TPCANStatus SimulatedArm::Initialize(TPCANHandle channel, TPCANBaudrate bitrate) {
  std::lock_guard lock(impl_->mutex);
  impl_->now();
  const int c = usb_channel_index(channel);
  if (c < 0) return PCAN_ERROR_ILLHW;
  if (impl_->init_failure != PCAN_ERROR_OK) return impl_->init_failure;
  if (bitrate != PCAN_BAUD_500K) return PCAN_ERROR_ILLPARAMVAL;
  if (impl_->channels[c].open) return PCAN_ERROR_INITIALIZE;
  impl_->channels[c].open = true;
  return PCAN_ERROR_OK;
}

TPCANStatus SimulatedArm::Uninitialize(TPCANHandle channel) {
  std::lock_guard lock(impl_->mutex);
  impl_->now();
  // This handle closes every channel and succeeds even if none was open. Frames already written
  // stay in pending and still go out on the bus.
  if (channel == PCAN_NONEBUS) {
    for (auto& ch : impl_->channels) ch = Impl::Channel{};
    return PCAN_ERROR_OK;
  }
  const int c = usb_channel_index(channel);
  if (c < 0 || !impl_->channels[c].open) return PCAN_ERROR_INITIALIZE;
  impl_->channels[c] = Impl::Channel{};
  return PCAN_ERROR_OK;
}

// PCAN_ERROR_OK means the frame was queued, not that it was sent or that a node took it.
TPCANStatus SimulatedArm::Write(TPCANHandle channel, const TPCANMsg& msg) {
  std::lock_guard lock(impl_->mutex);
  const Clock::Duration t = impl_->now();
  const int c = usb_channel_index(channel);
  if (c < 0 || !impl_->channels[c].open) return PCAN_ERROR_INITIALIZE;
  // Only writes on an open channel use up a planted failure, and they do so before the length and
  // queue checks.
  if (impl_->write_failures_left > 0) {
    --impl_->write_failures_left;
    return impl_->write_failure;
  }
  if (msg.LEN > 8) return PCAN_ERROR_ILLPARAMVAL;
  if (impl_->host_pending >= TRANSMIT_QUEUE_LIMIT) return PCAN_ERROR_XMTFULL;
  impl_->enqueue(t, FrameSource::Host, channel, msg);
  // On an idle bus this starts the frame at once, so it leaves pending and frees its place in the
  // transmit queue.
  impl_->advance(t);
  return PCAN_ERROR_OK;
}

TPCANStatus SimulatedArm::Read(TPCANHandle channel, TPCANMsg& msg, TPCANTimestamp& timestamp) {
  std::lock_guard lock(impl_->mutex);
  impl_->now();
  const int c = usb_channel_index(channel);
  if (c < 0 || !impl_->channels[c].open) return PCAN_ERROR_INITIALIZE;
  auto& queue = impl_->channels[c].queue;
  if (queue.empty()) return PCAN_ERROR_QRCVEMPTY;
  msg = queue.front().msg;
  // The stamp is the time the frame ended on the bus, not the time of this call. The division
  // drops the part below a microsecond: a count of 1234567 gives 1234.
  timestamp = timestamp_from_micros(static_cast<std::uint64_t>(queue.front().at.count() / 1000));
  queue.pop_front();
  return PCAN_ERROR_OK;
}

namespace {
std::mutex shared_mutex;
// A function-local static is built on first use, whatever the order in which other globals are set
// up. Callers hold shared_mutex while they use the reference.
std::shared_ptr<SimulatedArm>& shared_slot() {
  static std::shared_ptr<SimulatedArm> arm;
  return arm;
}
}  // namespace

std::shared_ptr<SimulatedArm> SimulatedArm::shared() {
  std::lock_guard lock(shared_mutex);
  auto& arm = shared_slot();
  if (!arm) arm = std::make_shared<SimulatedArm>();
  return arm;
}

// Holders of the previous arm keep it alive and go on using it. Installing null makes the next
// shared() create a new arm.
void SimulatedArm::install_shared(std::shared_ptr<SimulatedArm> arm) {
  std::lock_guard lock(shared_mutex);
  shared_slot() = std::move(arm);
}

// A negative latency counts as zero, so a reply is never ready before its command has ended.
// Replies already queued keep their ready time.
void SimulatedArm::set_reply_latency(Clock::Duration latency) {
  std::lock_guard lock(impl_->mutex);
  impl_->latency = std::max(latency, Clock::Duration{0});
}

Clock::Duration SimulatedArm::reply_latency() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->latency;
}

// Locks once for each motor through the overload below, so it must not hold the mutex itself.
void SimulatedArm::set_homing_delay(Clock::Duration delay) {
  for (int m = 0; m < MOTOR_COUNT; ++m) set_homing_delay(m, delay);
}

// The driver reads the delay when it settles, so a homing still running takes the new value: begun
// at 2 s and changed from 1 s to 5 s, it ends at 7 s.
void SimulatedArm::set_homing_delay(int motor, Clock::Duration delay) {
  check_motor(motor);
  std::lock_guard lock(impl_->mutex);
  impl_->now();
  impl_->drivers[motor].set_homing_delay(delay);
}

void SimulatedArm::set_homing_parameters(int motor, const HomingParameters& params) {
  check_motor(motor);
  std::lock_guard lock(impl_->mutex);
  impl_->drivers[motor].set_homing_parameters(params);
}

void SimulatedArm::set_motor_position(int motor, double motor_degrees) {
  check_motor(motor);
  std::lock_guard lock(impl_->mutex);
  // The argument now() is evaluated before place() runs, so frames due by this moment act first
  // and the new position then overrides them.
  impl_->drivers[motor].place(motor_degrees, impl_->now());
}

void SimulatedArm::set_homed(int motor, bool homed) {
  check_motor(motor);
  std::lock_guard lock(impl_->mutex);
  impl_->drivers[motor].set_homed(homed, impl_->now());
}

bool SimulatedArm::move_by_hand(int motor, double motor_degrees) {
  check_motor(motor);
  std::lock_guard lock(impl_->mutex);
  return impl_->drivers[motor].move_by_hand(motor_degrees, impl_->now());
}

void SimulatedArm::fail_initialize(TPCANStatus status) {
  std::lock_guard lock(impl_->mutex);
  impl_->init_failure = status;
}

void SimulatedArm::fail_writes(TPCANStatus status, std::size_t count) {
  std::lock_guard lock(impl_->mutex);
  impl_->write_failure = status;
  // A planted PCAN_ERROR_OK would make writes report success while dropping their frames, so that
  // status cancels the failures instead.
  impl_->write_failures_left = status == PCAN_ERROR_OK ? 0 : count;
}

void SimulatedArm::set_silent(int motor, bool silent) {
  check_motor(motor);
  std::lock_guard lock(impl_->mutex);
  // Frames that have ended by now are handled under the old setting; the change affects only those
  // delivered later.
  impl_->now();
  impl_->drivers[motor].silent = silent;
}

void SimulatedArm::set_never_homes(int motor, bool never) {
  check_motor(motor);
  std::lock_guard lock(impl_->mutex);
  impl_->now();
  impl_->drivers[motor].set_never_homes(never);
}

// The count replaces an earlier one; it does not add to it.
void SimulatedArm::lose_replies(std::size_t count, std::uint32_t from_id) {
  std::lock_guard lock(impl_->mutex);
  impl_->now();
  impl_->replies_to_lose = count;
  impl_->lose_from = from_id;
}

void SimulatedArm::inject_frame(const TPCANMsg& msg, Clock::Duration delay) {
  std::lock_guard lock(impl_->mutex);
  const Clock::Duration t = impl_->now();
  TPCANMsg m = msg;
  // DATA holds eight bytes, so a larger LEN is cut here where Write would refuse it.
  m.LEN = std::min<std::uint8_t>(m.LEN, 8);
  // The Injected source keeps the frame out of the transmit limit and away from the nodes, while
  // it still competes for the bus and takes up bus time.
  impl_->enqueue(t + std::max(delay, Clock::Duration{0}), FrameSource::Injected, PCAN_NONEBUS, m);
  impl_->advance(t);
}

// Ends the planted faults but keeps settings such as the reply latency and homing delays.
// write_failure may keep its old status, since it is used only while the count is above zero.
void SimulatedArm::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->now();
  impl_->init_failure = PCAN_ERROR_OK;
  impl_->write_failures_left = 0;
  impl_->replies_to_lose = 0;
  for (SimDriver& d : impl_->drivers) {
    d.silent = false;
    d.set_never_homes(false);
  }
}

// Even const queries run the bus forward: constness does not extend through impl_, and the answer
// has to include frames that have ended by now.
MotorState SimulatedArm::motor(int motor) const {
  check_motor(motor);
  std::lock_guard lock(impl_->mutex);
  return impl_->drivers[motor].state(impl_->now());
}

std::array<MotorState, SimulatedArm::MOTOR_COUNT> SimulatedArm::motors() const {
  std::lock_guard lock(impl_->mutex);
  // One time serves all motors, so the states form a snapshot of a single moment.
  const Clock::Duration t = impl_->now();
  std::array<MotorState, MOTOR_COUNT> all;
  for (int m = 0; m < MOTOR_COUNT; ++m) all[m] = impl_->drivers[m].state(t);
  return all;
}

ToolState SimulatedArm::tool() const {
  std::lock_guard lock(impl_->mutex);
  impl_->now();
  return impl_->tool.state();
}

// Needs no bus run, because only Initialize and Uninitialize change this flag.
bool SimulatedArm::is_initialized(TPCANHandle channel) const {
  std::lock_guard lock(impl_->mutex);
  const int c = usb_channel_index(channel);
  return c >= 0 && impl_->channels[c].open;
}

std::size_t SimulatedArm::readable_frames(TPCANHandle channel) const {
  std::lock_guard lock(impl_->mutex);
  impl_->now();
  const int c = usb_channel_index(channel);
  return c >= 0 ? impl_->channels[c].queue.size() : 0;
}

std::size_t SimulatedArm::receive_overruns() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->overruns;
}

// Includes a frame still on the bus, but not those waiting for it.
std::vector<FrameRecord> SimulatedArm::frames() const {
  std::lock_guard lock(impl_->mutex);
  impl_->now();
  return {impl_->log.begin(), impl_->log.end()};
}

void SimulatedArm::clear_frames() {
  std::lock_guard lock(impl_->mutex);
  // Running the bus first puts frames already started into the log before it is emptied, so they
  // do not turn up in a later frames() call.
  impl_->now();
  impl_->log.clear();
}

// Shrinking drops the oldest records at once. A capacity of 0 keeps the log empty without
// affecting delivery.
void SimulatedArm::set_log_capacity(std::size_t frames) {
  std::lock_guard lock(impl_->mutex);
  impl_->log_capacity = frames;
  while (impl_->log.size() > frames) impl_->log.pop_front();
}

std::size_t SimulatedArm::log_capacity() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log_capacity;
}

ViolationCounts SimulatedArm::violation_counts() const {
  std::lock_guard lock(impl_->mutex);
  impl_->now();
  return impl_->counts;
}

std::vector<Violation> SimulatedArm::violations() const {
  std::lock_guard lock(impl_->mutex);
  impl_->now();
  return {impl_->violations.begin(), impl_->violations.end()};
}

void SimulatedArm::clear_violations() {
  std::lock_guard lock(impl_->mutex);
  impl_->counts = {};
  impl_->violations.clear();
}

}  // namespace quorvel::can
