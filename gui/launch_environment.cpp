/*
 * Keeps one copy of the environment, taken at the first record call, and gives it to detached
 * child processes; a mutex guards the copy.
 */
#include "gui/launch_environment.h"

#include <mutex>
#include <optional>

#include <QProcess>
#include <QProcessEnvironment>

namespace quorvel::gui {

namespace {

std::mutex& record_mutex() {
  static std::mutex m;
  return m;
}

std::optional<QStringList>& recorded() {
  static std::optional<QStringList> r;
  return r;
}

}  // namespace

void record_launch_environment() {
  std::lock_guard lock(record_mutex());
  // Later calls find the record filled and leave it, so variables set after the first call stay
  // out.
  if (!recorded()) recorded() = QProcessEnvironment::systemEnvironment().toStringList();
}

QStringList launch_environment() {
  {
    std::lock_guard lock(record_mutex());
    if (recorded()) return *recorded();
  }
  return QProcessEnvironment::systemEnvironment().toStringList();
}

bool start_detached_as_launched(const QString& program, const QStringList& args) {
  QProcess process;
  process.setProgram(program);
  process.setArguments(args);
  process.setEnvironment(launch_environment());
  return process.startDetached();
}

}  // namespace quorvel::gui
