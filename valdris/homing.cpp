// Homing: the drivers' own homing routine joint by joint, the home-status
// check, the post-homing move and the homing-parameter read-out.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/console.h"
#include "common/py_format.h"
#include "valdris/frames.h"
#include "valdris/motor_control.h"

namespace quorvel::valdris {

namespace {

// Angles of the settings files are whole degrees: they print without a point.
std::string angle_text(double degrees) {
  // Finiteness is tested first and the size is bounded so that the cast to a 64-bit integer is
  // always defined. 90.0 prints as a whole number, while 12.5 goes to format_double.
  if (std::isfinite(degrees) && degrees == std::trunc(degrees) && std::fabs(degrees) < 1e15)
    return format_value(static_cast<std::int64_t>(degrees));
  return format_double(degrees);
}

}  // namespace

// Waits in slices of at most RELEASE_CHECK_S, so that a closed channel or an emergency stop ends a
// long wait early. True means the full time passed with neither seen; the check comes before the
// time test, so even a wait of 0 seconds returns false during a stop.
bool MotorControl::wait_unless_ended(double seconds) {
  const double until = now() + seconds;
  for (;;) {
    if (!bus_.is_open() || emergency_stop_active) return false;
    const double left = until - now();
    if (left <= 0) return true;
    sleep(std::min(left, RELEASE_CHECK_S));
  }
}

bool MotorControl::check_home_status(std::uint32_t address) {
  // The lock covers the request and its reply together; otherwise another transaction under the
  // same mutex could read this driver's answer off the bus.
  std::lock_guard transaction(transaction_mutex_);
  if (!bus_.is_open()) return false;
  WriteMessages(address, frames::home_status_request());
  if (!wait_unless_ended(0.05)) return false;
  // A silent driver costs about 0.55 s of waiting: 0.05 s up front and 0.1 s after each of five
  // polls. A frame from another address or with another code is dropped and still uses up one
  // attempt.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto msg = ReadMessages();
    // Only status 3 counts as homed, and any other status answers false at once without further
    // polls. False also covers no reply, a closed channel and a stop, so callers must check those
    // themselves, as sequential_home_all does.
    if (msg && msg->ID == address && msg->DATA[0] == 0x3B) return msg->DATA[1] == 3;
    if (!wait_unless_ended(0.1)) return false;
  }
  return false;
}

// Returns joint numbers from 1, not indices. A joint whose driver stays silent is listed too, so
// an empty list means that all six drivers reported homed.
std::vector<int> MotorControl::unhomed_joints() {
  std::vector<int> joints;
  for (int joint = 0; joint < 6; ++joint)
    if (!check_home_status(motor_address[joint])) joints.push_back(joint + 1);
  return joints;
}

