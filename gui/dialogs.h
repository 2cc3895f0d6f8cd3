// The two robot settings dialogs of the Tools menu: the post-homing angles
// (homing_config.json) and the default position (default_position_config.json).
// Both take effect at the next server start; the window moves the control
// panel's sliders to a newly saved default position at once.
//
// Each dialog keeps the language it was opened with. GUI thread only.
// Errors: a failed write is shown in a critical box and the dialog stays
// open; nothing is thrown out of it.
#pragma once

#include <array>
#include <string>

#include <QDialog>

#include "common/json.h"

#include "foundation/config.h"

class QLabel;
class QSlider;

namespace quorvel::gui {

class Prompter;

// Settings angles in their printed form: whole degrees without a point, as
// the dialogs store them ("[180, 90, 83, 30, 110, 30]").
nlohmann::ordered_json settings_angles(const config::JointAngles& angles);
std::string settings_angle_text(double angle);

// Six joint sliders over the joints' ranges with their value labels, a
// description and a row of buttons.
class JointAnglesDialog : public QDialog {
  Q_OBJECT

 public:
  std::array<QSlider*, 6> sliders{};
  std::array<QLabel*, 6> value_labels{};
  std::array<QLabel*, 6> joint_labels{};
  QLabel* description = nullptr;
  QPushButton* save_btn = nullptr;
  QPushButton* cancel_btn = nullptr;
  QPushButton* restore_btn = nullptr;  // default position only

  // The six slider values, whole degrees.
  config::JointAngles angles() const;
  const std::string& lang() const { return lang_; }

 protected:
  struct Texts {
    const char* title;
    const char* desc;
    const char* joint;
    const char* saved;
  };
  JointAnglesDialog(QWidget* parent, std::string lang, Prompter& prompter, const config::JointAngles& current,
                    bool with_restore, const Texts& texts);
  std::string text(const char* key) const;
  // Writes the angles; throws on a failed write.
  virtual void store(const config::JointAngles& angles) = 0;

 private:
  void save();

  std::string lang_;
  Prompter& prompter_;
  Texts texts_;
};

class HomingSettingsDialog final : public JointAnglesDialog {
  Q_OBJECT

 public:
  HomingSettingsDialog(QWidget* parent, Prompter& prompter, const config::SettingsFiles& files,
                       std::string lang = "zh");

 private:
  void store(const config::JointAngles& angles) override;
  config::SettingsFiles files_;
};

class DefaultPositionSettingsDialog final : public JointAnglesDialog {
  Q_OBJECT

 public:
  DefaultPositionSettingsDialog(QWidget* parent, Prompter& prompter, const config::SettingsFiles& files,
                                std::string lang = "zh");
  // Sets the sliders to the factory default; nothing is saved.
  void restore_original();

 private:
  void store(const config::JointAngles& angles) override;
  config::SettingsFiles files_;
};

}  // namespace quorvel::gui
