// SimulatedArm: an in-process model of the arm's CAN bus with its six motor
// drivers (ids 0x100 ... 0x600, the second frame of a position command on
// id + 1) and the tool controller (0x700). It implements PcanBasic, so the
// controller talks to it exactly as to a PCAN-USB adapter, and it gives tests
// a view of the arm and knobs for faults.
//
// Time. Everything runs on the injected Clock (see can/clock.h); nothing
// happens on a thread of its own. Each call first brings the model up to the
// clock's present, so a ManualClock that a test advances makes runs fully
// deterministic, and a ScaledClock (say x20) runs a real controller with its
// threads faster than real time. Clock time 0 is the clock's start; receive
// time stamps and the frame log use it.
//
// The bus. 500 kbit/s; a frame occupies the bus for frame_duration() (67 + 8
// bits per data byte for 29-bit ids, no stuff bits). Frames wait in
// arbitration order (lowest id first) while the bus is busy. A driver acts on
// a frame when its last bit has passed and queues its reply after
// reply_latency(); the reply then takes its own bus time. Every open channel
// is an adapter on the same bus: it receives every frame on the bus except the
// ones it sent itself, in one receive queue per channel that all readers of
// the channel share (a frame read by one is gone for the others).
//
// Channels: PCAN_USBBUS1 ... PCAN_USBBUS6 at PCAN_BAUD_500K. Statuses:
//   Initialize: OK; ILLHW for another handle; ILLPARAMVAL for another bit
//     rate; INITIALIZE when the channel is already open; the injected code
//     of fail_initialize().
//   Uninitialize: OK (PCAN_NONEBUS closes every open channel); INITIALIZE
//     when the channel is not open. Closing drops the channel's queue; other
//     threads still calling on it just get INITIALIZE.
//   Write: OK; INITIALIZE when not open; ILLPARAMVAL for LEN > 8; XMTFULL
//     when 1024 frames of the host already wait for the bus; an injected
//     failure of fail_writes() (nothing reaches the bus).
//   Read: OK with the frame and its receive time; QRCVEMPTY at once when
//     nothing has arrived; INITIALIZE when not open. Never waits.
// All calls are safe from any number of threads (one internal lock, held
// only for the bookkeeping of the call).
//
// What the drivers do (payloads as the controller sends them; every frame
// must be an extended (29-bit) frame with the driver's exact LEN and, except
// the first position frame, end byte 0x6B; anything else is ignored and
// counted as a protocol violation):
//   FD ... (first frame, id) + FD pulses-low flag sync 6B (second frame, id+1):
//     position command. Flag 1: absolute target in pulses (3200 per
//     revolution, signed 32-bit, from home); flag 0: relative, direction byte
//     0 counts up and 1 counts down (the direction byte is ignored for
//     absolute targets). The move starts from rest at the shaft's present
//     position, ramps with the acceleration byte (0 = instant start and stop)
//     up to the speed in rpm and stops on the target. Speed 0 is a violation.
//   F6 dir speed acc sync 6B: run at the speed until stopped (speed 0 stops).
//   FE 98 sync 6B: stop at once where the shaft is; aborts a homing run.
//   9A mode sync 6B: start homing; homed at position 0 homing_delay() later
//     (never, for a never-homing driver). Motion commands are ignored while
//     homing.
//   F3 AB 01/00 00 6B: energise / release. A released driver stops, ignores
//     motion and homing commands and can be turned by hand (move_by_hand).
//   FF 66 6B: synchronous start of commands sent with sync byte 1 (such
//     commands are held until it comes).
//   36 6B: angle reply, LEN 8: 36 00 c3 c2 c1 c0 00 6B, c = shaft position in
//     1/65536 revolution from home, unsigned 32-bit big-endian (two's
//     complement below home).
//   3B 6B: home-status reply, LEN 3: 3B status 6B; status 0 never homed (or
//     homing aborted), 2 homing, 3 homed.
//   22 6B: homing parameters: three frames of LEN 8, 22 then seven bytes of
//     the 21-byte parameter block each (see HomingParameters).
//   43 7A 6B: system parameters: one frame 43 00 00 00 00 00 00 6B.
// Tool controller 0x700: AD 01/00 00 6B vacuum on/off; AE 01 angle 6B servo
// angle byte. It never answers.
//
// Protocol violations counted (and listed in violations()):
//   OrphanSecondFrame   a second position frame (id + 1) with no first frame
//                       waiting on that driver;
//   InterleavedCommand  any other frame reaching a driver (on id or id + 1)
//                       between the two frames of a position command; the
//                       unfinished command is dropped and the new frame acted on;
//   MalformedFrame      wrong LEN, end byte, fixed bytes, function code or
//                       speed 0, or a frame with an 11-bit id to a node.
//
// Typical test:
//   auto clock = std::make_shared<ManualClock>();
//   auto arm = std::make_shared<SimulatedArm>(clock);
//   arm->set_homing_delay(std::chrono::milliseconds(200));
//   ... hand `arm` to the code under test as its PcanBasic ...
//   clock->advance_seconds(3);          // let a move run out
//   EXPECT_EQ(arm->motor(0).target_pulses, 40000);
// Code that sleeps (the controller's own waits) should sleep on the same
// clock: a ManualClock in stepping mode then lets the test decide when each
// sleeper wakes; with threads that poll in real time use a ScaledClock.
//
// The process-wide instance: open_can_backend() with QUORVEL1_CAN=sim (see
// can/backend.h) hands out SimulatedArm::shared(), so a test or the window
// can reach the arm the controller drives. install_shared() replaces it (for
// example with one on a scaled clock) before the controller opens it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "arm/arm_description.h"
#include "can/clock.h"
#include "can/pcan_basic.h"
#include "can/sim_driver.h"
#include "can/timestamp.h"

