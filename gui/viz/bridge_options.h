// What the real bridges of the 3-D tab are built on (bridge_assembly.h,
// bridge_wiring.h): the model files and services, the worker, the autosave
// file, the cloud link and the log. Every member has the program's own
// default, so a default-constructed record builds the program's bridges;
// tests point the files into a temporary folder.
//
// Threads: a plain record. Ownership: the services it points to outlive
// the bridges. Errors: none.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/config.h"
#include "gui/cloud/cloud_link.h"
#include "gui/viz/kinematics_worker.h"

class QObject;

namespace quorvel::robot_model {
class KinematicsService;
class SelfCollisionModel;
}  // namespace quorvel::robot_model

namespace quorvel::gui {
class MotorControlGUI;
}

namespace quorvel::viz {

class VizBridge;

struct RobotModelsOptions {
  std::filesystem::path asset_root;                     // empty: workspace::asset_root()
  std::optional<std::filesystem::path> gripper_config;  // empty: the data directory's
  std::optional<std::filesystem::path> ui_prefs;        // empty: the data directory's
  // Where the default position is read; empty: the data directory's files.
  std::optional<config::SettingsFiles> settings;
  // The solver of the run's waypoint conversion; null: the process-wide one.
  robot_model::KinematicsService* service = nullptr;
  // The model whose tool state the page sets (the one the worker's service
  // checks against); null: the process-wide one.
  robot_model::SelfCollisionModel* collision = nullptr;
};

struct RealBridgeOptions {
  RobotModelsOptions models;
  KinematicsWorkerOptions worker;
  // The autosave file; empty: the data directory's.
  std::optional<std::filesystem::path> autosave;
  bool recent_scenes = true;  // opened and saved scenes go into the recent list
  cloud_ui::CloudBridgeOptions cloud;
  // Builds the cloud link; empty: make_cloud_link.
  std::function<std::unique_ptr<cloud_ui::CloudLink>(VizBridge&, gui::MotorControlGUI&, QObject* parent)>
      make_cloud;
  // The bridge's log lines (prefixed); empty: standard output, which is the
  // window's log panel.
  std::function<void(const std::string&)> log;
  std::optional<int> autosave_interval_ms;  // empty: the bridge's 10 s
};

}  // namespace quorvel::viz
