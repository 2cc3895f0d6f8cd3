// A data race planted on purpose between threads that Qt runs, for the
// ThreadSanitizer build: a plain int, without lock or atomic, written by two
// threads whose stacks pass through Qt's libraries. ThreadSanitizer must
// report it with CI's suppressions in force; the tests that run this
// program fail when it does not (see CMakeLists.txt), so no suppression can
// again hide a race on the project's own threads.
//
//   planted_qt_race thread_run_against_timer
//     a QTimer's slot on the GUI thread writes the value, a QThread's run()
//     writes it too;
//   planted_qt_race write_after_queued_call
//     a QThread posts a queued call to the GUI thread, whose slot writes the
//     value; the thread writes it after posting, so Qt's hand-off does not
//     order the two writes;
//   planted_qt_race write_after_handed_over_call
//     the same with the call marked as handed over (common/happens_before.h),
//     as the project posts its calls: the mark orders only what was written
//     before the hand-off.
//
// The thread writes only once the GUI thread has, told by a relaxed atomic,
// which orders nothing for the sanitizer. In the queued cases the slot also
// waits until the posting thread is back from invokeMethod, where Qt drops
// the poster's reference to the call: were the slot done first, the poster
// would drop the last reference and destroy the call, and that (the atomic
// count, and the mark's destructor) really would order the slot's write
// before the poster's. So the race is seen on every run, whatever else Qt
// passes between the threads meanwhile.
//
// Exits 0 when nothing stopped it (ThreadSanitizer stops it first, with 66,
// when it sees the race), 2 on an unknown case.
#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstring>
#include <functional>
#include <iostream>
#include <thread>
#include <utility>

#include "common/happens_before.h"

int quorvel_planted_value = 0;

namespace {

std::atomic<bool> g_gui_wrote{false};

void gui_side() {
  quorvel_planted_value = 2;
  g_gui_wrote.store(true, std::memory_order_relaxed);
}

void thread_side() {
  while (!g_gui_wrote.load(std::memory_order_relaxed)) std::this_thread::yield();
  quorvel_planted_value = 1;
}

std::atomic<bool> g_posted{false};

// The queued calls' slot: it writes once the poster is back from posting.
void gui_side_after_post() {
  while (!g_posted.load(std::memory_order_relaxed)) std::this_thread::yield();
  gui_side();
}

// The poster's side of a queued case: posts `call`, then writes.
template <class Call>
void post_then_write(QObject& receiver, Call call) {
  QMetaObject::invokeMethod(&receiver, std::move(call), Qt::QueuedConnection);
  g_posted.store(true, std::memory_order_relaxed);
  thread_side();
}

class PlantingThread final : public QThread {
 public:
  explicit PlantingThread(std::function<void()> body) : body_(std::move(body)) {}

 protected:
  void run() override { body_(); }

 private:
  std::function<void()> body_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const char* planted = argc > 1 ? argv[1] : "";
  QObject receiver;
  std::function<void()> body;
  if (std::strcmp(planted, "thread_run_against_timer") == 0) {
    body = thread_side;
    QTimer::singleShot(20, &receiver, gui_side);
  } else if (std::strcmp(planted, "write_after_queued_call") == 0) {
    body = [&receiver] { post_then_write(receiver, gui_side_after_post); };
  } else if (std::strcmp(planted, "write_after_handed_over_call") == 0) {
    body = [&receiver] { post_then_write(receiver, quorvel::handed_over_call(gui_side_after_post)); };
  } else {
    std::cerr << "unknown case '" << planted << "'\n";
    return 2;
  }
  PlantingThread thread(std::move(body));
  QObject::connect(&thread, &QThread::finished, &receiver, [] { QCoreApplication::quit(); });
  thread.start();
  app.exec();
  thread.wait();
  std::cout << "no report; the value is " << quorvel_planted_value << "\n";
  return 0;
}
