/*
 * Checks the startup trace, the watch for stalls and the periodic dump of thread stacks. TraceRig
 * replaces the tracer's clock, error output and data directory, so marks can be compared word for
 * word in memory and in the log file. The dumper's timing runs on SteppedDumpClock, which moves
 * without real waiting, while the stack tests park real threads, dump them into a file and search
 * its text. Parked threads have to be released and joined before a check can end the test early.
 * The last test runs the dumper on real time.
 */
#include "foundation/boot_trace.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/happens_before.h"
#include "foundation/hang_dump.h"
#include "tests/foundation/temp_dir.h"

namespace bt = quorvel::boot_trace;
namespace fs = std::filesystem;
using quorvel::testing::read_file;
using quorvel::testing::TempDir;

namespace {

// A tracer whose clock, standard error and data directory the test controls.
struct TraceRig {
  // The hooks hold a pointer to this rig, so it must stay where it was built; the folder is
  // captured by value.
  explicit TraceRig(bt::TraceSetting setting, fs::path dir = {})
      : tracer(std::move(setting), bt::Tracer::Hooks{
                                       [this] { return now; },
                                       1700000000.25,
                                       [this](std::string_view l) { err.emplace_back(l); },
                                       [dir] { return dir; },
                                   }) {}
  // The clock value and the captured lines are declared before the tracer, so they exist before it
  // is built and are destroyed after it.
  double now = 0;
  std::vector<std::string> err;
  bt::Tracer tracer;
};

}  // namespace

TEST(BootTrace, SettingDecidesWhetherAndWhereToTrace) {
  struct Case {
    std::optional<std::string_view> value;
    bool enabled;
    const char* file;
  };
  // Only the exact spellings listed switch tracing off or on. "FALSE" is not among them and is
  // therefore taken as a file name.
  const Case cases[] = {
      {std::nullopt, false, ""}, {"", false, ""},
      {"0", false, ""},          {"false", false, ""},
      {"False", false, ""},      {"1", true, ""},
      {"true", true, ""},        {"True", true, ""},
      {"FALSE", true, "FALSE"},  {"/var/log/q.log", true, "/var/log/q.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value.value_or("(unset)")));
    const bt::TraceSetting s = bt::parse_trace_setting(c.value);
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.file, fs::path(c.file));
  }
}

TEST(BootTrace, MarksGoToStandardErrorAndTheDataDirectoryFile) {
  TempDir t;
  TraceRig rig(bt::parse_trace_setting("1"), t.path());
  rig.now = 1.5;
  rig.tracer.mark("窗口已建");
  rig.now = 12.25;
  rig.tracer.mark("second");
  // The time is padded to eight characters with three decimals, so 1.5 gets three leading spaces
  // and 12.25 gets two.
  EXPECT_EQ(rig.err, (std::vector<std::string>{"   1.500  窗口已建", "  12.250  second"}));
  const std::string file = read_file(t / "boot_trace.log");
  const std::string head = "\n==== ";
  const std::string tail = "  t0_wall=1700000000.250 ====\n   1.500  窗口已建\n  12.250  second\n";
  // Guards the substr calls below, which throw when the start lies past the end of the text.
  ASSERT_GT(file.size(), head.size() + tail.size()) << file;
  EXPECT_TRUE(file.starts_with(head)) << file;
  // The wall-clock date differs from run to run, so only its 19-character shape is checked.
  EXPECT_TRUE(quorvel::testing::shaped_like(file.substr(head.size(), 19), "9999-99-99 99:99:99")) << file;
  EXPECT_EQ(file.substr(head.size() + 19), tail);
}

TEST(BootTrace, DisabledTracingWritesNothing) {
  TempDir t;
  TraceRig rig(bt::parse_trace_setting("0"), t.path());
  rig.tracer.mark("x");
  EXPECT_TRUE(rig.err.empty());
  EXPECT_TRUE(fs::is_empty(t.path()));
}

TEST(BootTrace, AnUnopenableFileIsTriedOnceAndStandardErrorStillGetsTheMarks) {
  TempDir t;
  TraceRig rig(bt::parse_trace_setting((t / "later/trace.log").string()));
  rig.tracer.mark("one");
  // The folder appears only after the first mark has failed. A second attempt at opening would now
  // succeed and create the file, so its absence proves there was none.
  fs::create_directory(t / "later");
  rig.tracer.mark("two");
  EXPECT_EQ(rig.err.size(), 2u);
  EXPECT_FALSE(fs::exists(t / "later/trace.log"));
}

