// ServerThread reports exactly one outcome of the start, with the cause of a
// failure beside the time-out text.
#include "gui/server_thread.h"

#include "server_fixture.h"

namespace quorvel::server::testing {
namespace {

// Counts and a list instead of flags, so a signal sent twice, or both outcomes from one start,
// shows up in the comparison.
struct Outcome {
  int started = 0;
  std::vector<QString> failures;
};

// The lambdas have no receiver object, so they run directly in the emitting thread and need no
// event loop here. wait() must come before o is returned: it ends the thread's writes to o.
Outcome run_start(std::shared_ptr<MotorControlServer> s, bool resume) {
  Outcome o;
  gui::ServerThread t(std::move(s), "127.0.0.1", 0, resume, 1);
  QObject::connect(&t, &gui::ServerThread::started_ok, [&] { ++o.started; });
  QObject::connect(&t, &gui::ServerThread::failed, [&](const QString& m) { o.failures.push_back(m); });
  t.start();
  t.wait();
  return o;
}

TEST_F(ServerTest, ThreadReportsASuccessfulStart) {
  place_arm({180, 90, 83, 30, 110, 30});
  auto s = std::make_shared<MotorControlServer>(options());
  const Outcome o = run_start(s, true);
  EXPECT_EQ(1, o.started);
  EXPECT_TRUE(o.failures.empty());
  EXPECT_TRUE(s->is_running());
}

TEST_F(ServerTest, ThreadReportsAFailedStartWithItsCause) {
  arm->fail_initialize(can::PCAN_ERROR_ILLHW);
  auto s = std::make_shared<MotorControlServer>(options());
  const Outcome o = run_start(s, true);
  EXPECT_EQ(0, o.started);
  // Comparing the whole list demands one failure with this exact text: the time-out wording, then
  // the cause after the colon.
  EXPECT_EQ(std::vector<QString>{QStringLiteral("服务器启动超时: CAN设备初始化失败")}, o.failures);
  EXPECT_FALSE(s->is_ready());
}

}  // namespace
}  // namespace quorvel::server::testing
