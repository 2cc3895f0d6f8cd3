// Stand-ins for the page's two host objects on the web channel. The bridge
// has exactly the page bridge's signals and slots (the web channel publishes
// every public slot and signal, so nothing else is public); each slot call
// is recorded with its request, and the test answers by emitting signals.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <string>
#include <vector>

#include "common/json.h"

namespace quorvel::web_test {

struct SlotCall {
  std::string slot;
  nlohmann::json request;  // the parsed request; a string for js_log, null without one
};

class StandInBridge : public QObject {
  Q_OBJECT
 public:
  std::vector<SlotCall> calls;
  std::function<void(const SlotCall&)> on_call;

 signals:
  void sig_init(const QString& json);
  void sig_state(const QString& json);
  void sig_locale(const QString& json);
  void sig_ik_result(const QString& json);
  void sig_fk_result(const QString& json);
  void sig_linear_path(const QString& json);
  void sig_toast(const QString& json);
  void sig_exec_progress(const QString& json);
  void sig_sim_program(const QString& json);
  void sig_calc_progress(const QString& json);
  void sig_teach_state(const QString& json);
  void sig_teach_point(const QString& json);
  void sig_teach_recorded(const QString& json);
  void sig_robot_pose(const QString& json);
  void sig_workspace(const QString& json);
  void sig_scene_file(const QString& json);
  void sig_scene_saved(const QString& json);
  void sig_scene_where(const QString& json);
  void sig_gripper(const QString& json);
  void sig_suction(const QString& json);

 public slots:
  void ready() { record("ready", nlohmann::json()); }
  void js_log(const QString& text) { record("js_log", nlohmann::json(text.toStdString())); }
  void solve_ik(const QString& r) { record("solve_ik", r); }
  void compute_fk(const QString& r) { record("compute_fk", r); }
  void request_linear_path(const QString& r) { record("request_linear_path", r); }
  void stop_execution() { record("stop_execution", nlohmann::json()); }
  void start_teach(const QString& r) { record("start_teach", r); }
  void stop_teach() { record("stop_teach", nlohmann::json()); }
  void record_teach_point() { record("record_teach_point", nlohmann::json()); }
  void play_teach(const QString& r) { record("play_teach", r); }
  void stop_teach_play() { record("stop_teach_play", nlohmann::json()); }
  void request_workspace(const QString& r) { record("request_workspace", r); }
  void read_robot_pose(const QString& r) { record("read_robot_pose", r); }
  void export_scene(const QString& r) { record("export_scene", r); }
  void save_scene_doc(const QString& r) { record("save_scene_doc", r); }
  void import_scene(const QString& r) { record("import_scene", r); }
  void open_scene_path(const QString& r) { record("open_scene_path", r); }
  void scene_changed(const QString& r) { record("scene_changed", r); }
  void close_scene(const QString& r) { record("close_scene", r); }
  void check_recovery(const QString& r) { record("check_recovery", r); }
  void request_gripper(const QString& r) { record("request_gripper", r); }
  void request_suction(const QString& r) { record("request_suction", r); }
  void set_tool_state(const QString& r) { record("set_tool_state", r); }
  void set_gripper_state(const QString& r) { record("set_gripper_state", r); }
  void save_gripper_mount(const QString& r) { record("save_gripper_mount", r); }
  void save_ui_prefs(const QString& r) { record("save_ui_prefs", r); }
  void move_to(const QString& r) { record("move_to", r); }
  void run_motion(const QString& r) { record("run_motion", r); }
  void request_sim_motion(const QString& r) { record("request_sim_motion", r); }

 private:
  void record(const char* slot, const QString& text) {
    record(slot, nlohmann::json::parse(text.toStdString(), nullptr, false));
  }
  void record(const char* slot, nlohmann::json request) {
    calls.push_back({slot, std::move(request)});
    if (on_call) on_call(calls.back());
  }
};

// The cloud object: its panel is not part of these tests, so it offers
// nothing; the page must cope with an object that has no members it knows.
class StandInCloudBridge : public QObject {
  Q_OBJECT
};

}  // namespace quorvel::web_test
