// One joint's row of a slider panel: its title, a slider over the joint's
// range, and a value label that follows the slider as a whole number.
// GUI thread only; the widgets belong to `parent`.
#pragma once

#include <QString>

class QBoxLayout;
class QLabel;
class QSlider;
class QWidget;

namespace quorvel::gui {

struct JointRow {
  QLabel* title = nullptr;
  QSlider* slider = nullptr;
  QLabel* value = nullptr;
};

// Adds the row of joint index `joint` (0 to 5) to `into`: the slider at the
// nearest whole degree of `angle` within the range, the value label showing
// `shown` until the slider moves.
JointRow add_joint_row(QBoxLayout& into, QWidget* parent, int joint, double angle, const QString& shown,
                       int value_width);

}  // namespace quorvel::gui