std::optional<bool> MotorControl::sequential_home_all(
    const std::optional<std::vector<double>>& post_home_angles) {
  // An empty result means homing was refused before it began; false means it started but did not
  // finish.
  if (emergency_stop_active) {
    print("emergency_block");
    return std::nullopt;
  }
  const bool with_moves = post_home_angles && !post_home_angles->empty();
  if (with_moves && post_home_angles->size() != 6)
    throw std::invalid_argument("post_home_angles holds " + std::to_string(post_home_angles->size()) +
                                " angles instead of six");
  // Refused before the first joint homes, not half way through.
  if (with_moves) {
    arm::Joints angles{};
    std::copy(post_home_angles->begin(), post_home_angles->end(), angles.begin());
    if (!arm::within_ranges(angles))
      throw std::invalid_argument("post_home_angles " +
                                  format_value(nlohmann::ordered_json(*post_home_angles)) +
                                  " are not all within the joint ranges");
  }
  // A stop during homing ends it, even when it was released again before
  // homing looked: nothing more of it goes out after the stop.
  const std::uint64_t epoch = emergency_epoch_.load();
  const auto stopped = [&] {
    if (!emergency_stop_active && emergency_epoch_.load() == epoch) return false;
    print("emergency_block");
    return true;
  };
  for (int joint = 0; joint < 6; ++joint) {
    if (!bus_.is_open()) return false;
    if (stopped()) return false;
    const std::uint32_t address = motor_address[joint];
    print("home_start", {{"addr", format_hex(address)}});
    trigger_home(address, 2);
    if (!wait_unless_ended(0.05)) return false;
    // The limit applies to each joint afresh, not to the whole run. It is tested only after a
    // status check has failed, so a joint that reports homed on a late check still counts.
    const double deadline = now() + HOME_WAIT_LIMIT_S;
    while (!check_home_status(address)) {
      if (!bus_.is_open()) return false;
      if (stopped()) return false;
      if (now() >= deadline) {
        print("home_timeout", {{"addr", format_hex(address)}, {"seconds", angle_text(HOME_WAIT_LIMIT_S)}});
        return false;
      }
      if (!wait_unless_ended(0.5)) return false;
    }
    // A joint with angle 0 gets no command and stays where homing left it. The others move before
    // the next joint starts homing, so the order of the joints decides the arm's path.
    if (with_moves && (*post_home_angles)[joint] != 0) {
      // move_single_motor_degree reads a fresh stop epoch of its own, so it could not notice a
      // stop that was set and released before the call. This check, against the epoch taken at the
      // start of homing, does.
      if (stopped()) return false;
      move_single_motor_degree(joint, (*post_home_angles)[joint]);
    }
  }
  // The last joint's move returns no result and may have ended because the channel closed, so
  // success also requires the channel to be still open.
  return bus_.is_open();
}

void MotorControl::move_single_motor_degree(int motor_id, double target_degree, std::int64_t speed) {
  if (emergency_stop_active) {
    print("emergency_block");
    return;
  }
  if (motor_id < 0 || motor_id > 5)
    throw std::out_of_range("motor index " + std::to_string(motor_id) + " is not 0 to 5");
  if (speed < 1 || speed > 0xFFFF)
    throw std::out_of_range("speed " + std::to_string(speed) + " rpm is not 1 to 65535");
  const double motor_degrees = target_degree * motor_ratios[motor_id];
  // The target is an absolute angle at the motor, after the gear ratio, turned into pulses: 360
  // motor degrees give PULSES_PER_REVOLUTION. Fractions are cut towards zero, so 10.7 becomes 10
  // and -10.7 becomes -10.
  const double raw_pulses = std::trunc(motor_degrees * arm::PULSES_PER_REVOLUTION / 360);
  // The test is made on the double because converting a NaN or an out-of-range value to an integer
  // is undefined; it also rejects the count before anything is queued.
  if (!std::isfinite(raw_pulses) || raw_pulses < std::numeric_limits<std::int32_t>::min() ||
      raw_pulses > std::numeric_limits<std::int32_t>::max())
    throw std::out_of_range("joint " + std::to_string(motor_id + 1) + " target " +
                            format_double(target_degree) + " degrees gives no 32-bit pulse count");
  const auto pulses = static_cast<std::int64_t>(raw_pulses);

  // The post-homing move is a move of its own: its command waits its moment
  // in the start queue, so a newer move or a stop before it goes out drops
  // it like any other start (nothing sent, last_degrees unchanged).
  StartEntry entry;
  double t = 0;
  std::uint64_t epoch = 0;
  {
    // The move number, the stop epoch and the last position are taken under one lock, so no other
    // holder of this mutex can begin a move between them. The epoch goes along to start_motor,
    // which can then tell whether a stop came after this point.
    std::lock_guard moves(moves_mutex_);
    entry.move = begin_stream_move(true);
    epoch = emergency_epoch_.load();
    const double distance = std::fabs(motor_degrees - last_degrees.load()[motor_id]);
    t = reCalculateTime(distance, acc_fake, static_cast<double>(speed));
  }
  entry.due_s = now() + 0.1;
  // One bit per motor index: joint 3 has index 2 and gives the mask 4.
  entry.motors = 1u << motor_id;
  // Shared between this call and the queued entry, so it outlives whichever ends first. It stays
  // false when the entry is dropped without running or start_motor refuses.
  const auto sent = std::make_shared<std::atomic<bool>>(false);
  // Holding a shared_ptr to the controller keeps it alive while the entry waits in the queue. The
  // values are captured by copy, since the entry must not depend on this call's locals.
  entry.run = [self = shared_from_this(), motor_id, speed, pulses, motor_degrees, epoch, sent] {
    if (!self->bus_.is_open()) return;
    if (!self->start_motor(motor_id, speed, self->acc_fake, pulses, 0, epoch)) return;
    // last_degrees changes only after start_motor has accepted the command, because the next move
    // computes its distance from it. The six values are read, one is changed and the whole set is
    // written back.
    Joints6 last = self->last_degrees.load();
    last[motor_id] = motor_degrees;
    self->last_degrees = last;
    *sent = true;
  };
  starts_.add_and_wait(std::move(entry));
  if (!*sent) return;
  // The wait is the computed travel time plus 0.5 s, so t = 2 waits 2.5 s; a t of 0 or below still
  // waits 0.5 s. If a stop or a closed channel cuts it short, the message below is not printed.
  if (!wait_unless_ended(t > 0 ? t + 0.5 : 0.5)) return;
  print("post_home_move", {{"idx", std::to_string(motor_id + 1)}, {"angle", angle_text(target_degree)}});
}

