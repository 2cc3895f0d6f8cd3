#include "tests/web/page_rig.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScreen>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWindow>
#include <QtTest/QTest>

#include <httplib.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include "foundation/translations.h"
#include "tests/web/fixture_assets.h"

namespace quorvel::web_test {

namespace fs = std::filesystem;

// Serves the page's folder at / and the fixture's assets at /assets on
// 127.0.0.1, on a port the system picks.
class AssetServer {
 public:
  // The server library tries mount points in the order they were added, so with /assets first a
  // fixture file wins over one at the same path in the page's folder.
  AssetServer(const fs::path& web, const fs::path& assets) {
    server_.set_mount_point("/assets", (assets / "assets").string());
    server_.set_mount_point("/", web.string());
    server_.set_file_extension_and_mimetype_mapping("js", "text/javascript");
    server_.set_file_extension_and_mimetype_mapping("stl", "application/octet-stream");
    // Like the program's asset server, send files as they are: this
    // library would otherwise compress them with brotli at its slowest
    // setting, which takes seconds for the bundle.
    server_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
      const_cast<httplib::Request&>(req).headers.erase(
          "Accept-Encoding");  // the library's own request object
      // Unhandled lets the request go on to the normal file handling.
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Binding happens here and not in the thread, so port() is valid as soon as the constructor
    // returns and a failure can be thrown to the caller.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the test asset server");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() makes listen_after_bind return; without it join() would wait forever, and destroying a
  // thread that was not joined would end the program.
  ~AssetServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

namespace {

// Keeps what the page writes to its console.
class RecordingPage : public QWebEnginePage {
 public:
  // lines is borrowed, so the vector must outlive the page. PageRig passes its own console member
  // and destroys the view, which owns the page, in its destructor.
  RecordingPage(std::vector<std::string>* lines, QObject* parent) : QWebEnginePage(parent), lines_(lines) {}

 protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override {
    // Keeps just the last part of the source path, giving for example "error: boom (index.js:12)".
    // Warnings are recorded as "log: " too.
    lines_->push_back(std::string(level == ErrorMessageLevel ? "error: " : "log: ") + message.toStdString() +
                      " (" + source.section('/', -1).toStdString() + ":" + std::to_string(line) + ")");
  }

 private:
  std::vector<std::string>* lines_;
};

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "quorvel-page-XXXXXX").string();
  // mkdtemp replaces the six X characters inside the string itself, so tmpl holds the real path
  // afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace

PageRig::PageRig() : assets_(make_temp_dir()) {
  // Goes before the server starts, because the server library refuses to mount a folder that does
  // not exist yet.
  write_fixture_meshes(assets_);
  server_ = std::make_unique<AssetServer>(QUORVEL_WEB_DIR, assets_);
  view_ = std::make_unique<QWebEngineView>();
  view_->setPage(new RecordingPage(&console, view_.get()));  // a child of the view
  view_->resize(1280, 800);
  channel_ = std::make_unique<QWebChannel>();
  // The channel keeps pointers to the two bridge members and does not own them. The names given
  // here are the ones under which page scripts find the objects.
  channel_->registerObject(QStringLiteral("bridge"), &bridge);
  channel_->registerObject(QStringLiteral("cloudbridge"), &cloud);
  view_->page()->setWebChannel(channel_.get());
  view_->show();
}

// Takes things down in order of use: the view first, as its page uses the channel and the server,
// then the channel, then the server thread, and last the folder it was serving. remove_all gets an
// error code so that a failed clean-up does not throw from the destructor.
PageRig::~PageRig() {
  view_.reset();
  channel_.reset();
  server_.reset();
  std::error_code ec;
  fs::remove_all(assets_, ec);
}

std::string PageRig::origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

void PageRig::load() {
  // Counted before loading, so that a fast "ready" is not missed and one from an earlier load does
  // not count.
  const std::size_t before = call_count();
  view_->load(QUrl(QString::fromStdString(origin() + "/index.html")));
  if (!wait_call("ready", before, std::chrono::seconds(30)))
    throw std::runtime_error("the page never called ready");
}

// Wraps the text in a function that returns its value as a JSON string, then runs a local event
// loop until the callback or the timer ends it. The text stands inside "return (...)", so it has
// to be a single expression, not statements. Other Qt events are handled during the wait, so
// bridge calls may be recorded meanwhile.
nlohmann::json page_js(QWebEnginePage& page, const std::string& expression,
                       std::chrono::milliseconds timeout) {
  // Shared with the callback: an answer that comes after the time-out finds
  // the state still there and nobody waiting.
  struct Answer {
    QEventLoop loop;
    QVariant result;
    bool done = false;
  };
  const auto answer = std::make_shared<Answer>();
  const QString code = QStringLiteral(
                           "(function(){ try { return JSON.stringify((function(){ return (%1); })()); } "
                           "catch (e) { return JSON.stringify({__error: String(e)}); } })()")
                           .arg(QString::fromStdString(expression));
  // The callback holds its own reference to the state, since it may run after this function has
  // thrown.
  page.runJavaScript(code, [answer](const QVariant& v) {
    answer->result = v;
    answer->done = true;
    answer->loop.quit();
  });
  // The loop is the timer's context object, so the timer is dropped if the loop is destroyed
  // first.
  QTimer::singleShot(timeout.count(), &answer->loop, &QEventLoop::quit);
  // Quitting a loop that has not started has no effect, so if the callback has already run, exec()
  // would sit out the whole time-out.
  if (!answer->done) answer->loop.exec();
  if (!answer->done) throw std::runtime_error("script timed out: " + expression.substr(0, 200));
  const std::string text = answer->result.toString().toStdString();
  // An undefined value has no JSON text and comes back as an empty string; it is returned as null.
  if (text.empty()) return nullptr;
  nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  // An exception in the page arrives as an object with the key __error and is thrown again here. A
  // script must not use that key in its own result.
  if (v.is_object() && v.contains("__error"))
    throw std::runtime_error(expression.substr(0, 200) + ": " + v["__error"].get<std::string>());
  return v;
}

// Asks the page again about every 20 ms. A script that throws ends the wait with an exception, not
// with false. Each question has page_js's own time limit of 10 s, so a page that does not answer
// can hold this longer than timeout, and a timeout of 0 returns false without asking.
bool page_wait_js(QWebEnginePage& page, const std::string& expression, std::chrono::milliseconds timeout) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < timeout.count()) {
    const nlohmann::json v = page_js(page, "Boolean(" + expression + ")");
    if (v.is_boolean() && v.get<bool>()) return true;
    QTest::qWait(20);
  }
  return false;
}

nlohmann::json PageRig::js(const std::string& expression, std::chrono::milliseconds timeout) {
  return page_js(*view_->page(), expression, timeout);
}

bool PageRig::wait_js(const std::string& expression, std::chrono::milliseconds timeout) {
  return page_wait_js(*view_->page(), expression, timeout);
}

// after is the index of the first call to look at, so a call_count() taken before an action finds
// only calls made since. The list is searched before the time is checked, so a timeout of 0 still
// looks once. The result points into bridge.calls and is not a copy.
const SlotCall* PageRig::wait_call(const std::string& slot, std::size_t after,
                                   std::chrono::milliseconds timeout) {
  QElapsedTimer timer;
  timer.start();
  for (;;) {
    for (std::size_t i = after; i < bridge.calls.size(); ++i) {
      if (bridge.calls[i].slot == slot) return &bridge.calls[i];
    }
    if (timer.elapsed() >= timeout.count()) return nullptr;
    QTest::qWait(10);
  }
}

void PageRig::emit_signal(const std::string& signal, const nlohmann::json& payload) {
  const QString text = QString::fromStdString(payload.dump());
  const QByteArray sig = QByteArray::fromStdString(signal);
  // Finds the signal by name at run time and needs one that takes a single QString. The direct
  // connection emits it before this function returns; an unknown name gives false and so the
  // exception.
  if (!QMetaObject::invokeMethod(&bridge, sig.constData(), Qt::DirectConnection, Q_ARG(QString, text))) {
    throw std::runtime_error("no such signal: " + signal);
  }
}

// The object is built anew on each call, so a test can change its copy before sending it with
// emit_signal.
nlohmann::ordered_json PageRig::init_message(const std::string& lang) const {
  return {{"robot", fixture_robot()},
          {"state",
           {{"joints_deg", nullptr},
            {"tcp", nullptr},
            {"server_running", true},
            {"executing", false},
            {"estop", false},
            {"motion", nullptr},
            {"ts", 0.0}}},
          {"locale", locale_message(lang)},
          {"ui_prefs",
           {{"collapsed", {{"targets", false}, {"motions", false}, {"teaches", false}}},
            {"items", {{"motions", nlohmann::json::array()}, {"teaches", nlohmann::json::array()}}},
            {"track", {{"open", false}, {"teach", ""}}},
            {"targets_tcp", false}}}};
}

QImage PageRig::screenshot(const std::string& name) { return page_screenshot(*view_, name); }

QImage page_screenshot(QWebEngineView& view, const std::string& name) {
  // The web engine composes the page in its own time: let the page finish
  // two frames, then take pictures of the window on the screen until three
  // in a row agree, so that none is caught half drawn.
  page_js(*view.page(), "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))) && true");
  // A window not yet painted shows one colour throughout.
  const auto blank = [](const QImage& i) {
    const QRgb first = i.pixel(0, 0);
    // Looks at every seventh pixel in both directions, which is enough to tell a drawn page from
    // an even surface.
    for (int y = 0; y < i.height(); y += 7)
      for (int x = 0; x < i.width(); x += 7)
        if (i.pixel(x, y) != first) return false;
    return true;
  };
  QImage img;
  int same = 0;
  // same counts matches with the picture before, so 2 means three equal pictures: A, B, B, B gives
  // 0, 0, 1, 2. After 60 tries, at least 12 s, the last picture is used even if the page is still
  // changing.
  for (int attempt = 0; attempt < 60 && same < 2; ++attempt) {
    QTest::qWait(200);
    // Reads the window from the screen, so it has to be shown. The 32-bit format matters because
    // the pixel counters below read each row as QRgb values.
    QImage next = view.window()
                      ->windowHandle()
                      ->screen()
                      ->grabWindow(view.winId())
                      .toImage()
                      .convertToFormat(QImage::Format_RGB32);
    // A change or a one-coloured picture sets the count back to 0, so a window not yet painted
    // does not pass as settled.
    same = (!img.isNull() && next == img && !blank(next)) ? same + 1 : 0;
    img = std::move(next);
  }
  const fs::path dir = QUORVEL_WEB_SHOTS;
  fs::create_directories(dir);
  img.save(QString::fromStdString((dir / (name + ".png")).string()));
  return img;
}

nlohmann::ordered_json locale_message(const std::string& lang) {
  return {{"lang", lang}, {"strings", translations::page_texts(lang)}};
}

int count_arm_pixels(const QImage& img) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    for (int x = 0; x < img.width(); ++x) {
      const int r = qRed(row[x]), g = qGreen(row[x]), b = qBlue(row[x]);
      // orange: red well above green, green well above blue, bright enough
      if (r > 90 && r > g + 40 && g > b + 15 && b < 0.45 * r) ++n;
    }
  }
  return n;
}

int count_changed_pixels(const QImage& a, const QImage& b) {
  // Pictures of different sizes cannot be compared by pixel, so all of a counts as changed.
  if (a.size() != b.size()) return a.width() * a.height();
  int n = 0;
  for (int y = 0; y < a.height(); ++y) {
    const QRgb* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const QRgb* rb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int x = 0; x < a.width(); ++x) {
      // Adds up the differences of the three channels and allows up to 30 for small shifts in
      // shading: 10 in each channel is not a change, 31 in one channel is.
      if (std::abs(qRed(ra[x]) - qRed(rb[x])) + std::abs(qGreen(ra[x]) - qGreen(rb[x])) +
              std::abs(qBlue(ra[x]) - qBlue(rb[x])) >
          30)
        ++n;
    }
  }
  return n;
}

}  // namespace quorvel::web_test
