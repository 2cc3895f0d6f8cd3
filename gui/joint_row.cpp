/*
 * Builds one row of a slider panel and ties the slider to its value label.
 */
#include "gui/joint_row.h"

#include <cmath>

#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>

#include "foundation/config.h"

namespace quorvel::gui {

JointRow add_joint_row(QBoxLayout& into, QWidget* parent, int joint, double angle, const QString& shown,
                       int value_width) {
  JointRow r;
  auto* row = new QHBoxLayout;
  r.title = new QLabel(parent);
  r.slider = new QSlider(Qt::Horizontal, parent);
  r.slider->setRange(static_cast<int>(config::JOINT_RANGES[joint].low),
                     static_cast<int>(config::JOINT_RANGES[joint].high));
  // The range must be set first: a new QSlider spans 0 to 99, so 180 would be cut to 99.
  r.slider->setValue(static_cast<int>(std::lround(angle)));
  r.value = new QLabel(shown, parent);
  r.value->setMinimumWidth(value_width);
  QLabel* value = r.value;
  // Connected after setValue, so the initial rounding does not overwrite the shown text.
  QObject::connect(r.slider, &QSlider::valueChanged, value, [value](int v) { value->setNum(v); });
  row->addWidget(r.title);
  row->addWidget(r.slider, 1);
  row->addWidget(r.value);
  into.addLayout(row);
  return r;
}

}  // namespace quorvel::gui
