// Construction and release of the controller, its messages and the emergency stop.
#include "valdris/motor_control.h"

#include <stdexcept>

#include "common/console.h"
#include "common/placeholders.h"
#include "valdris/defaults.h"

namespace quorvel::valdris {

extern const MessageTable& _fault_translations;

void MotorControl::set_language(const std::string& lang_code) {
  if (MessageTable::has_language(lang_code)) own_lang_ = lang_code;
}

std::string MotorControl::_t(std::string_view key, const TextArgs& values) const {
  const std::string language = own_lang_.load().value_or(lang.load());
  std::string text(key);
  for (const MessageTable* table : {&_core_translations, &_fault_translations}) {
    if (const std::optional<std::string_view> found = table->find(language, key)) {
      text = *found;
      break;
    }
  }
  nlohmann::ordered_json named = nlohmann::ordered_json::object();
  for (const auto& [name, value] : values) named[name] = value;
  return fill_placeholders(text, named);
}

void MotorControl::print(std::string_view key, const TextArgs& values) const { print_line(_t(key, values)); }

std::shared_ptr<MotorControl> MotorControl::create(int usb_id, MotorControlOptions options) {
  return std::make_shared<MotorControl>(Key{}, usb_id, std::move(options));
}

MotorControl::MotorControl(Key, int usb_id, MotorControlOptions options)
    : clock_(options.clock ? std::move(options.clock) : std::make_shared<can::ScaledClock>(1.0)) {
  if (usb_id > 6)
    throw std::invalid_argument("usb_id " + std::to_string(usb_id) + " is above 6 (channels 1 to 6)");
  PcanHandle = can::usb_channel_handle(usb_id < 1 ? 1 : usb_id);

  try {
    m_objPCANBasic = options.pcan ? std::move(options.pcan) : default_pcan_backend();
    const can::TPCANStatus status = m_objPCANBasic->Initialize(PcanHandle, can::PCAN_BAUD_500K);
    if (status != can::PCAN_ERROR_OK) {
      print("can_init_fail", {{"code", std::to_string(status)}});
      return;
    }
    channel_open_ = true;
    initialized = true;
    print("can_init_ok");
  } catch (const std::exception& e) {
    print("can_init_exception", {{"err", e.what()}});
  }

  try {
    ikfast_solver = options.make_ik_solver ? options.make_ik_solver() : default_ik_solver();
  } catch (...) {
    // The object is not created: give its channel back as the destructor would.
    if (channel_open_.exchange(false)) m_objPCANBasic->Uninitialize(PcanHandle);
    throw;
  }
}

MotorControl::~MotorControl() {
  // Only this controller's own channel, and only while it still holds it: a
  // channel closed before may belong to a newer controller by now.
  if (m_objPCANBasic && channel_open_.exchange(false)) m_objPCANBasic->Uninitialize(PcanHandle);
}

void MotorControl::closeCAN() {
  if (!initialized.exchange(false)) return;
  if (channel_open_.load()) {
    std::lock_guard lock(write_mutex_);  // a command between its two frames finishes first
    released_ = true;
    channel_open_ = false;
    m_objPCANBasic->Uninitialize(PcanHandle);
  }
}

void MotorControl::set_emergency_stop(bool active) { set_emergency_stop_announced(active, {}); }

void MotorControl::set_emergency_stop_announced(bool active, const std::function<void()>& announce) {
  if (active) ++emergency_epoch_;
  emergency_stop_active = active;
  const auto lines = [&] {
    if (announce) announce();
    print(active ? "emergency_on" : "emergency_off");
  };
  if (!active) return lines();
  // The first stop frame goes out before any line: printing may wait for
  // whoever reads standard output.
  send_stop_frames(0, lines);
}

}  // namespace quorvel::valdris
