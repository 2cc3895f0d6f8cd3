// print_line's bytes on standard output: whole, in order after what a
// library left in the C stream, through a pipe that is non-blocking and
// smaller than the line, in the order of printing when threads print in a
// burst, written when queued lines have nobody to push them out (the end of
// the program, a crash), and never waited for when nobody reads them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "tests/foundation/temp_dir.h"

namespace quorvel {
namespace {

// Standard output sent to a pipe of one page while it lives; what came
// through is read by a thread of its own, a little at a time.
class PipedStdout {
 public:
  // With read_now false nothing is read until start_reading.
  explicit PipedStdout(bool nonblocking, bool read_now = true) {
    std::fflush(stdout);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    if (nonblocking) ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    read_end_ = fds[0];
    if (read_now) start_reading();
  }
  ~PipedStdout() { restore(); }

  void start_reading() {
    reader_ = std::thread([this] {
      char chunk[512];
      for (ssize_t n; (n = ::read(read_end_, chunk, sizeof chunk)) > 0;) {
        {
          std::lock_guard l(mutex_);
          got_.append(chunk, static_cast<std::size_t>(n));
        }
        std::this_thread::yield();
      }
    });
  }

  // True once `text` has come through, within 10 s.
  bool came(std::string_view text) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard l(mutex_);
        if (got_.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Standard output put back; everything that came through the pipe.
  const std::string& restore() {
    if (saved_ >= 0) {
      if (!reader_.joinable()) start_reading();
      write_printed_lines();
      std::fflush(stdout);
      ::dup2(saved_, STDOUT_FILENO);  // the pipe's last write end closes: the reader ends
      ::close(saved_);
      saved_ = -1;
      reader_.join();
      ::close(read_end_);
    }
    return got_;
  }

 private:
  int saved_ = -1;
  int read_end_ = -1;
  std::mutex mutex_;
  std::string got_;
  std::thread reader_;
};

TEST(PrintLine, ComesOutWholeAfterWhatTheStreamHeld) {
  struct Case {
    const char* name;
    bool nonblocking;
    std::size_t line_bytes;
  };
  const Case cases[] = {
      {"short line, blocking pipe", false, 40},
      {"line of many pipefuls, blocking pipe", false, 200'000},
      {"short line, non-blocking pipe", true, 40},
      {"line of many pipefuls, non-blocking pipe", true, 200'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line;
    for (std::size_t i = 0; i < c.line_bytes; ++i) line += static_cast<char>('a' + i % 26);
    PipedStdout piped(c.nonblocking);
    std::fputs("left in the stream|", stdout);  // no line break: it stays in the stream's buffer
    print_line(line);
    print_line("");
    const std::string& got = piped.restore();
    EXPECT_EQ(got.size(), 19 + line.size() + 2);
    EXPECT_TRUE(got == "left in the stream|" + line + "\n\n");
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(PrintLine, ABurstOfManyThreadsComesOutInTheOrderPrinted) {
  LineCapture capture;
  PipedStdout piped(false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      std::optional<GatheredLines> gathered;
      if (t % 2 == 0) gathered.emplace();  // half of them gather, half write at once
      for (int i = 0; i < 500; ++i) print_line("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  const std::vector<std::string> written = lines_of(piped.restore());
  EXPECT_EQ(written.size(), 2000u);
  EXPECT_TRUE(written == capture.lines());
}

TEST(PrintLine, HeldLinesAreWrittenWithoutAnotherLineAndAtTheEnd) {
  PipedStdout piped(false);
  GatheredLines gathered;
  print_line("first of a burst");
  print_line("second of a burst, held");  // nothing comes after it
  EXPECT_TRUE(piped.came("second of a burst, held\n"));

  // A program that ends with lines queued writes them, whether it returns
  // from main or crashes; a child made by fork prints its own lines at once
  // and does not write its parent's queued ones a second time.
  for (const char* ending : {"", " abort"}) {
    SCOPED_TRACE(*ending ? "crash" : "return from main");
    std::fflush(stdout);
    FILE* burst = ::popen((std::string(QUORVEL_CONSOLE_BURST_PATH) + ending).c_str(), "r");
    ASSERT_NE(burst, nullptr);
    std::string from_burst;
    char chunk[512];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, burst)) > 0;) from_burst.append(chunk, n);
    ::pclose(burst);
    const std::vector<std::string> burst_lines = lines_of(from_burst);
    ASSERT_EQ(burst_lines.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(burst_lines[i], "burst line " + std::to_string(i));
  }

  print_line("parent before the fork");
  print_line("parent held at the fork");
  std::fflush(stdout);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    print_line("child line");
    std::exit(0);
  }
  ::waitpid(child, nullptr, 0);
  const std::vector<std::string> written = lines_of(piped.restore());
  int parents = 0, children = 0;
  for (const std::string& line : written) {
    parents += line == "parent held at the fork";
    children += line == "child line";
  }
  EXPECT_EQ(parents, 1);
  EXPECT_EQ(children, 1);
}

TEST(PrintLine, ACrashAmidPrintingThreadsLeavesOutNoLineWhosePrintingEnded) {
  // The threads go on while the crash writes the queue out: a line whose
  // print_line returned (and whose client may have had its answer) must be
  // in what was written. Each run crashes at a moment of its own.
  testing::TempDir dir;
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string told_path = (dir.path() / "told.txt").string();
    std::fflush(stdout);
    // exec: no shell of popen's that would tell the crash on standard error.
    FILE* burst =
        ::popen(("exec " + std::string(QUORVEL_CONSOLE_BURST_PATH) + " race 2>" + told_path).c_str(), "r");
    ASSERT_NE(burst, nullptr);
    std::string from_burst;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, burst)) > 0;) from_burst.append(chunk, n);
    ::pclose(burst);
    std::set<std::string> written;
    for (const std::string& line : lines_of(from_burst)) written.insert(line);
    std::ifstream told_file(told_path);
    int told = 0, missing = 0;
    for (std::string number; std::getline(told_file, number);) {
      ++told;
      if (!written.count("line " + number)) ++missing;
    }
    EXPECT_GE(told, 3000);
    EXPECT_EQ(missing, 0) << "of " << told << " lines whose print_line had returned";
  }
}

TEST(PrintLine, NeverWaitsForAStandardOutputNobodyReads) {
  // Far more than the pipe and the queue hold: the lines beyond them are
  // left out and counted in their place, once the pipe is read again.
  constexpr int LINES = 30'000;
  // The note speaks the language the program set last; here, the one this
  // test reads.
  set_unwritten_lines_note("… {count} lines not written to standard output");
  for (const bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking ? "non-blocking pipe" : "blocking pipe");
    LineCapture capture;
    PipedStdout piped(nonblocking, false);
    const std::string filler(90, 'x');
    auto printing = std::async(std::launch::async, [&] {
      GatheredLines gathered;
      for (int i = 0; i < LINES; ++i) print_line("line " + std::to_string(i) + " " + filler);
    });
    ASSERT_EQ(printing.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "a printing thread waited for standard output";
    EXPECT_EQ(capture.lines().size(), static_cast<std::size_t>(LINES)) << "captures get every line at once";
    piped.start_reading();
    ASSERT_TRUE(piped.came(" lines not written to standard output\n"));
    print_line("after the pause");
    // Every line in order, each gap counted where it was; the count after
    // the pipe had taken some, and at the end.
    const std::vector<std::string> written = lines_of(piped.restore());
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), "after the pause");
    const std::string note_before = "… ", note_after = " lines not written to standard output";
    int next = 0, notes = 0;
    for (std::size_t i = 0; i + 1 < written.size(); ++i) {
      const std::string& w = written[i];
      if (w.starts_with(note_before) && w.ends_with(note_after)) {
        const int left_out = std::stoi(w.substr(note_before.size()));
        EXPECT_GT(left_out, 0);
        next += left_out;
        ++notes;
        continue;
      }
      ASSERT_EQ(w, "line " + std::to_string(next) + " " + filler);
      ++next;
    }
    EXPECT_EQ(next, LINES);
    EXPECT_GE(notes, 1);
  }
}

}  // namespace
}  // namespace quorvel
