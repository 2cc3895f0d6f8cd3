// Angle reads: ask the six drivers for their shaft positions.
#include <algorithm>

#include "common/py_format.h"
#include "common/rounding.h"

#include "valdris/frames.h"
#include "valdris/motor_control.h"

namespace quorvel::valdris {

namespace {

// "[3.6, None, ...]": the angles of a pass, None where a reply is missing.
std::string angles_text(const std::array<std::optional<double>, 6>& angles) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // A missing angle goes in as null, so a gap stays at its joint's position.
  for (const auto& a : angles) list.push_back(a ? nlohmann::ordered_json(*a) : nullptr);
  return format_value(list);
}

using frames::ANGLE_CODE;
using frames::angle_count;

}  // namespace

// The count becomes a double before the multiplication, so count * 360 cannot wrap around at 32
// bits. Half of COUNTS_PER_REVOLUTION at a ratio of 10 gives 180 / 10 = 18.0 degrees.
double MotorControl::joint_angle_of_count(std::uint32_t count, int joint) const {
  return round_to(static_cast<double>(count) * 360 / arm::COUNTS_PER_REVOLUTION / motor_ratios[joint], 2);
}

void MotorControl::drain_receive_queue() {
  while (ReadMessages()) {
  }
}

// Gives six angles from one pass, or nothing after two. A failed write goes unnoticed here, since
// WriteMessages still returns true; it shows only as a missing reply at the timeout.
std::optional<Joints6> MotorControl::read_motor_angles(double timeout) {
  std::lock_guard transaction(transaction_mutex_);
  std::array<std::optional<double>, 6> slots;
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::uint32_t address : motor_address) {
      // False means the low-priority request was held back: the read gives up at once and prints
      // nothing.
      if (!WriteMessages(address, frames::angle_request(), true)) return std::nullopt;
      sleep(0.0005);
    }
    // Cleared for each pass, so one result never mixes angles of two passes.
    slots = {};
    const auto complete = [&] {
      return std::all_of(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); });
    };
    const double start = now();
    while (now() - start < timeout) {
      const auto msg = ReadMessages();
      if (!msg || msg->DATA[0] != ANGLE_CODE) continue;
      const auto it = std::find(motor_address.begin(), motor_address.end(), msg->ID);
      if (it == motor_address.end()) continue;
      const int joint = static_cast<int>(it - motor_address.begin());
      slots[joint] = joint_angle_of_count(angle_count(*msg), joint);
      if (complete()) break;
    }
    if (complete()) {
      Joints6 angles;
      for (int i = 0; i < 6; ++i) angles[i] = *slots[i];
      return angles;
    }
    // Replies already received, but too late for this pass, are thrown away so that the next pass
    // does not count them.
    drain_receive_queue();
  }
  print("can_angle_lost", {{"angles", angles_text(slots)}});
  return std::nullopt;
}

// Unlike read_motor_angles, this keeps answers from round to round and returns partial results.
// With joints 0, 1 and 2 asked and only 1 answering, the second round asks 0 and 2 again.
std::array<std::optional<double>, 6> MotorControl::answering_drivers(const std::array<bool, 6>& asked) {
  std::lock_guard transaction(transaction_mutex_);
  std::array<std::optional<double>, 6> answered{};
  for (int round = 0; round < 2; ++round) {
    bool waiting = false;
    for (int joint = 0; joint < 6; ++joint) {
      // Tests whether an angle is present, not its value: 0.0 counts as answered.
      if (!asked[joint] || answered[joint]) continue;
      if (write_frame(motor_address[joint], frames::angle_request()) == Sent::ok) waiting = true;
      sleep(0.0005);
    }
    // With no request handed over in this round, there is no reply worth waiting for.
    if (!waiting) break;
    // Whatever has come in is read before the verdict, also after the
    // deadline: a thread put aside past it (a busy machine) still finds the
    // answers that came meanwhile, so only a driver that did not answer in
    // the whole span counts as not reached.
    const double deadline = now() + STOP_CHECK_S;
    for (bool last = false; !last;) {
      last = now() >= deadline;
      while (const auto msg = ReadMessages()) {
        if (msg->DATA[0] != ANGLE_CODE) continue;
        const auto it = std::find(motor_address.begin(), motor_address.end(), msg->ID);
        if (it != motor_address.end()) {
          const int joint = static_cast<int>(it - motor_address.begin());
          answered[joint] = joint_angle_of_count(angle_count(*msg), joint);
        }
        bool all = true;
        // Only asked joints hold up the early return, though an angle from another joint is
        // recorded too.
        for (int joint = 0; joint < 6; ++joint) all = all && (!asked[joint] || answered[joint]);
        if (all) return answered;
      }
      if (!last) sleep(0.001);
    }
  }
  return answered;
}

// Asks one joint at a time and looks at a single received frame for each, so the queue must be
// empty at the start. The sleeps alone take 0.01 + 6 * 0.01 = 0.07 s.
std::array<std::optional<double>, 6> MotorControl::read_motor_angles_old() {
  std::lock_guard transaction(transaction_mutex_);
  sleep(0.01);
  drain_receive_queue();
  std::array<std::optional<double>, 6> angles;
  for (int joint = 0; joint < 6; ++joint) {
    WriteMessages(motor_address[joint], frames::angle_request());
    sleep(0.01);
    const auto msg = ReadMessages();
    if (msg && msg->ID == motor_address[joint] && msg->DATA[0] == ANGLE_CODE)
      angles[joint] = joint_angle_of_count(angle_count(*msg), joint);
  }
  if (std::any_of(angles.begin(), angles.end(), [](const auto& a) { return !a.has_value(); }))
    print("can_angle_lost", {{"angles", angles_text(angles)}});
  return angles;
}

}  // namespace quorvel::valdris