std::int64_t MotorControl::read_zero_parameters(std::uint32_t address, bool output) {
  std::vector<std::array<std::uint8_t, 7>> frames;
  {
    std::lock_guard transaction(transaction_mutex_);
    WriteMessages(address, frames::zero_parameters_request());
    sleep(0.05);
    // The loop ends after three empty polls in total, not after the third frame, so it also drains
    // frames that arrive late. A received frame does not reset the count.
    for (int empty_polls = 0; empty_polls < 3;) {
      if (const auto msg = ReadMessages()) {
        std::array<std::uint8_t, 7> bytes;
        // The first byte of each frame is left out and the seven after it are kept, so three
        // frames join into one block of 21 parameter bytes.
        std::copy(msg->DATA + 1, msg->DATA + 8, bytes.begin());
        frames.push_back(bytes);
      } else {
        sleep(0.05);
        ++empty_polls;
      }
    }
  }
  if (frames.size() < 3)
    throw std::runtime_error("homing parameters of " + format_hex(address) + ": " +
                             std::to_string(frames.size()) + " of 3 reply frames arrived");
  std::vector<std::uint8_t> block;
  // Only the first three frames are used, in order of arrival; the offsets below rely on that
  // order.
  for (int f = 0; f < 3; ++f) block.insert(block.end(), frames[f].begin(), frames[f].end());

  const auto display = [&](int from, int width) {
    std::string out;
    for (int i = from; i < from + width; ++i) out += (i > from ? " " : "") + format_hex(block[i]);
    return out;
  };
  // Joins the bytes with the highest first: 0x01 followed by 0x90 gives 400.
  const auto number = [&](int from, int width) {
    std::int64_t value = 0;
    for (int i = from; i < from + width; ++i) value = (value << 8) | block[i];
    return value;
  };
  if (output) {
    print("zero_mode", {{"val", display(0, 1)}});
    print("zero_dir", {{"val", display(1, 1)}});
    print("zero_speed", {{"val", display(2, 2)}});
    const auto with_value = [&](const char* key, int from, int width) {
      print(key, {{"val", display(from, width)}, {"ival", std::to_string(number(from, width))}});
    };
    // The offsets follow one another without gaps: four bytes from 4, then two each from 8, 10 and
    // 12, and a single byte at 14. Changing one width shifts the meaning of those after it.
    with_value("zero_timeout", 4, 4);
    with_value("zero_inf_speed", 8, 2);
    with_value("zero_inf_current", 10, 2);
    with_value("zero_inf_time", 12, 2);
    print("zero_auto", {{"val", display(14, 1)}});
  }
  // This is the number printed as zero_inf_current, and it is returned whether or not `output` is
  // set.
  return number(10, 2);
}

}  // namespace quorvel::valdris