namespace quorvel::can {

// Where a logged frame came from.
enum class FrameSource {
  Host,      // written through a channel by the program
  Node,      // a reply of a driver
  Injected,  // noise put on the bus by inject_frame()
};

// One frame as it went over the bus.
struct FrameRecord {
  Clock::Duration start{0};  // first bit on the bus (clock time)
  Clock::Duration end{0};    // last bit; receivers see the frame from here on
  FrameSource source = FrameSource::Host;
  TPCANHandle channel = PCAN_NONEBUS;  // the writing channel of a Host frame
  TPCANMsg msg;
};

class SimulatedArm final : public PcanBasic {
 public:
  static constexpr int MOTOR_COUNT = SIM_MOTOR_COUNT;
  static constexpr std::uint32_t TOOL_ID = ::quorvel::arm::TOOL_ADDRESS;
  static constexpr std::size_t TRANSMIT_QUEUE_LIMIT = 1024;
  static constexpr std::size_t RECEIVE_QUEUE_LIMIT = 32768;

  // Runs on real time unless given another clock.
  explicit SimulatedArm(std::shared_ptr<Clock> clock = std::make_shared<ScaledClock>(1.0));
  ~SimulatedArm() override;
  SimulatedArm(const SimulatedArm&) = delete;
  SimulatedArm& operator=(const SimulatedArm&) = delete;

  // ---- PcanBasic ----
  TPCANStatus Initialize(TPCANHandle channel, TPCANBaudrate bitrate) override;
  TPCANStatus Uninitialize(TPCANHandle channel) override;
  TPCANStatus Write(TPCANHandle channel, const TPCANMsg& msg) override;
  TPCANStatus Read(TPCANHandle channel, TPCANMsg& msg, TPCANTimestamp& timestamp) override;

  // ---- the process-wide instance ----
  // The arm QUORVEL1_CAN=sim opens; created on real time at first use.
  static std::shared_ptr<SimulatedArm> shared();
  // Replaces the process-wide arm (nullptr: a fresh one is made at next use).
  // Controllers that already hold the old arm keep it.
  static void install_shared(std::shared_ptr<SimulatedArm> arm);

  Clock& clock() const { return *clock_; }
  std::shared_ptr<Clock> clock_ptr() const { return clock_; }

  // ---- configuration ----
  void set_reply_latency(Clock::Duration latency);  // default 100 us
  Clock::Duration reply_latency() const;
  void set_homing_delay(Clock::Duration delay);  // every driver; default 1 s
  void set_homing_delay(int motor, Clock::Duration delay);
  void set_homing_parameters(int motor, const HomingParameters& params);

  // ---- moving the arm by hand / test set-up (motor index 0..5, motor degrees) ----
  // Places the shaft, as if it had been left there at power-on; stops any motion.
  void set_motor_position(int motor, double motor_degrees);
  // Marks a driver homed (or not) at its present position, without homing.
  void set_homed(int motor, bool homed);
  // Turns a released (limp) shaft to the given position; false, and nothing
  // happens, while the driver is energised.
  bool move_by_hand(int motor, double motor_degrees);

  // ---- faults ----
  // Every Initialize answers `status` and opens nothing; PCAN_ERROR_OK ends it.
  void fail_initialize(TPCANStatus status);
  // The next `count` writes (any channel) answer `status` and send nothing.
  void fail_writes(TPCANStatus status, std::size_t count = SIZE_MAX);
  // A silent driver is off the bus: it neither acts nor answers.
  void set_silent(int motor, bool silent);
  // A never-homing driver reports status 2 (homing) forever after 9A.
  void set_never_homes(int motor, bool never);
  // The next `count` replies (of the node with that id; 0 = of any node) are
  // lost: computed, never put on the bus.
  void lose_replies(std::size_t count, std::uint32_t from_id = 0);
  // Puts a frame of some other node on the bus `delay` from now: every open
  // channel receives it; the drivers do not act on it.
  void inject_frame(const TPCANMsg& msg, Clock::Duration delay = Clock::Duration{0});
  // Ends every fault above (queued injected frames stay).
  void clear_faults();

  // ---- observation (all brought up to the clock's present) ----
  MotorState motor(int motor) const;
  std::array<MotorState, MOTOR_COUNT> motors() const;
  ToolState tool() const;
  bool is_initialized(TPCANHandle channel) const;
  std::size_t readable_frames(TPCANHandle channel) const;  // waiting in the channel's queue
  std::size_t receive_overruns() const;                    // frames dropped on full receive queues

  // The frames that have gone onto the bus (the last may still be on it),
  // oldest first, at most log_capacity().
  std::vector<FrameRecord> frames() const;
  void clear_frames();
  void set_log_capacity(std::size_t frames);  // default 100000; older frames are dropped
  std::size_t log_capacity() const;

  ViolationCounts violation_counts() const;
  std::vector<Violation> violations() const;  // oldest first, at most 1000
  void clear_violations();

 private:
  struct Impl;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::can
