// The control panel, tab 0 of the main window: the connection form with the
// server buttons, the log panel with its CAN hint row, the live status of the
// arm, the six joint sliders with Restore and Apply, the vacuum toggle and
// the servo-gripper slider.
//
// The panel only builds and lays out its widgets and wires them to the
// window's slots; the texts are set by the window's retranslate_ui and the
// behaviour lives in the window. The window copies ControlPanelWidgets (the
// same widget objects) onto itself. GUI thread only; the widgets are owned by
// the panel's Qt object tree.
#pragma once

#include <array>
#include <string_view>

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "foundation/config.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QHBoxLayout;
class QLineEdit;
class QMouseEvent;
class QPlainTextEdit;
class QSlider;

namespace quorvel::gui {

class MotorControlGUI;

// A round "?" whose tooltip shows at once when the mouse enters it.
class HintBadge : public QLabel {
  Q_OBJECT

 public:
  explicit HintBadge(QWidget* parent = nullptr);

 protected:
  void enterEvent(QEvent* event) override;
};

// The emergency button. A plain button paints its pressed and released looks
// at once, inside the mouse events and so before its click; this one leaves
// them to the next paint, so the click reaches the stop without waiting for
// the window to be drawn.
class EmergencyButton : public QPushButton {
 public:
  using QPushButton::QPushButton;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};

// The widgets the window takes over, in the order of EXPORTED_ATTRS.
struct ControlPanelWidgets {
  QGroupBox* param_group = nullptr;
  QLabel* lbl_usb = nullptr;
  QComboBox* usb_id = nullptr;
  QLabel* lbl_ip = nullptr;
  QComboBox* ip_entry = nullptr;
  QLabel* lbl_port = nullptr;
  QLineEdit* port_entry = nullptr;
  QCheckBox* resume_chk = nullptr;
  HintBadge* resume_hint = nullptr;
  QCheckBox* log_chk = nullptr;
  QPushButton* start_btn = nullptr;
  QPushButton* stop_btn = nullptr;
  QPushButton* emg_btn = nullptr;
  QGroupBox* log_group = nullptr;
  QPlainTextEdit* log_area = nullptr;
  QLabel* log_help = nullptr;
  QWidget* log_help_row = nullptr;
  QGroupBox* status_group = nullptr;
  QCheckBox* refresh_chk = nullptr;
  QLabel* lbl_current_pos = nullptr;
  std::array<QLabel*, 3> pos_labels{};
  QLabel* lbl_euler_header = nullptr;
  std::array<QLabel*, 3> euler_labels{};
  QLabel* lbl_joint_header = nullptr;
  std::array<QLabel*, 6> joint_labels{};
  QGroupBox* joint_group = nullptr;
  std::array<QLabel*, 6> joint_titles{};
  std::array<QSlider*, 6> joint_sliders{};
  std::array<QLabel*, 6> joint_val_lbls{};
  config::JointAngles default_angles{};
  QPushButton* restore_btn = nullptr;
  QPushButton* apply_btn = nullptr;
  QPushButton* gripper_btn = nullptr;
  QLabel* servo_title = nullptr;
  QSlider* servo_slider = nullptr;
  QLabel* servo_label = nullptr;
};

class BasicControlTab : public QWidget, public ControlPanelWidgets {
  Q_OBJECT

 public:
  static constexpr std::array<std::string_view, 36> EXPORTED_ATTRS = {
      "param_group", "lbl_usb",          "usb_id",        "lbl_ip",           "ip_entry",
      "lbl_port",    "port_entry",       "resume_chk",    "resume_hint",      "log_chk",
      "start_btn",   "stop_btn",         "emg_btn",       "log_group",        "log_area",
      "log_help",    "log_help_row",     "status_group",  "refresh_chk",      "lbl_current_pos",
      "pos_labels",  "lbl_euler_header", "euler_labels",  "lbl_joint_header", "joint_labels",
      "joint_group", "joint_titles",     "joint_sliders", "joint_val_lbls",   "default_angles",
      "restore_btn", "apply_btn",        "gripper_btn",   "servo_title",      "servo_slider",
      "servo_label"};

  // Builds the four groups and wires them to mw's slots; default_angles comes
  // from `settings`.
  BasicControlTab(MotorControlGUI& mw, const config::SettingsFiles& settings);

  MotorControlGUI& mw;

 private:
  QGroupBox* build_connection();
  QGroupBox* build_log();
  QGroupBox* build_status();
  QGroupBox* build_joints(const config::SettingsFiles& settings);
};

}  // namespace quorvel::gui
