// A CloudBridge wired to the cloud stand-in over loopback, a recording page
// host and window, a scripted prompter, a hand-ticked poll timer and a
// settable clock, with every page signal captured as parsed JSON.
#pragma once

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json_read.h"
#include "common/json_text.h"
#include "foundation/translations.h"
#include "gui/cloud/cloud_bridge.h"
#include "tests/cloud/cloud_standin.h"
#include "tests/foundation/temp_dir.h"
#include "tests/gui/scripted_prompter.h"

namespace quorvel::cloud_ui::testing {

using cloud::testing::CloudStandin;

// Stands in for the real poll timer, so no poll depends on elapsed time. It records the requested
// interval and fires when a test calls tick.
class ManualTimer : public PollTimer {
 public:
  void start(int interval_ms) override {
    running = true;
    interval = interval_ms;
  }
  void stop() override { running = false; }
  bool active() const override { return running; }
  void tick() {
    // A stopped timer stays silent, so a test can tick after polling has ended and check that no
    // request follows.
    if (running && on_tick) on_tick();
  }
  bool running = false;
  int interval = 0;
};

// Records what the bridge asks of the page. Two switches steer its answers: busy refuses a scene
// outright, and replace_answer is the reply to the question whether existing content may be
// replaced.
class RecordingHost : public CloudPageHost {
 public:
  std::vector<ToastSpec> toasts;
  std::vector<std::string> dismissed;
  std::vector<std::string> warnings;
  std::vector<Json> scene_files;
  std::vector<Json> scene_saved;
  std::vector<Json> marked;
  std::vector<Json> uploaded;
  int where_messages = 0;
  bool busy = false;
  bool replace_answer = true;  // the answer to the replace question

  void toast(const ToastSpec& t) override { toasts.push_back(t); }
  void toast_dismiss(const std::string& id) override { dismissed.push_back(id); }
  void warn(const std::string& message) override { warnings.push_back(message); }
  bool can_replace_scene(Json& reply) override {
    if (!busy) return true;
    // A refusal is recorded as a sent reply right here, so it appears in scene_files without a
    // call to send_scene_file.
    reply["error"] = "busy";
    scene_files.push_back(reply);
    return false;
  }
  bool apply_scene_text(const std::string& text, Json& reply, bool has_content) override {
    // Input that does not parse to an object ends in "not a scene", before the replace question
    // comes up.
    Json doc = std::move(parse_json_capped(text).value);
    if (!doc.is_object()) {
      reply["error"] = "not a scene";
      scene_files.push_back(reply);
      return false;
    }
    // The answer matters only when there is content to lose; an empty scene is replaced even if
    // replace_answer is false.
    if (has_content && !replace_answer) {
      reply["cancelled"] = true;
      scene_files.push_back(reply);
      return false;
    }
    reply["ok"] = true;
    // The name is read before the document is moved into the reply. On success nothing is recorded
    // here: the filled reply goes back to the caller.
    reply["name"] = doc.value("name", "");
    reply["doc"] = std::move(doc);
    return true;
  }
  void mark_cloud_saved(const Json& doc) override { marked.push_back(doc); }
  void mark_cloud_uploaded(const Json& doc) override { uploaded.push_back(doc); }
  void broadcast_where() override { ++where_messages; }
  void send_scene_file(const Json& reply) override { scene_files.push_back(reply); }
  void send_scene_saved(const Json& message) override { scene_saved.push_back(message); }
  std::optional<std::string> validate_scene(const Json& doc) override {
    if (!doc.is_object() || doc.value("format", "") != "quorvel1-robot")
      return "format: not a scene document";
    return std::nullopt;
  }
  std::optional<std::string> scene_text(const Json& doc) override {
    return write_json(doc, SCENE_TEXT_STYLE);
  }

  std::vector<std::string> toast_texts(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& t : toasts)
      if (t.level == level) out.push_back(t.message);
    return out;
  }
};

class RecordingWindow : public CloudWindow {
 public:
  int menu_refreshes = 0;
  int title_refreshes = 0;
  void refresh_cloud_menu() override { ++menu_refreshes; }
  void refresh_title() override { ++title_refreshes; }
  std::string version() const override { return "1.2.3"; }
};

// Every page signal, parsed.
struct Captured {
  // One list per signal, each in order of arrival. The order between different signals is not
  // kept.
  std::vector<Json> auth, list, saved, done, prompt, progress;
};

// Builds a document that passes the host's validate_scene. The creation time is fixed, so equal
// arguments give equal documents, with targets named T0, T1 and so on.
inline Json scene_doc(const std::string& name, int targets = 1) {
  Json doc{{"format", "quorvel1-robot"},
           {"version", 1},
           {"name", name},
           {"created", "2026-01-02T03:04:05"},
           {"targets", Json::array()},
           {"motions", Json::array()}};
  for (int i = 0; i < targets; ++i)
    doc["targets"].push_back({{"name", "T" + std::to_string(i)}, {"joints_deg", {10.5, 20, 30, 40, 50, 60}}});
  return doc;
}

