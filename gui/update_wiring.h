// The window's update hook filled with the real update actions: the update
// check after the first paint, the background download, the corner button,
// Help > check and restart after an update (update_dialog.h), on the
// updater of updater/.
//
// Threads: GUI thread; the update worker reports back through queued calls.
// Ownership: the window owns the actions it receives; they hold the window
// by reference and are destroyed with it. Errors: the actions never throw to
// the window; failures reach the log panel and the update dialog.
#pragma once

#include <functional>
#include <memory>

#include "gui/shell_hooks.h"

namespace quorvel::gui {

class MotorControlGUI;

// The factory for WindowOptions::updates.
std::function<std::unique_ptr<UpdateActions>(MotorControlGUI&)> update_actions_factory();

}  // namespace quorvel::gui
