// A deliberate data race between a plain thread and code the Qt event loop
// runs: under ThreadSanitizer, with the project's suppressions for Qt's own
// libraries, it must still be reported, so the suppressions hide only what
// Qt's uninstrumented code does, never a race in the project's own code.
#include <QCoreApplication>
#include <QTimer>
#include <thread>

namespace {
int shared_value = 0;
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::thread writer([] {
    for (int i = 0; i < 100000; ++i) shared_value = i;
  });
  QTimer::singleShot(0, [] {
    for (int i = 0; i < 100000; ++i) shared_value += 1;
    QCoreApplication::quit();
  });
  app.exec();
  writer.join();
  return shared_value == 42 ? 1 : 0;
}
