// ServerThread: runs the control server's start (homing takes many seconds)
// away from the GUI thread and reports the outcome by exactly one signal.
// The server is any ControlServer: the program's comes from the valdris
// plug-in (server/plugin.h), tests may hand in a MotorControlServer.
#pragma once

#include <memory>
#include <string>

#include <QString>
#include <QThread>

#include "server/control_server.h"

namespace quorvel::gui {

class ServerThread : public QThread {
  Q_OBJECT

 public:
  // Text of every failed start, in `lang`, the window's language at the
  // start ("zh" or "en"); the cause follows it after ": ".
  QString start_failed_text() const;

  ServerThread(std::shared_ptr<server::ControlServer> server, QString ip, int port, bool resume, int usb_id,
               QObject* parent = nullptr, std::string lang = "zh");
  ~ServerThread() override;

  std::shared_ptr<server::ControlServer> server;
  QString ip;
  int port;
  bool resume;
  int usb_id;
  std::string lang;

 signals:
  void started_ok();
  void failed(const QString& message);

 protected:
  void run() override;
};

}  // namespace quorvel::gui
