/*
 * Builds six sliders from stored angles, reads them back on Save and hands them to the subclass's
 * store, which decides the settings file. The shared constructor makes the widgets and fills in
 * their texts, while each subclass supplies its loaded angles, its text keys and its writer. A
 * save runs store, then the log line, then accept; a failed store stops before the last two.
 */
#include "gui/dialogs.h"

#include <cmath>
#include <exception>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include "common/console.h"
#include "common/placeholders.h"
#include "common/py_format.h"
#include "foundation/translations.h"
#include "gui/joint_row.h"
#include "gui/prompter.h"

namespace quorvel::gui {

// Each angle passes through whole_as_integer, so a stored 90.0 is listed as 90.
nlohmann::ordered_json settings_angles(const config::JointAngles& angles) {
  auto out = nlohmann::ordered_json::array();
  for (double v : angles) out.push_back(whole_as_integer(v));
  return out;
}

std::string settings_angle_text(double angle) { return format_value(whole_as_integer(angle)); }

JointAnglesDialog::JointAnglesDialog(QWidget* parent, std::string lang, Prompter& prompter,
                                     const config::JointAngles& current, bool with_restore,
                                     const Texts& texts)
    : QDialog(parent), lang_(std::move(lang)), prompter_(prompter), texts_(texts) {
  setModal(true);
  setMinimumWidth(450);
  auto* layout = new QVBoxLayout(this);
  description = new QLabel(this);
  description->setWordWrap(true);
  layout->addWidget(description);
  // The slider takes the rounded angle and the label the stored one: 83.4 gives a slider at 83
  // under a label reading 83.4.
  for (int i = 0; i < 6; ++i) {
    // The label shows the stored value until the slider moves.
    const JointRow r = add_joint_row(*layout, this, i, current[i],
                                     QString::fromStdString(settings_angle_text(current[i])), 40);
    joint_labels[i] = r.title;
    sliders[i] = r.slider;
    value_labels[i] = r.value;
  }
  auto* buttons = new QHBoxLayout;
  if (with_restore) {
    restore_btn = new QPushButton(this);
    buttons->addWidget(restore_btn);
  }
  save_btn = new QPushButton(this);
  cancel_btn = new QPushButton(this);
  buttons->addWidget(save_btn);
  buttons->addWidget(cancel_btn);
  layout->addLayout(buttons);
  save_btn->setDefault(true);
  connect(save_btn, &QPushButton::clicked, this, &JointAnglesDialog::save);
  connect(cancel_btn, &QPushButton::clicked, this, &QDialog::reject);

  setWindowTitle(QString::fromStdString(text(texts_.title)));
  description->setText(QString::fromStdString(text(texts_.desc)));
  for (int i = 0; i < 6; ++i)
    joint_labels[i]->setText(
        QString::fromStdString(fill_placeholders(text(texts_.joint), nlohmann::ordered_json{i + 1})));
  save_btn->setText(QString::fromStdString(text("btn_homing_save")));
  cancel_btn->setText(QString::fromStdString(text("btn_homing_cancel")));
  if (restore_btn) restore_btn->setText(QString::fromStdString(text("btn_defpos_restore")));
}

std::string JointAnglesDialog::text(const char* key) const {
  return std::string(translations::text(lang_, key));
}

config::JointAngles JointAnglesDialog::angles() const {
  config::JointAngles a{};
  // Sliders hold whole degrees inside the joint's range, so saving an untouched dialog writes 83
  // where 83.4 was stored.
  for (int i = 0; i < 6; ++i) a[i] = sliders[i]->value();
  return a;
}

void JointAnglesDialog::save() {
  const config::JointAngles a = angles();
  try {
    // Nothing is logged or closed until the write has succeeded; the return below keeps the slider
    // positions for another try.
    store(a);
  } catch (const std::exception& e) {
    prompter_.inform(this, Question::Icon::critical, QString::fromStdString(text("err_warning_title")),
                     QString::fromStdString(e.what()));
    return;
  }
  // The angles are already written here, so an error while composing the log line is printed and
  // the dialog still closes as accepted.
  try {
    const auto saved = translations::find(lang_, texts_.saved);
    print_line(saved ? fill_placeholders(*saved, nlohmann::ordered_json{{"angles", settings_angles(a)}})
                     : std::string());
  } catch (const std::exception& e) {
    print_line(e.what());
  }
  accept();
}

// The angles are loaded through the files argument because the base class is constructed before
// the files_ member exists.
HomingSettingsDialog::HomingSettingsDialog(QWidget* parent, Prompter& prompter,
                                           const config::SettingsFiles& files, std::string lang)
    : JointAnglesDialog(
          parent, std::move(lang), prompter, config::load_homing_config(files), false,
          {"dlg_homing_title", "dlg_homing_desc", "dlg_homing_joint", "log_homing_config_saved"}),
      files_(files) {}

void HomingSettingsDialog::store(const config::JointAngles& a) { config::save_homing_config(a, files_); }

DefaultPositionSettingsDialog::DefaultPositionSettingsDialog(QWidget* parent, Prompter& prompter,
                                                             const config::SettingsFiles& files,
                                                             std::string lang)
    : JointAnglesDialog(
          parent, std::move(lang), prompter, config::load_default_position(files), true,
          {"dlg_defpos_title", "dlg_defpos_desc", "dlg_defpos_joint", "log_defpos_config_saved"}),
      files_(files) {
  // restore_btn is not null here, since the base was given with_restore as true.
  connect(restore_btn, &QPushButton::clicked, this, &DefaultPositionSettingsDialog::restore_original);
}

void DefaultPositionSettingsDialog::restore_original() {
  // Moving a slider fires valueChanged, which updates its value label; the cast cuts each default
  // to whole degrees.
  for (int i = 0; i < 6; ++i) sliders[i]->setValue(static_cast<int>(config::DEFAULT_POSITION[i]));
}

void DefaultPositionSettingsDialog::store(const config::JointAngles& a) {
  config::save_default_position(a, files_);
}

}  // namespace quorvel::gui
