#include "gui/server_thread.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "common/happens_before.h"
#include "foundation/translations.h"

namespace quorvel::gui {

namespace {

constexpr auto INIT_WAIT = std::chrono::seconds(3);
constexpr auto INIT_POLL = std::chrono::milliseconds(50);

// The cause of the latest failed start the server stored, or empty.
std::string latest_start_error(server::ControlServer& s) {
  std::string cause;
  for (;;) {
    try {
      s.check_exceptions();
      return cause;
    } catch (const std::exception& e) {
      cause = e.what();
    } catch (...) {
      cause = "unknown error";
    }
  }
}

}  // namespace

ServerThread::ServerThread(std::shared_ptr<server::ControlServer> server_, QString ip_, int port_,
                           bool resume_, int usb_id_, QObject* parent, std::string lang_)
    : QThread(parent),
      server(std::move(server_)),
      ip(std::move(ip_)),
      port(port_),
      resume(resume_),
      usb_id(usb_id_),
      lang(std::move(lang_)) {}

QString ServerThread::start_failed_text() const {
  const std::string_view text = translations::text(lang, "err_start_timeout");
  return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// Destroyed only once the run has ended (Qt's rule), which Qt tells this
// thread out of the thread sanitizer's sight: the end is handed over.
ServerThread::~ServerThread() { taken_over(this); }

void ServerThread::run() {
  struct End {
    ServerThread* thread;
    ~End() { handed_over(thread); }
  } end{this};
  try {
    const bool listening = server->start_server(ip.toStdString(), port, resume, usb_id);
    // A failed start leaves no controller behind: report its cause at once
    // instead of waiting out the time-out for an initialisation that cannot come.
    if (listening) {
      const auto deadline = std::chrono::steady_clock::now() + INIT_WAIT;
      for (;;) {
        if (server->is_initialized() && server->is_running()) {
          emit started_ok();
          return;
        }
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(INIT_POLL);
      }
    }
    const std::string cause = latest_start_error(*server);
    const QString text = start_failed_text();
    emit failed(cause.empty() ? text : text + QStringLiteral(": ") + QString::fromStdString(cause));
  } catch (const std::exception& e) {
    emit failed(QString::fromStdString(e.what()));
  } catch (...) {
    emit failed(start_failed_text());
  }
}

}  // namespace quorvel::gui
