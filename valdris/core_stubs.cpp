// Temporary bodies of the link, construction, reads, homing and tools.
#include <stdexcept>

#include "valdris/motor_control.h"

namespace quorvel::valdris {

namespace {
// Being [[noreturn]], this helper lets methods with a return value, such as read_zero_parameters,
// end in a call to it without a return statement. The caller gets a std::logic_error whose text
// names the method, for example "trigger_home is not available in this build".
[[noreturn]] void not_yet(const char* what) {
  throw std::logic_error(std::string(what) + " is not available in this build");
}
}  // namespace

void MotorControl::set_language(const std::string& code) {
  // A code that is not a key of the table leaves own_lang_ as it was: after "en", a call with "fr"
  // keeps English and reports nothing.
  if (_core_translations.count(code)) own_lang_ = code;
}
std::string MotorControl::_t(std::string_view key, const TextArgs&) const {
  // The key stands in for its text and the arguments are dropped, so "home_start" comes back as
  // "home_start" without its address.
  return std::string(key);
}
std::shared_ptr<MotorControl> MotorControl::create(int usb_id, MotorControlOptions options) {
  // The controller must be owned by a shared_ptr from the start, because move_single_motor_degree
  // calls shared_from_this() to keep it alive in a queued start.
  return std::make_shared<MotorControl>(Key{}, usb_id, std::move(options));
}
// A clock given in the options wins, which lets a caller control every wait that runs on it; a
// null one falls back to steady_clock(). The channel number is not used here and no channel is
// opened.
MotorControl::MotorControl(Key, int, MotorControlOptions options)
    : clock_(options.clock ? options.clock : steady_clock()) {}
MotorControl::~MotorControl() = default;
void MotorControl::set_emergency_stop(bool active) { emergency_stop_active = active; }
void MotorControl::closeCAN() { initialized = false; }
bool MotorControl::WriteMessages(std::uint32_t, const std::vector<std::int64_t>&, bool) {
  not_yet("WriteMessages");
}
// An empty result means that no frame was waiting, so polling callers count it as an empty poll,
// not as an error.
std::optional<can::TPCANMsg> MotorControl::ReadMessages() { return std::nullopt; }
void MotorControl::speed_mode(std::uint32_t, std::int64_t, std::int64_t, std::int64_t,
                              std::int64_t) {
  not_yet("speed_mode");
}
void MotorControl::position_mode(std::uint32_t, std::int64_t, std::int64_t, std::int64_t,
                                 std::int64_t, std::int64_t, std::int64_t) {
  not_yet("position_mode");
}
std::int64_t MotorControl::read_zero_parameters(std::uint32_t, bool) {
  not_yet("read_zero_parameters");
}
void MotorControl::trigger_home(std::uint32_t, std::int64_t, std::int64_t) {
  not_yet("trigger_home");
}
void MotorControl::read_system_params(std::uint32_t) { not_yet("read_system_params"); }
void MotorControl::emergency_stop(std::int64_t) { not_yet("emergency_stop"); }
void MotorControl::sync_motion(std::uint32_t) { not_yet("sync_motion"); }
void MotorControl::gripper_on() { not_yet("gripper_on"); }
void MotorControl::gripper_off() { not_yet("gripper_off"); }
void MotorControl::servo_gripper(std::int64_t) { not_yet("servo_gripper"); }
void MotorControl::enable_motors(bool) { not_yet("enable_motors"); }
std::optional<Joints6> MotorControl::read_motor_angles(double) { return std::nullopt; }
// The empty braces give six empty optionals, one per joint, not an array of zeros.
std::array<std::optional<double>, 6> MotorControl::read_motor_angles_old() { return {}; }
std::optional<double> MotorControl::set_free_mode(int) { not_yet("set_free_mode"); }
bool MotorControl::check_home_status(std::uint32_t) { return false; }
std::optional<bool> MotorControl::sequential_home_all(const std::optional<std::vector<double>>&) {
  not_yet("sequential_home_all");
}

}  // namespace quorvel::valdris
