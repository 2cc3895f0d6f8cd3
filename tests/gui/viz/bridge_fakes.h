// Stand-ins for what the page bridge reaches: a window with a scripted
// server, models that record what they are asked, a scene store on a
// temporary folder, a worker that records its jobs and a cloud link.
#pragma once

#include <unistd.h>
#include <QApplication>
#include <QSignalSpy>
#include <filesystem>
#include <fstream>
#include <functional>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "arm/arm_description.h"
#include "foundation/atomic_file.h"
#include "foundation/translations.h"
#include "gui/viz/bridge.h"
#include "tests/gui/scripted_prompter.h"

namespace quorvel::testing {

using viz::Json;

// Makes the process-wide application on the first call and returns the same one afterwards. argc
// and argv are static because QApplication keeps references to them for its whole life, and the
// object is never deleted, so no teardown runs at exit.
inline QApplication& bridge_app() {
  static int argc = 1;
  static char name[] = "bridge-test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Getters answer straight from the public fields, so a test sets a field and the next call sees
// it. Commands change none of those fields: after stop_execution, for instance, busy_exec keeps
// the value the test gave it.
struct FakeWindow : viz::BridgeWindow {
  std::string language = "en";
  bool running = false, busy_exec = false, busy_teach = false;
  bool server = true, ready = true, estop = false;
  // Two levels can be absent: an empty outer optional means no reading at all, an empty inner one
  // means a single joint without an angle.
  std::optional<std::vector<std::optional<double>>> angles =
      std::vector<std::optional<double>>{10, 20, 30, 40, 50, 60};
  // Any non-empty text makes read_motor_angles throw with that text as its message.
  std::string read_throws;
  int reads = 0, titles = 0;
  struct Run {
    Json program;
    bool loop;
    std::string source;
    std::optional<Json> linear_paths;
  };
  std::vector<Run> runs;
  std::vector<std::string> calls;

  QWidget* dialog_parent() override { return nullptr; }
  std::string lang() const override { return language; }
  bool is_running() const override { return running; }
  bool executing() const override { return busy_exec; }
  bool teaching() const override { return busy_teach; }
  void refresh_title() override { ++titles; }
  bool has_server() const override { return server; }
  bool server_ready() override { return ready; }
  bool emergency_stopped() override { return estop; }
  std::optional<std::vector<std::optional<double>>> read_motor_angles() override {
    // Counted before the throw, so failed attempts show up in reads too.
    ++reads;
    if (!read_throws.empty()) throw std::runtime_error(read_throws);
    return angles;
  }
  void execute_program(const Json& p, bool loop, const std::string& source,
                       const std::optional<Json>& paths) override {
    runs.push_back({p, loop, source, paths});
  }
  void start_teach(const std::string& mode, double d) override {
    // std::to_string writes six decimals, so a value of 0.5 is recorded as "0.500000"; expected
    // strings in tests must match that form.
    calls.push_back("start_teach " + mode + " " + std::to_string(d));
  }
  void stop_teach(const std::string& reason) override { calls.push_back("stop_teach " + reason); }
  void record_teach_point() override { calls.push_back("record_teach_point"); }
  void play_teach(const Json& r) override { calls.push_back("play_teach " + r.dump()); }
  void stop_execution() override { calls.push_back("stop_execution"); }
};

struct FakeModels : viz::BridgeModels {
  int robot_builds = 0, gripper_builds = 0;
  bool gripper_fails = false, mount_save_fails = false, prefs_save_fails = false;
  double mount_yaw = 15.0;
  std::vector<double> saved_yaws;
  std::vector<Json> saved_prefs;
  std::vector<std::string> tool_states;

  // The comma operator bumps the counter first and then yields the description, which lets a test
  // tell a cached answer from a rebuilt one.
  Json robot_description() override { return ++robot_builds, Json{{"joints", 6}}; }
  Json gripper_description() override {
    // Thrown ahead of the counter, so gripper_builds holds successful builds only.
    if (gripper_fails) throw std::runtime_error("gripper file missing");
    return ++gripper_builds, Json{{"kind", "gripper"}};
  }
  Json suction_description() override { return Json{{"kind", "suction"}}; }
  Json default_position() override { return Json::array({170, 90, 80, 167, 110, 167}); }
  double load_mount_yaw() override { return mount_yaw; }
  // Records the yaw without touching mount_yaw: after saving 30, load_mount_yaw still answers 15
  // unless the test changes the field. A failing save records nothing.
  void save_mount_yaw(double yaw) override {
    if (mount_save_fails) throw std::runtime_error("disk full");
    saved_yaws.push_back(yaw);
  }
  // A fixed answer, independent of what save_prefs has recorded.
  Json load_prefs() override { return {{"grid", true}}; }
  void save_prefs(const Json& p) override {
    if (prefs_save_fails) throw std::runtime_error("read-only");
    saved_prefs.push_back(p);
  }
  // Flattens one call into one line, for example "gripper 1 90.000000 15.000000 cam" for a loaded
  // gripper at angle 90, yaw 15, with the camera.
  void set_tool_state(const std::string& kind, bool loaded, double angle, double yaw, bool camera) override {
    tool_states.push_back(kind + " " + (loaded ? "1" : "0") + " " + std::to_string(angle) + " " +
                          std::to_string(yaw) + " " + (camera ? "cam" : "nocam"));
  }
  // Keeps just the joints of each entry and drops its other keys. The first entry without joints
  // ends the walk with error set, while the list still holds the entries before it, so callers
  // should look at error first. An empty page gives an empty list and leaves error alone.
  Waypoints motion_waypoints(const Json& page) override {
    Waypoints w;
    for (const Json& p : page) {
      if (!p.is_object() || !p.contains("joints_deg")) {
        w.error = "waypoint without joints";
        return w;
      }
      w.list.push_back({{"joints_deg", p["joints_deg"]}});
    }
    return w;
  }
  // What joint_moves_refusal answers, and the starts and loop flags it was asked with.
  std::optional<std::string> collision_refusal;
  // Entry i here, in collision_loops and in collision_langs comes from the same
  // joint_moves_refusal call, since that method appends to all three.
  std::vector<std::optional<std::vector<double>>> collision_starts;
  std::vector<bool> collision_loops;
  // A stand-in forward kinematics: joints (a, b, c, d, e, f) give the pose
  // at (a, b, c) mm turned (d, e, f) degrees.
  std::optional<Json> joints_pose(const Json& j) override {
    // Anything but a six-element array has no pose. [100, 0, 200, 0, 90, 0] gives xyz_mm [100, 0,
    // 200] and euler_xyz_deg [0, 90, 0].
    if (!j.is_array() || j.size() != 6) return std::nullopt;
    return Json{{"xyz_mm", {j[0], j[1], j[2]}}, {"euler_xyz_deg", {j[3], j[4], j[5]}}};
  }
  std::vector<std::string> collision_langs;
  // The moves themselves are ignored; the verdict is whatever the test put in collision_refusal,
  // with nullopt meaning no objection.
  std::optional<std::string> joint_moves_refusal(const Json&, const std::optional<std::vector<double>>& start,
                                                 bool loop, const std::string& lang) override {
    collision_langs.push_back(lang);
    collision_starts.push_back(start);
    collision_loops.push_back(loop);
    return collision_refusal;
  }
  Json new_program(const std::string& name, const Json& wps) override {
    return {{"name", name}, {"waypoints", wps}};
  }
  Json make_waypoint(const Json& joints, double speed, std::optional<long long> servo,
                     std::optional<std::string> vacuum) override {
    // servo_angle and vacuum are written as null when not given, so the keys exist either way.
    // validate_waypoint depends on that, because it reads servo_angle through a const reference,
    // where operator[] needs the key to be present.
    Json w = {{"joints_deg", joints}, {"speed_ratio", speed}, {"servo_angle", nullptr}, {"vacuum", nullptr}};
    if (servo) w["servo_angle"] = *servo;
    if (vacuum) w["vacuum"] = *vacuum;
    return w;
  }
  std::optional<std::string> validate_waypoint(const Json& w) override {
    const Json& j = w["joints_deg"];
    if (!j.is_array() || j.size() != 6) return "joints_deg must hold 6 angles";
    const double s = w["speed_ratio"].get<double>();
    // Written as a negated range so that NaN is refused as well; 0 is refused and 1.0 accepted.
    if (!(s > 0.0 && s <= 1.0)) return "speed_ratio out of range";
    // A null servo_angle skips the check, and both ends, 0 and 180, are allowed.
    if (w["servo_angle"].is_number() &&
        (w["servo_angle"].get<double>() < 0 || w["servo_angle"].get<double>() > 180))
      return "servo_angle out of range";
    return std::nullopt;
  }
};

// Scene documents kept simple: an object with a "targets" list; the key is
// the compact text.
struct FakeScenes : viz::SceneStore {
  std::filesystem::path dir;
  std::filesystem::path autosave;
  int autosave_writes = 0;
  bool autosave_fails = false;
  std::vector<std::string> recent;

  // Tag and process id form the folder name, so tag "save" in process 4321 uses
  // bridge_test_save_4321 and parallel test processes stay apart. Leftovers are wiped first. Two
  // live stores with the same tag in one process would share the folder, and the second would
  // erase the first one's files.
  explicit FakeScenes(const std::string& tag) {
    dir = std::filesystem::temp_directory_path() / ("bridge_test_" + tag + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    autosave = dir / "autosave.qvscene";
  }
  ~FakeScenes() override { std::filesystem::remove_all(dir); }

  // On success the error text is empty; on bad JSON or a failed validate the document is null and
  // the text says why.
  Loaded from_json(const std::string& text) override {
    Json doc;
    try {
      doc = Json::parse(text);
    } catch (const Json::parse_error& e) {
      return {nullptr, std::string("JSON parse error: ") + e.what()};  // the reader's words
    }
    if (auto e = validate(doc)) return {nullptr, *e};
    return {doc, ""};
  }
  std::string to_json(const Json& doc) override { return doc.dump(2); }
  std::optional<std::string> validate(const Json& doc) override {
    if (!doc.is_object() || !doc.contains("targets") || !doc["targets"].is_array())
      return "targets must be a list";
    return std::nullopt;
  }
  std::string key(const Json& doc) override { return doc.dump(); }
  // Only the three lists count, so a document with nothing but a name is empty. A list that is
  // missing or null counts as empty too.
  bool is_empty(const Json& doc) override {
    if (!doc.is_object()) return true;
    for (const char* list : {"targets", "motions", "teaches"}) {
      if (doc.contains(list) && !doc[list].empty()) return false;
    }
    return true;
  }
  bool autosave_exists() override { return std::filesystem::exists(autosave); }
  // With no autosave file the stream yields empty text, which from_json turns into a parse error
  // rather than an exception.
  Loaded autosave_read() override {
    std::ifstream in(autosave);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return from_json(text);
  }
  void autosave_write(const Json& doc) override {
    // Checked before the counter and the write, so a failed autosave leaves both the count and the
    // previous file as they were.
    if (autosave_fails) throw std::runtime_error("no space");
    ++autosave_writes;
    write_file_atomically(autosave, doc.dump());
  }
  void autosave_clear() override { std::filesystem::remove(autosave); }
  // Moves the content to autosave.qvscene.bad, after which autosave_exists is false. An earlier
  // .bad file is replaced.
  void autosave_set_aside() override { std::filesystem::rename(autosave, autosave.string() + ".bad"); }
  // Newest first, with neither duplicates removed nor a length limit.
  void push_recent_scene(const std::string& p) override { recent.insert(recent.begin(), p); }
  void write_file(const std::string& p, const std::string& text) override { write_file_atomically(p, text); }
};

// Jobs are noted and never run. The bridge owns the worker, so the records live outside it behind
// pointers, which must stay valid for as long as the worker does.
struct FakeWorker : viz::BridgeWorker {
  std::vector<std::pair<std::string, Json>>* jobs;
  bool* stopped;
  FakeWorker(std::vector<std::pair<std::string, Json>>* j, bool* s) : jobs(j), stopped(s) {}
  void submit(const std::string& kind, const Json& r) override { jobs->emplace_back(kind, r); }
  void stop(int) override { *stopped = true; }
};

struct FakeCloud : cloud_ui::BridgeCloud {
  bool in = false;
  std::optional<std::int64_t> id;
  std::optional<std::string> name;
  bool blocking_ok = true;
  std::vector<std::string> calls;
  bool logged_in() const override { return in; }
  std::optional<std::int64_t> bound_id() const override { return id; }
  std::optional<std::string> bound_name() const override { return name; }
  // Drops the binding but leaves the login flag set.
  void forget() override { calls.push_back("forget"), id.reset(), name.reset(); }
  void save_doc(const Json&) override { calls.push_back("save_doc"); }
  std::pair<bool, std::string> save_doc_blocking(const Json&, bool as_new,
                                                 const std::optional<std::string>& n) override {
    // Saving as new under "demo" records "save_doc_blocking new demo"; without a name the entry
    // ends in a space. The bound id and name do not change, even on success.
    calls.push_back(std::string("save_doc_blocking ") + (as_new ? "new " : "") + n.value_or(""));
    return {blocking_ok, blocking_ok ? "" : "timeout"};
  }
  void prompt_save_new(const Json&) override { calls.push_back("prompt_save_new"); }
  void login_then_save() override { calls.push_back("login_then_save"); }
  void hint_after_local_save() override { calls.push_back("hint_after_local_save"); }
};

// A bridge over the stand-ins, with a spy on every signal.
struct BridgeRig {
  FakeWindow window;
  FakeModels models;
  FakeScenes scenes;
  ScriptedPrompter prompter;
  std::vector<std::pair<std::string, Json>> jobs;
  bool worker_stopped = false;
  std::vector<std::string> log;
  // Declared after the fakes, jobs and log it points to, and before the spies. Members are
  // destroyed in reverse, so the spies go first, then the bridge, and the fakes last; reordering
  // these fields would leave the bridge with dangling pointers during its teardown.
  std::unique_ptr<viz::VizBridge> bridge;
  std::map<std::string, std::unique_ptr<QSignalSpy>> spies;

  explicit BridgeRig(const std::string& tag) : scenes(tag) {
    bridge_app();
    translations::set_lang("en");  // log lines follow the current language
    viz::VizBridgeOptions o;
    o.window = &window;
    o.models = &models;
    o.scenes = &scenes;
    o.prompter = &prompter;
    // This lambda and the log one capture the rig's address, as the pointers above do, so a rig
    // has to stay where it was built.
    o.make_worker = [this](viz::VizBridge&) { return std::make_unique<FakeWorker>(&jobs, &worker_stopped); };
    o.log = [this](const std::string& line) { log.push_back(line); };
    bridge = std::make_unique<viz::VizBridge>(std::move(o));
    const QMetaObject* mo = bridge->metaObject();
    // Starting at methodOffset skips signals inherited from base classes, such as QObject's
    // destroyed. Spies attach after construction, so anything the bridge emits in its constructor
    // is not recorded.
    for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
      const QMetaMethod m = mo->method(i);
      if (m.methodType() != QMetaMethod::Signal) continue;
      // The leading "2" is what Qt's SIGNAL() macro puts before a signature, and QSignalSpy
      // expects it.
      const QByteArray sig = QByteArray("2") + m.methodSignature();
      // Keyed by bare name, so of several overloads only the last would keep its spy.
      spies[m.name().toStdString()] = std::make_unique<QSignalSpy>(bridge.get(), sig.constData());
    }
  }

  // Messages sent on a signal so far, parsed.
  std::vector<Json> sent(const std::string& signal) const {
    std::vector<Json> out;
    // An unknown signal name throws from at(). Only the first argument is read, and it has to be
    // JSON text.
    for (const auto& args : *spies.at(signal))
      out.push_back(Json::parse(args.at(0).toString().toStdString()));
    return out;
  }
  Json last(const std::string& signal) const {
    auto all = sent(signal);
    // Null when nothing has been sent since the start or the last clear().
    return all.empty() ? Json() : all.back();
  }
  int total_sent() const {
    int n = 0;
    for (const auto& [name, spy] : spies) n += spy->count();
    return n;
  }
  // Resets the spies alone; log, jobs and the fakes' own records keep growing.
  void clear() {
    for (auto& [name, spy] : spies) spy->clear();
  }
  // Calls a slot by name, with or without its one text.
  void call(const char* slot, const std::optional<std::string>& text = std::nullopt) {
    // A direct connection runs the slot before invokeMethod returns, so its effects can be checked
    // on the next line. The lookup matches name and argument types, so giving text to a slot that
    // takes none also ends in the throw below.
    const bool ok = text ? QMetaObject::invokeMethod(bridge.get(), slot, Qt::DirectConnection,
                                                     Q_ARG(QString, QString::fromStdString(*text)))
                         : QMetaObject::invokeMethod(bridge.get(), slot, Qt::DirectConnection);
    if (!ok) throw std::logic_error(std::string("no slot ") + slot);
  }
  bool logged(const std::string& part) const {
    for (const auto& l : log)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// Builds a document that FakeScenes::validate accepts. scene(2) has targets P1 and P2, while
// scene(0) has none and counts as empty despite its name.
inline Json scene(int targets, const std::string& name = "demo") {
  Json t = Json::array();
  for (int i = 0; i < targets; ++i) t.push_back({{"name", "P" + std::to_string(i + 1)}});
  return {{"name", name}, {"targets", t}, {"motions", Json::array()}};
}

}  // namespace quorvel::testing
