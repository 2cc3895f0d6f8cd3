// The workspace page in a real Qt WebEngine view for the tests: the page
// (the tests' build of the page, with its hook window.__vizTest; see
// web/CMakeLists.txt) and the fixture meshes
// served over HTTP on 127.0.0.1, the stand-in host objects on a web channel,
// and helpers to run scripts in the page, wait for its calls and take
// screenshots. Runs on the GUI thread; needs a display with OpenGL (Xvfb).
#pragma once

#include <QImage>
#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"

#include "tests/web/stand_in_bridge.h"

class QWebChannel;
class QWebEnginePage;
class QWebEngineView;

namespace quorvel::web_test {

class AssetServer;

class PageRig {
 public:
  PageRig();
  ~PageRig();
  PageRig(const PageRig&) = delete;
  PageRig& operator=(const PageRig&) = delete;

  // Loads index.html and waits until the page has called `ready`.
  void load();

  // Runs a script and returns its value as JSON (the script's value is
  // passed through JSON.stringify in the page); throws when the page has
  // not answered within the time-out.
  nlohmann::json js(const std::string& expression,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the expression is truthy; false after the time-out.
  bool wait_js(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the next call of a slot after the given call count.
  const SlotCall* wait_call(const std::string& slot, std::size_t after,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::size_t call_count() const { return bridge.calls.size(); }

  // Emits a bridge signal with the JSON text of payload.
  void emit_signal(const std::string& signal, const nlohmann::json& payload);
  // The init message with the fixture robot and the given language.
  nlohmann::ordered_json init_message(const std::string& lang = "zh") const;

  QImage screenshot(const std::string& name);
  std::string origin() const;

  // The page's console lines, "error: " or "log: " and the message.
  std::vector<std::string> console;
  StandInBridge bridge;
  StandInCloudBridge cloud;

 private:
  std::filesystem::path assets_;
  std::unique_ptr<AssetServer> server_;
  std::unique_ptr<QWebChannel> channel_;
  std::unique_ptr<QWebEngineView> view_;
};

// Runs a script in a page and returns its value as JSON (see PageRig::js).
nlohmann::json page_js(QWebEnginePage& page, const std::string& expression,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Waits until the expression is truthy in the page; false after the time-out.
bool page_wait_js(QWebEnginePage& page, const std::string& expression,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
// A picture of a view's window once the page has drawn and the screen
// shows the same picture three times running; saved as <name>.png in the
// screenshot folder.
QImage page_screenshot(QWebEngineView& view, const std::string& name);

// The locale message of a language from the string table: every viz_ key.
nlohmann::ordered_json locale_message(const std::string& lang);

// Pixels whose colour is near the fixture arm's colour (lit or shaded).
int count_arm_pixels(const QImage& img);
// Pixels that differ between two pictures of the same size.
int count_changed_pixels(const QImage& a, const QImage& b);

}  // namespace quorvel::web_test
