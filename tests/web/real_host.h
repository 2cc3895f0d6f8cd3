// The 3-D tab of a test or benchmark window on the program's real host
// objects: the tab the window builds is the real VizTab, serving a given web
// folder (the tests' build of the page, with its hook), with the page bridge
// of real_bridges on that window,
// the kinematics worker on a kinematics service of its own (the model files
// of the web folder, the IK library), no cloud link, and the scene, autosave,
// gripper and preference files in a given folder.
//
// Threads: GUI thread. Ownership: the models must outlive the window; the
// window options keep the provider. Errors: building the bridges throws out
// of the window's tab build, which the window reports as a failed tab.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gui/main_window.h"
#include "gui/viz/bridge_wiring.h"
#include "gui/viz/viz_provider.h"
#include "robot_model/kinematics_service.h"
#include "robot_model/self_collision.h"

namespace quorvel::web_test {

// The kinematics the tab's worker and the run's waypoint conversion use.
struct RealKinematics {
  explicit RealKinematics(std::filesystem::path web) : web_(std::move(web)) {}
  std::filesystem::path web_;
  robot_model::SelfCollisionModel model{
      robot_model::SelfCollisionOptions{[this] { return web_; }, [](std::string_view) {}}};
  robot_model::KinematicsService service{robot_model::KinematicsServiceOptions{{}, {}, &model}};
};

class RealTabProvider final : public gui::VizProvider {
 public:
  RealTabProvider(std::shared_ptr<viz::VizParts> parts, RealKinematics& kinematics,
                  std::filesystem::path files)
      : parts_(std::move(parts)), kinematics_(kinematics), files_(std::move(files)) {}
  void preload() override {}
  std::unique_ptr<gui::VizTabHandle> build(gui::MotorControlGUI& mw) override {
    build_started = std::chrono::system_clock::now();
    viz::RealBridgeOptions o;
    o.models.asset_root = kinematics_.web_;
    o.models.gripper_config = files_ / "gripper_config.json";
    o.models.ui_prefs = files_ / "viz_ui_prefs.json";
    o.models.settings = mw.settings();
    o.models.service = &kinematics_.service;
    o.models.collision = &kinematics_.model;
    o.worker.context = {&kinematics_.service, {}, {}};
    o.autosave = files_ / "viz_autosave.qvscene";
    o.recent_scenes = false;
    o.autosave_interval_ms = 3600 * 1000;
    o.log = [this](const std::string& line) { log.push_back(line); };
    o.make_cloud = [](viz::VizBridge&, gui::MotorControlGUI&,
                      QObject*) -> std::unique_ptr<cloud_ui::CloudLink> {
      throw std::runtime_error("no cloud here");
    };
    parts_->bridges = viz::real_bridges(mw, std::move(o));
    return viz::VizHostProvider(parts_).build(mw);
  }

  std::chrono::system_clock::time_point build_started;  // wall clock, comparable with the page's
  std::vector<std::string> log;                         // the bridge's log lines

 private:
  std::shared_ptr<viz::VizParts> parts_;
  RealKinematics& kinematics_;
  std::filesystem::path files_;
};

// Puts the real tab and the graphics actions into the window's options;
// the returned parts name the tab once the window built it.
inline std::shared_ptr<viz::VizParts> add_real_tab(gui::WindowOptions& options, RealKinematics& kinematics,
                                                   const std::filesystem::path& files,
                                                   std::shared_ptr<RealTabProvider>* provider = nullptr) {
  std::shared_ptr<viz::VizParts> parts = viz::add_viz_parts(options);
  parts->root = kinematics.web_;
  auto p = std::make_shared<RealTabProvider>(parts, kinematics, files);
  options.viz = p;
  if (provider) *provider = p;
  return parts;
}

}  // namespace quorvel::web_test
