/*
 * Stands in for an absent 3-D tab: the null object warns once and carries on, while the provider's
 * build throws.
 */
#include "gui/shell_hooks.h"

#include <cstdio>
#include <stdexcept>

#include "foundation/translations.h"

namespace quorvel::gui {

std::string NullViz::warning_line(std::string_view name) {
  return std::string(translations::VIZ_LOG) + "3D 页尚未构建完成，忽略一次 viz_tab." + std::string(name) +
         "（后续同类不再提示）\n";
}

void NullViz::warn(std::string_view name) {
  // exchange sets the flag and returns its old value in one step, so only the first caller writes.
  if (warned_.exchange(true)) return;
  const std::string line = warning_line(name);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

NullViz& null_viz() {
  // Never deleted, so destructors running at exit can still call it.
  static NullViz* instance = new NullViz;  // used until the process ends
  return *instance;
}

std::unique_ptr<VizTabHandle> NoVizProvider::build(MotorControlGUI&) {
  throw std::runtime_error("this build of the program has no 3-D workspace");
}

}  // namespace quorvel::gui