// Stores settings on the stand-in's address; logged in as account 7 "李雷"
// (made on the stand-in) when asked.
inline void store_settings(CloudStandin& standin, const cloud::CloudFiles& files, bool logged_in) {
  cloud::CloudConfig cfg;
  cfg.base_url = standin.base();
  if (logged_in) {
    cfg.token = standin.add_account(7, "李雷");
    cfg.uid = 7;
    cfg.username = "李雷";
  }
  cloud::save_config(cfg, files);
}

// A bridge's options for tests: those files, short time-outs, a poll timer
// ticked by hand (handed out through *timer), a fixed device and platform.
inline CloudBridgeOptions test_options(const cloud::CloudFiles& files, ManualTimer** timer) {
  CloudBridgeOptions opts;
  opts.files = files;
  opts.client.timeout_ms = 3000;
  // The bridge receives ownership of the timer and the test keeps a plain pointer. That pointer is
  // set when the bridge calls this function and is valid only while the timer lives.
  opts.make_poll_timer = [timer](QObject*) {
    auto t = std::make_unique<ManualTimer>();
    *timer = t.get();
    return t;
  };
  opts.device_name = [] { return std::string("lab-pc"); };
  opts.platform = [] { return std::string("Linux 6.1"); };
  return opts;
}

// Holds everything a bridge test needs and drives it on one thread: a test acts, pumps the event
// loop until the answer has arrived, then inspects the recorded calls and signals.
class CloudBridgeFixture {
 public:
  explicit CloudBridgeFixture(bool start_logged_in = false) {
    translations::set_lang("en");
    standin.start();
    files = cloud::CloudFiles::in(dir.path());
    store_settings(standin, files, start_logged_in);
    make_bridge();
  }

  void make_bridge(long blocking_deadline_ms = 8000) {
    CloudBridgeOptions opts = test_options(files, &timer);
    // Reads now_s at every call, so a test moves time forward by changing that member.
    opts.clock_s = [this] { return now_s; };
    opts.blocking_save_deadline_ms = blocking_deadline_ms;
    bridge = std::make_unique<CloudBridge>(&window, &host, prompter, opts);
    auto store = [](std::vector<Json>* into) {
      // Each connection writes through a pointer into got, which outlives the bridge. Text that is
      // not valid JSON would throw here.
      return [into](const QString& text) { into->push_back(Json::parse(text.toStdString())); };
    };
    QObject::connect(bridge.get(), &CloudBridge::sig_cloud_auth, store(&got.auth));
    QObject::connect(bridge.get(), &CloudBridge::sig_cloud_list, store(&got.list));
    QObject::connect(bridge.get(), &CloudBridge::sig_cloud_saved, store(&got.saved));
    QObject::connect(bridge.get(), &CloudBridge::sig_cloud_done, store(&got.done));
    QObject::connect(bridge.get(), &CloudBridge::sig_cloud_prompt, store(&got.prompt));
    QObject::connect(bridge.get(), &CloudBridge::sig_cloud_progress, store(&got.progress));
  }

  // Runs the event loop until pred holds (at most 10 s).
  bool pump_until(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      QCoreApplication::processEvents();
      // Checked after events have been handled, so a condition that already holds still lets one
      // round of events through. On a time-out the result is false, and the caller has to check
      // it.
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Runs the event loop a little while, for "nothing more happens" checks.
  void pump_for(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::size_t requests(const std::string& act) const { return standin.log_of(act).size(); }

  // One tick of the poll timer and, when it sent a poll, its answer.
  void poll_once() {
    timer->tick();
    // If the tick sent nothing, no poll is in flight and the wait ends on its first pass.
    pump_until([&] { return !bridge->poll_in_flight(); });
  }

  // Starts a pairing and waits until it is pending.
  void start_pairing() {
    // The count is taken before login so that a "pending" left from an earlier pairing cannot end
    // the wait: with one old message, a second must arrive.
    const auto before = got.auth.size();
    bridge->login();
    pump_until([&] { return got.auth.size() > before && got.auth.back()["state"] == "pending"; });
  }

  // Needs at least one captured auth signal; back() on an empty list is undefined.
  const Json& last_auth() const { return got.auth.back(); }

  quorvel::testing::TempDir dir;
  CloudStandin standin;
  cloud::CloudFiles files;
  RecordingHost host;
  RecordingWindow window;
  quorvel::testing::ScriptedPrompter prompter;
  ManualTimer* timer = nullptr;
  double now_s = 100.0;
  Captured got;
  // Declared last so that it is destroyed first, while the host, window, prompter and capture
  // lists it refers to still exist.
  std::unique_ptr<CloudBridge> bridge;
};

}  // namespace quorvel::cloud_ui::testing