TEST(StallWatch, MarksGapsOfAtLeastTheReportTime) {
  bt::StallWatch w;
  ASSERT_TRUE(w.begin(10.0));
  // A watch that is already running refuses a second start.
  EXPECT_FALSE(w.begin(10.0));
  struct Tick {
    double at;
    std::optional<double> gap;
  };
  // Each gap is measured from the tick before: 10.2 to 10.6 gives 0.4, 10.7 to 11.0 gives 0.3 and
  // is still reported, and 11.0 to 11.29 gives 0.29 and is not.
  const Tick ticks[] = {{10.1, std::nullopt}, {10.2, std::nullopt}, {10.6, 0.4},
                        {10.7, std::nullopt}, {11.0, 0.3},          {11.29, std::nullopt}};
  for (const Tick& k : ticks) {
    SCOPED_TRACE(k.at);
    const auto gap = w.tick(k.at);
    ASSERT_EQ(gap.has_value(), k.gap.has_value());
    if (gap) {
      EXPECT_NEAR(*gap, *k.gap, 1e-9);
    }
  }
  // The worst gap stays at 0.4 although a shorter one was reported later.
  EXPECT_NEAR(w.worst(), 0.4, 1e-9);
  EXPECT_EQ(bt::stall_line(0.4), "STALL 0.400s  (GUI 线程连续没轮到)");
  EXPECT_EQ(bt::stall_started_line(), "看门狗启动（每 100ms 一次，>300ms 记一行）");
}

TEST(HangDump, SettingIsAnIntervalAndAnOptionalPath) {
  struct Case {
    std::string_view value;
    std::optional<double> interval;
    const char* file;
  };
  // The text is split at the first colon only, so "-1:C:/dump.log" keeps the colon inside its
  // path. Zero and negative intervals parse here; start_hang_dump is what refuses them.
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"   ", std::nullopt, ""},
      {"5", 5.0, ""},
      {" 2.5:/tmp/dump.log ", 2.5, "/tmp/dump.log"},
      {"5:", 5.0, ""},
      {"often", std::nullopt, ""},
      {"often:/tmp/x", std::nullopt, ""},
      {"0", 0.0, ""},
      {"-1:C:/dump.log", -1.0, "C:/dump.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    const auto s = bt::parse_hang_dump_setting(c.value);
    ASSERT_EQ(s.has_value(), c.interval.has_value());
    if (!s) continue;
    EXPECT_EQ(s->interval_s, *c.interval);
    EXPECT_EQ(s->file, fs::path(c.file));
  }
}

TEST(HangDump, RefusedIntervalsAndUnopenableFilesOnlyMark) {
  TempDir t;
  TraceRig rig(bt::parse_trace_setting("1"), t.path());
  const auto data_dir = [&] { return t.path(); };
  EXPECT_FALSE(bt::start_hang_dump({0, {}}, rig.tracer, data_dir));
  EXPECT_FALSE(bt::start_hang_dump({-2, {}}, rig.tracer, data_dir));
  EXPECT_FALSE(bt::start_hang_dump({5, t / "missing/dump.log"}, rig.tracer, data_dir));
  ASSERT_EQ(rig.err.size(), 3u);
  EXPECT_NE(rig.err[0].find("卡死栈转储开不了：timeout must be greater than 0"), std::string::npos);
  EXPECT_NE(rig.err[2].find("卡死栈转储开不了：No such file or directory"), std::string::npos);
  // The file was opened and given its header even though the interval was refused, so its first
  // line shows 0.0s from the first call.
  EXPECT_TRUE(read_file(t / "hang_dump.log").starts_with("\n==== hang dump 每 0.0s 一份  "));
}

namespace {

// Lives in the dynamic symbol table (the test links with exported symbols),
// so the dump can name it.
[[gnu::noinline]] void quorvel_test_parked_thread(std::future<void> release, std::promise<void>& parked) {
  // The dump finds the thread under this name, so it is set before the promise tells the test to
  // go on.
  pthread_setname_np(pthread_self(), "parked");
  parked.set_value();
  release.wait();
  asm volatile("" ::: "memory");  // keeps this frame on the stack while waiting
}

}  // namespace

// Exported wrapper: internal linkage would hide the name from the dump.
void quorvel_test_park(std::future<void> release, std::promise<void>& parked) {
  quorvel_test_parked_thread(std::move(release), parked);
  // Something left to do after the call keeps it from becoming a tail call, which would drop this
  // frame and the name the test looks for.
  asm volatile("" ::: "memory");
}

