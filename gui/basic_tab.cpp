/*
 * Builds the control panel as two columns of group boxes, connection and log on the left, status
 * and joints on the right. The constructor calls one build function per group; each creates its
 * widgets, stores those needed later in the inherited ControlPanelWidgets members and connects
 * user actions to the window. Control then passes straight from a Qt signal to a slot of mw, and
 * the panel itself reacts only by updating the servo's degree label. Start values are set before
 * the signals are connected, so building the panel triggers no window slot through them.
 */
#include "gui/basic_tab.h"

#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QToolTip>
#include <QVBoxLayout>

#include "gui/joint_row.h"
#include "gui/main_window.h"

namespace quorvel::gui {

HintBadge::HintBadge(QWidget* parent) : QLabel(QStringLiteral("?"), parent) {
  setFixedSize(16, 16);
  setAlignment(Qt::AlignCenter);
  setCursor(Qt::WhatsThisCursor);
  // Scoped to the badge: a bare sheet would also style the tooltip, which Qt
  // draws as a label styled like the widget that shows it.
  setObjectName(QStringLiteral("hint_badge"));
  setStyleSheet(QStringLiteral(
      "QLabel#hint_badge { color: gray; border: 1px solid gray; border-radius: 8px; font-size: 10px; }"));
}

// Qt's own tooltip waits for the mouse to rest, so the text is shown here directly, below the
// badge's lower left corner. An empty tooltip is skipped, as before the window has set the texts.
void HintBadge::enterEvent(QEvent* event) {
  if (!toolTip().isEmpty()) QToolTip::showText(mapToGlobal(rect().bottomLeft()), toolTip(), this);
  QLabel::enterEvent(event);
}

namespace {

// Runs one of the button's own mouse handlers with its immediate repaints
// turned into one later update.
template <class Handler>
void painted_later(QWidget& w, Handler&& handler) {
  // While updates are off, repaint() on the widget does nothing, so the handler's calls to it cost
  // no drawing time. The handler runs to its end before updates come back on, which is why callers
  // may capture their event by reference.
  w.setUpdatesEnabled(false);
  handler();
  w.setUpdatesEnabled(true);  // schedules the update
}

}  // namespace

void EmergencyButton::mousePressEvent(QMouseEvent* event) {
  painted_later(*this, [&] { QPushButton::mousePressEvent(event); });
}

// QPushButton emits clicked from inside this handler, so the connected slot runs while the
// button's updates are still off. The slot must not delete the button, which is used again
// afterwards.
void EmergencyButton::mouseReleaseEvent(QMouseEvent* event) {
  painted_later(*this, [&] { QPushButton::mouseReleaseEvent(event); });
}

// mw is set in the initializer list because the build functions called below already connect to
// it.
BasicControlTab::BasicControlTab(MotorControlGUI& mw_, const config::SettingsFiles& settings)
    : QWidget(&mw_), mw(mw_) {
  auto* layout = new QHBoxLayout(this);
  auto* left = new QVBoxLayout;
  auto* right = new QVBoxLayout;
  left->addWidget(build_connection());
  left->addWidget(build_log(), 1);
  right->addWidget(build_status(), 1);
  right->addWidget(build_joints(settings), 1);
  // Spare width is shared 3 to 1: of 1200 pixels about 900 go to the left column, as far as the
  // widgets' minimum sizes allow.
  layout->addLayout(left, 3);
  layout->addLayout(right, 1);
}

QGroupBox* BasicControlTab::build_connection() {
  param_group = new QGroupBox(this);
  auto* form = new QFormLayout(param_group);
  lbl_usb = new QLabel(param_group);
  usb_id = new QComboBox(param_group);
  // The item texts run from 1 to 6 but the indexes from 0 to 5, so the text "1" is at index 0.
  for (int i = 1; i <= 6; ++i) usb_id->addItem(QString::number(i));
  form->addRow(lbl_usb, usb_id);
  lbl_ip = new QLabel(param_group);
  ip_entry = new QComboBox(param_group);
  form->addRow(lbl_ip, ip_entry);
  lbl_port = new QLabel(param_group);
  port_entry = new QLineEdit(QStringLiteral("12345"), param_group);
  form->addRow(lbl_port, port_entry);

  auto* resume_row = new QHBoxLayout;
  resume_row->setContentsMargins(0, 0, 0, 0);
  resume_chk = new QCheckBox(param_group);
  resume_hint = new HintBadge(param_group);
  resume_row->addWidget(resume_chk);
  resume_row->addWidget(resume_hint);
  // The stretch takes the spare width, which keeps the hint badge right beside its check box.
  resume_row->addStretch();
  form->addRow(resume_row);

  log_chk = new QCheckBox(param_group);
  // Checked before the connection is made; the other way round, toggle_logging would run while the
  // window is still being constructed.
  log_chk->setChecked(true);
  connect(log_chk, &QCheckBox::stateChanged, &mw, &MotorControlGUI::toggle_logging);
  form->addRow(log_chk);

  auto* buttons = new QHBoxLayout;
  start_btn = new QPushButton(param_group);
  stop_btn = new QPushButton(param_group);
  // Stop and emergency start disabled, and nothing in this panel enables them; that is left to the
  // window.
  stop_btn->setEnabled(false);
  emg_btn = new EmergencyButton(param_group);
  emg_btn->setEnabled(false);
  connect(start_btn, &QPushButton::clicked, &mw, &MotorControlGUI::start_server);
  connect(stop_btn, &QPushButton::clicked, &mw, &MotorControlGUI::stop_server);
  connect(emg_btn, &QPushButton::clicked, &mw, &MotorControlGUI::toggle_emergency);
  buttons->addWidget(start_btn);
  buttons->addWidget(stop_btn);
  buttons->addWidget(emg_btn);
  form->addRow(buttons);
  return param_group;
}

QGroupBox* BasicControlTab::build_log() {
  log_group = new QGroupBox(this);
  auto* v = new QVBoxLayout(log_group);
  // The hint text and its close button share one container widget, so a single hide() or show()
  // acts on both.
  log_help_row = new QWidget(log_group);
  auto* row = new QHBoxLayout(log_help_row);
  row->setContentsMargins(0, 0, 0, 2);
  log_help = new QLabel(log_help_row);
  log_help->setWordWrap(true);
  log_help->setTextFormat(Qt::RichText);
  // Links go to the system browser through the window's prompter.
  log_help->setOpenExternalLinks(false);
  // A label emits linkActivated only while it does not open external links itself, so this
  // connection depends on the setting above.
  connect(log_help, &QLabel::linkActivated, &mw, &MotorControlGUI::open_link);
  auto* close = new QPushButton(QStringLiteral("×"), log_help_row);
  close->setFlat(true);
  close->setFixedWidth(24);
  connect(close, &QPushButton::clicked, &mw, &MotorControlGUI::dismiss_can_help);
  row->addWidget(log_help, 1);
  row->addWidget(close);
  log_help_row->hide();
  v->addWidget(log_help_row);
  log_area = new QPlainTextEdit(log_group);
  log_area->setReadOnly(true);
  // Beyond this limit the oldest lines are dropped from the top, so a long session cannot grow the
  // log without bound.
  log_area->setMaximumBlockCount(LOG_MAX_LINES);
  v->addWidget(log_area);
  return log_group;
}

QGroupBox* BasicControlTab::build_status() {
  status_group = new QGroupBox(this);
  auto* grid = new QGridLayout(status_group);
  refresh_chk = new QCheckBox(status_group);
  refresh_chk->setChecked(true);
  connect(refresh_chk, &QCheckBox::stateChanged, &mw, &MotorControlGUI::toggle_status_refresh);
  // Four columns form two pairs of name and value. Row 0 holds this check box, row 1 the headers,
  // rows 2 to 4 position and rotation, row 5 the joint header and rows 6 to 8 the joints.
  grid->addWidget(refresh_chk, 0, 0, 1, 4);
  lbl_current_pos = new QLabel(status_group);
  lbl_euler_header = new QLabel(status_group);
  grid->addWidget(lbl_current_pos, 1, 0, 1, 2);
  grid->addWidget(lbl_euler_header, 1, 2, 1, 2);
  const char* axes[] = {"X", "Y", "Z"};
  const char* rot[] = {"Rx", "Ry", "Rz"};
  for (int i = 0; i < 3; ++i) {
    grid->addWidget(new QLabel(QStringLiteral("%1 :").arg(axes[i]), status_group), 2 + i, 0);
    pos_labels[i] = new QLabel(QStringLiteral("0.00"), status_group);
    grid->addWidget(pos_labels[i], 2 + i, 1);
    grid->addWidget(new QLabel(QStringLiteral("%1 :").arg(rot[i]), status_group), 2 + i, 2);
    euler_labels[i] = new QLabel(QStringLiteral("0.00°"), status_group);
    grid->addWidget(euler_labels[i], 2 + i, 3);
  }
  lbl_joint_header = new QLabel(status_group);
  grid->addWidget(lbl_joint_header, 5, 0, 1, 4);
  for (int i = 0; i < 6; ++i) {
    // Two joints share a row: i = 3 (J4) gives r = 7 and c = 2, with its value in column 3.
    const int r = 6 + i / 2, c = 2 * (i % 2);
    grid->addWidget(new QLabel(QStringLiteral("J%1 :").arg(i + 1), status_group), r, c);
    joint_labels[i] = new QLabel(QStringLiteral("0.00°"), status_group);
    grid->addWidget(joint_labels[i], r, c + 1);
  }
  return status_group;
}

QGroupBox* BasicControlTab::build_joints(const config::SettingsFiles& settings) {
  joint_group = new QGroupBox(this);
  auto* v = new QVBoxLayout(joint_group);
  // Loaded before the rows are made, since each row takes its start value from here.
  default_angles = config::load_default_position(settings);
  for (int i = 0; i < 6; ++i) {
    // The row gets the angle as loaded, but its text is rounded to whole degrees with halves away
    // from zero: 12.5 shows as 13 and -12.5 as -13.
    const JointRow r = add_joint_row(*v, joint_group, i, default_angles[i],
                                     QString::number(std::lround(default_angles[i])), 30);
    joint_titles[i] = r.title;
    joint_sliders[i] = r.slider;
    joint_val_lbls[i] = r.value;
  }
  auto* buttons = new QHBoxLayout;
  restore_btn = new QPushButton(joint_group);
  apply_btn = new QPushButton(joint_group);
  connect(restore_btn, &QPushButton::clicked, &mw, &MotorControlGUI::restore_defaults);
  connect(apply_btn, &QPushButton::clicked, &mw, &MotorControlGUI::apply_joint_angles);
  buttons->addWidget(restore_btn);
  buttons->addWidget(apply_btn);
  v->addLayout(buttons);
  gripper_btn = new QPushButton(joint_group);
  // A checkable button flips its state before clicked is emitted, so toggle_gripper already finds
  // the new state.
  gripper_btn->setCheckable(true);
  connect(gripper_btn, &QPushButton::clicked, &mw, &MotorControlGUI::toggle_gripper);
  v->addWidget(gripper_btn);
  auto* servo = new QHBoxLayout;
  servo_title = new QLabel(joint_group);
  servo_slider = new QSlider(Qt::Horizontal, joint_group);
  servo_slider->setRange(0, 110);
  servo_slider->setValue(0);
  servo_label = new QLabel(QStringLiteral("0°"), joint_group);
  QLabel* label = servo_label;
  // valueChanged also fires when code moves the slider, so a setValue with a new value reaches
  // on_servo_value_changed just as a drag does. With mw as context, the connection ends when
  // either the window or the slider is destroyed.
  connect(servo_slider, &QSlider::valueChanged, &mw, [this, label](int x) {
    label->setText(QStringLiteral("%1°").arg(x));
    mw.on_servo_value_changed(x);
  });
  // Sent when a dragged handle is let go. Changes by keyboard or wheel arrive through valueChanged
  // alone.
  connect(servo_slider, &QSlider::sliderReleased, &mw, &MotorControlGUI::on_servo_released);
  servo->addWidget(servo_title);
  servo->addWidget(servo_slider, 1);
  servo->addWidget(servo_label);
  v->addLayout(servo);
  return joint_group;
}

}  // namespace quorvel::gui
