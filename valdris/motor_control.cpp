// Construction and release of the controller, its messages and the emergency stop.
#include "valdris/motor_control.h"

#include <stdexcept>

#include "common/console.h"
#include "common/placeholders.h"
#include "valdris/defaults.h"

namespace quorvel::valdris {

// Builds a controller around one CAN channel, lets go of that channel again, turns message keys
// into text and carries an emergency stop through to its report. The constructor hands the opened
// channel to bus_, and both closeCAN and the destructor give it back through bus_. A stop follows
// a fixed order: mark it, send the frames, ask the drivers, record the joints it missed, report,
// then drop the waiting starts. closeCAN waits on the counter that the stop holds meanwhile.
extern const MessageTable& _fault_translations;

void MotorControl::set_language(const std::string& lang_code) {
  if (MessageTable::has_language(lang_code)) own_lang_ = lang_code;
}

std::string MotorControl::_t(std::string_view key, const TextArgs& values) const {
  // Looked up anew for each message, so a change of the shared lang reaches a running controller
  // that has no language of its own.
  const std::string language = own_lang_.load().value_or(lang.load());
  std::string text(key);
  // The core table is searched first, so its text wins when both tables hold the key.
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
      const std::string missing = m_objPCANBasic->missing_interface(PcanHandle);
      if (!missing.empty())
        print("can_no_interface", {{"interface", missing}});
      else
        print("can_init_fail", {{"code", std::to_string(status)}});
      // Leaves the constructor, not just the try block: ikfast_solver stays null, and solver()
      // throws on such a controller.
      return;
    }
    bus_.opened(m_objPCANBasic, PcanHandle);
    initialized = true;
    print("can_init_ok");
  } catch (const can::PcanLibraryMissing& e) {
    print("can_library_missing", {{"library", e.library()}, {"err", e.what()}});
  } catch (const std::exception& e) {
    print("can_init_exception", {{"err", e.what()}});
  }

  try {
    ikfast_solver = options.make_ik_solver ? options.make_ik_solver() : default_ik_solver();
  } catch (...) {
    // The object is not created: give its channel back as the destructor would.
    bus_.release();
    throw;
  }
}

MotorControl::~MotorControl() {
  // Only this controller's own channel, and only while it still holds it: a
  // channel closed before may belong to a newer controller by now.
  bus_.release();
}

void MotorControl::closeCAN() {
  for (const double until = now() + STOP_CLOSE_WAIT_S; stops_going_out_.load() > 0 && now() < until;)
    sleep(0.001);
  // The exchange lets one of several simultaneous callers through to the close; a repeated call,
  // or one on a channel that never opened, ends here.
  if (!initialized.exchange(false)) return;
  bus_.close();
}

void MotorControl::set_emergency_stop(bool active) { set_emergency_stop_announced(active, {}); }

void MotorControl::set_emergency_stop_announced(bool active, const std::function<void()>& announce) {
  // Raised for a stop but not for a release, so the count still shows that a stop happened after
  // the flag has been cleared again.
  if (active) ++emergency_epoch_;
  emergency_stop_active = active;
  if (!active) {
    // A release sends no frame: it forgets the unreached joints and calls announce directly,
    // whereas a stop passes announce on to run after its first frame.
    unreached_stop_ = std::vector<int>{};
    if (announce) announce();
    print("emergency_off");
    return;
  }
  // Held in an optional so that it can end before the function does; if something throws first,
  // its destructor still lowers the count.
  std::optional<Counted> going_out(std::in_place, stops_going_out_);
  // The first stop frame goes out before any line: printing may wait for
  // whoever reads standard output.
  const std::array<bool, 6> written = send_stop_frames(0, announce);
  const std::array<std::optional<double>, 6> halted = answering_drivers(written);
  std::vector<int> unreached;
  // An empty entry means the frame was not written or the driver gave no answer. With entries 1
  // and 4 empty, the list becomes joints 2 and 5.
  for (int joint = 0; joint < 6; ++joint)
    if (!halted[joint]) unreached.push_back(joint + 1);
  unreached_stop_ = unreached;
  // Ends the count before printing, so a slow reader of standard output does not hold up closeCAN.
  going_out.reset();
  if (unreached.empty()) {
    print("emergency_on");
  } else {
    print("emergency_unreached", {{"joints", joint_list_text(unreached)}});
  }
  drop_starts_at_stop(halted);
}

std::string joint_list_text(const std::vector<int>& joints) {
  std::string text;
  for (const int joint : joints) text += (text.empty() ? "" : ", ") + std::to_string(joint);
  return text;
}

}  // namespace quorvel::valdris