TEST(HangDump, NamesTheFunctionsOfABlockedThread) {
  // ThreadSanitizer holds a signal back until its thread leaves the blocking
  // call it is in, so a thread parked in a futex wait never answers the dump.
  if (quorvel::UNDER_THREAD_SANITIZER)
    GTEST_SKIP() << "under ThreadSanitizer a signal does not reach a thread in a futex wait";
  TempDir t;
  std::promise<void> release, parked;
  std::thread blocked(quorvel_test_park, release.get_future(), std::ref(parked));
  // The dump must not start before the thread is inside the function it should name.
  parked.get_future().wait();

  const fs::path file = t / "stacks.txt";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  quorvel::write_thread_stacks(fd);
  ::close(fd);
  // Released and joined before the first assertion, because returning early with a joinable thread
  // would terminate the program.
  release.set_value();
  blocked.join();

  const std::string dump = read_file(file);
  const auto at = dump.find("\"parked\" (most recent call first):");
  ASSERT_NE(at, std::string::npos) << dump;
  // Cuts out one thread's part, up to the next "Thread " heading. For the last thread the search
  // finds nothing, the length becomes huge and substr stops at the end of the text.
  const std::string section = dump.substr(at, dump.find("Thread ", at) - at);
  EXPECT_NE(section.find("quorvel_test_park("), std::string::npos) << section;
}

// ---------------------------------------------------------------- the interval

using quorvel::DumpClock;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(HangDump, DumpTimesLieOnAFixedGrid) {
  const DumpClock::TimePoint start{seconds(100)};
  struct Case {
    const char* name;
    milliseconds after_start;
    milliseconds next;
  } cases[] = {
      {"before the first slot", milliseconds(500), milliseconds(2000)},
      {"a quick walk after the first dump", milliseconds(2300), milliseconds(4000)},
      {"a slow walk still inside its slot", milliseconds(3700), milliseconds(4000)},
      {"exactly on a slot: the one after", milliseconds(4000), milliseconds(6000)},
      {"a walk that ran over a slot skips it", milliseconds(4500), milliseconds(6000)},
      {"one that ran over two", milliseconds(8100), milliseconds(10000)},
  };
  // The result is the start plus the first multiple of the interval strictly greater than the time
  // passed: 3700 ms gives 4000, exactly 4000 gives 6000, and 8100 gives 10000.
  for (const auto& c : cases) {
    EXPECT_EQ(quorvel::next_dump_at(start, milliseconds(2000), start + c.after_start), start + c.next)
        << c.name;
  }
}

namespace {

// Time that moves only by the dumper's waits and by what the test's walks
// take. After `budget` waits the next wait holds until the dumper ends.
class SteppedDumpClock final : public DumpClock {
 public:
  explicit SteppedDumpClock(int budget) : budget_(budget) {}
  TimePoint now() override {
    std::lock_guard l(m_);
    return t_;
  }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, TimePoint until,
                  const std::function<bool()>& stop) override {
    {
      // This lock is given up before the blocking wait below; held any longer, it would lock out
      // now() and wait_parked().
      std::lock_guard l(m_);
      if (waits_ < budget_) {
        ++waits_;
        // Time jumps straight to the requested moment, but never backwards when a walk has already
        // gone past it.
        t_ = std::max(t_, until);
        return stop();
      }
      parked_ = true;
    }
    parked_cv_.notify_all();
    // Sleeps on the dumper's own lock and condition variable, so it releases that lock and ends
    // only once stop() holds.
    wake.wait(lock, stop);
    return true;
  }
  void advance(microseconds d) {
    std::lock_guard l(m_);
    t_ += d;
  }
  bool wait_parked() {
    std::unique_lock l(m_);
    // The limit of 20 seconds turns a dumper that never gets here into a failed test instead of a
    // hanging one.
    return parked_cv_.wait_for(l, seconds(20), [this] { return parked_; });
  }
  // Declared before t_, which is initialized from it.
  const TimePoint start{seconds(100)};

 private:
  std::mutex m_;
  std::condition_variable parked_cv_;
  TimePoint t_ = start;
  int budget_;
  int waits_ = 0;
  bool parked_ = false;
};

}  // namespace

