// The start-path check: the heavy parts of the program (the web engine's
// widgets, the controller module, the control server, the 3-D tab and the
// array maths they use) must not be mapped into the process before the
// window's first paint. With the start-up trace on, the program checks what
// is mapped once its own set-up is done and refuses to go on when any of
// them is there already.
//
// Threads: any. Errors: check_start_path throws std::runtime_error naming the
// parts loaded too early.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::gui::start_path {

// A heavy part and the shared-library file names that carry it.
struct HeavyPart {
  std::string_view name;
  std::array<std::string_view, 3> file_marks;  // empty entries unused
};

// Eigen is header-only: it counts as loaded with the libraries whose code
// runs it (the kinematics, the IK binding, the robot model) and with
// whichever part uses it (valdris, the server, the 3-D tab).
inline constexpr std::string_view ARRAY_MATHS = "Eigen";
inline constexpr std::array<std::string_view, 3> ARRAY_MATHS_FILES = {
    "libquorvel_kinematics", "libquorvel_ik_solver", "libquorvel_robot_model"};
inline constexpr std::array<HeavyPart, 4> HEAVY_PARTS = {{
    {"QtWebEngineWidgets", {"libQt5WebEngineWidgets", "", ""}},
    // The controller, and its planning library beneath it.
    {"valdris", {"libvaldris", "libquorvel_valdris", ""}},
    // The control server lives in the valdris plug-in; libquorvel_server is
    // only its interfaces and the plug-in's loader, linked into the program.
    {"server", {"libvaldris", "", ""}},
    {"gui.viz", {"libquorvel_viz_tab", "", ""}},
}};

// The file paths of every object mapped into the process.
std::vector<std::string> mapped_modules();

// The heavy parts among the given module paths, Eigen first when any part
// that uses it is there.
std::vector<std::string> loaded_heavy_parts(const std::vector<std::string>& modules);

// Traces "gui.main_window imports done" and the check's line; throws when a
// part is loaded. Does nothing while the start-up trace is off.
void check_start_path();

}  // namespace quorvel::gui::start_path