// Dumps start every interval on the clock, however long each walk of the
// threads takes: a walk does not push the next dump back.
TEST(HangDump, KeepsItsIntervalWhateverAWalkTakes) {
  struct Case {
    const char* name;
    milliseconds walk;
    // For the 2.5 s walk, the dump at 2 ends at 4.5, past the slot at 4, so the next starts at 6;
    // that one ends at 8.5 and is followed by 10, then 14.
    std::vector<double> starts_s;
  } cases[] = {
      {"a quick walk", milliseconds(300), {2, 4, 6, 8}},
      {"a walk of most of the interval", milliseconds(1700), {2, 4, 6, 8}},
      {"a walk longer than the interval skips the slot it ran over", milliseconds(2500), {2, 6, 10, 14}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One wait comes before each dump, so a budget equal to the number of expected starts parks
    // the dumper right after the last of them.
    auto clock = std::make_shared<SteppedDumpClock>(static_cast<int>(c.starts_s.size()));
    std::vector<double> starts;
    quorvel::HangDumperOptions o;
    o.clock = clock;
    // Stands in for the real walk: it notes the start time, then moves the clock by the walk's
    // length. It ignores the descriptor, so the dumper can be given -1.
    o.write = [&](int) {
      starts.push_back(std::chrono::duration<double>(clock->now() - clock->start).count());
      clock->advance(c.walk);
    };
    {
      // The inner block ends the dumper before its recorded starts are compared; the parked wait
      // ensures that all budgeted dumps have run by then.
      quorvel::HangDumper dumper(2.0, -1, o);
      ASSERT_TRUE(clock->wait_parked());
    }
    EXPECT_EQ(starts, c.starts_s);
  }
}

namespace {

// Blocks the stack signal, so it never answers a dump.
void quorvel_test_deaf_thread(std::shared_future<void> release, std::promise<void>& ready) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, quorvel::stack_dump_signal());
  // The mask applies to this thread alone, and is set before ready is signalled so that no dump
  // can reach it unblocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pthread_setname_np(pthread_self(), "deaf");
  ready.set_value();
  release.wait();
}

}  // namespace

// Threads that never answer cost the answer wait once per walk together, not
// once each.
TEST(HangDump, ThreadsThatNeverAnswerShareOneWait) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Sized once and never grown, since the threads hold references to its elements.
  std::vector<std::promise<void>> ready(3);
  std::vector<std::thread> deaf;
  for (auto& r : ready) deaf.emplace_back(quorvel_test_deaf_thread, released, std::ref(r));
  for (auto& r : ready) r.get_future().wait();

  // Every look at the clock moves it on by 1 ms.
  std::atomic<long long> looks{0};
  quorvel::StackWalkOptions walk;
  walk.answer_wait = milliseconds(100);
  walk.now = [&] { return DumpClock::TimePoint{milliseconds(looks.fetch_add(1))}; };
  TempDir t;
  const fs::path file = t / "stacks.txt";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  quorvel::write_thread_stacks(fd, walk);
  ::close(fd);
  release.set_value();
  for (auto& d : deaf) d.join();

  // Each look counts as 1 ms, so one shared wait of 100 ms costs about 100 looks and three in a
  // row would cost about 300; the limit lies between.
  EXPECT_LT(looks.load(), 200) << "three threads that never answer waited for one after the other";
  const std::string dump = read_file(file);
  std::size_t silent = 0;
  // The search text spans the heading and the line below it, so a thread counts only when "<no
  // answer>" directly follows its name.
  for (std::size_t at = 0;
       (at = dump.find("\"deaf\" (most recent call first):\n  <no answer>", at)) != std::string::npos; ++at)
    ++silent;
  EXPECT_EQ(silent, 3u) << dump;
}

TEST(HangDump, WritesStacksAtTheIntervalIntoTheDataDirectory) {
  TempDir t;
  TraceRig rig(bt::parse_trace_setting("1"), t.path());
  auto dumper =
      bt::start_hang_dump(*bt::parse_hang_dump_setting("0.2"), rig.tracer, [&] { return t.path(); });
  ASSERT_TRUE(dumper);
  ASSERT_EQ(rig.err.size(), 1u);
  EXPECT_NE(rig.err[0].find("卡死栈转储已开（每 0.2s 一份 → " + (t / "hang_dump.log").string() + "）"),
            std::string::npos)
      << rig.err[0];
  // Wait (bounded) until the watchdog has written two dumps; each ends with
  // an empty line (the interval itself is timed above, on a test clock).
  const fs::path file = t / "hang_dump.log";
  // Skips to the end of the header line, then counts empty lines; stepping on by 2 passes the pair
  // just found. A file with no header yet counts as 0.
  auto dumps = [&] {
    const std::string s = read_file(file);
    std::size_t n = 0;
    for (std::size_t at = s.find("====\n");
         at != std::string::npos && (at = s.find("\n\n", at)) != std::string::npos; at += 2)
      ++n;
    return n;
  };
  // Polls every 50 ms for up to 600 rounds, about 30 seconds, though two dumps are due after 0.4
  // s, which leaves room for a slow machine.
  for (int i = 0; i < 600 && dumps() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(dumps(), 2u);
  // Ends the dumper before the final read and before the temporary folder is removed.
  dumper.reset();
  EXPECT_TRUE(read_file(file).starts_with("\n==== hang dump 每 0.2s 一份  "));
}
