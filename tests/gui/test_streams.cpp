/*
 * Checks that text written to an EmittingStream, directly or through a captured standard output,
 * reaches a receiver on the GUI thread as signals. Received collects those signals while its
 * wait_for runs the event loop, and StdoutToFile puts a file under the capture so that a test can
 * also read what was passed through. In the capture tests the file goes in before
 * install_as_stdout, and the stream must end before the file's descriptor is put back.
 */
#include "gui/streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <QCoreApplication>

#include "common/console.h"
#include "tests/foundation/temp_dir.h"
#include "tests/gui/qt_app.h"

using quorvel::gui::EmittingStream;
using quorvel::testing::read_file;
using quorvel::testing::TempDir;

namespace {

// Everything the stream emits, received on the GUI thread.
struct Received {
  explicit Received(EmittingStream& s) {
    // With context as receiver, text emitted on another thread is queued and handled where context
    // lives, so writes needs no lock.
    QObject::connect(&s, &EmittingStream::text_written, &context,
                     [this](const QString& t) { writes.push_back(t.toStdString()); });
  }
  // Processes events until `n` writes have arrived (bounded).
  bool wait_for(std::size_t n) {
    for (int i = 0; i < 3000 && writes.size() < n; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      // processEvents returns at once when nothing is queued; the sleep keeps the 3000 rounds from
      // being used up in an instant.
      if (writes.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return writes.size() >= n;
  }
  QObject context;
  std::vector<std::string> writes;
};

// Points descriptor 1 at a file for the test's lifetime.
struct StdoutToFile {
  explicit StdoutToFile(const std::filesystem::path& p) {
    // Text still buffered belongs to the old output, so it has to leave before the descriptor
    // changes.
    std::fflush(stdout);
    saved = ::dup(STDOUT_FILENO);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutToFile() {
    // Pushes buffered text into the file before descriptor 1 points back to the saved output.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
  }
  int saved;
};

}  // namespace

TEST(EmittingStream, EveryWriteIsOneSignalWithTheTextUnchanged) {
  quorvel::testing::QtApp app;
  EmittingStream stream;
  Received got(stream);
  stream.write("line");
  stream.write("\n");
  stream.write("");
  stream.flush();
  // The empty write counts as a signal, while flush adds none.
  EXPECT_EQ(got.writes, (std::vector<std::string>{"line", "\n", ""}));
}

TEST(EmittingStream, CarriesTheLinesOfEveryThreadAndEveryKindOfWrite) {
  quorvel::testing::QtApp app;
  TempDir t;
  StdoutToFile original(t / "stdout.txt");
  constexpr int THREADS = 4;
  constexpr int LINES = 200;
  std::vector<std::string> writes;
  {
    EmittingStream stream;
    Received got(stream);
    stream.install_as_stdout();
    std::vector<std::thread> threads;
    for (int th = 0; th < THREADS; ++th) {
      threads.emplace_back([th] {
        for (int i = 0; i < LINES; ++i) {
          const std::string line = "t" + std::to_string(th) + " " + std::to_string(i);
          // Rotates through print_line, stdio and a raw write: 67, 67 and 66 of the 200 lines.
          switch (i % 3) {
            case 0: quorvel::print_line(line); break;
            case 1:
              std::printf("%s\n", line.c_str());
              std::fflush(stdout);
              break;
            default: {
              const std::string raw = line + "\n";
              // Text and break go out in one write, as a pipe keeps a write this short in one
              // piece.
              EXPECT_EQ(::write(STDOUT_FILENO, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
            }
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    // 4 threads with 200 lines each give 1600 writes, because text and break arrive separately.
    ASSERT_TRUE(got.wait_for(2 * THREADS * LINES));
    writes = got.writes;
  }
  // Each line arrives as its text and then a line break, and each thread's
  // lines in the order it wrote them.
  std::map<int, int> next;
  for (std::size_t i = 0; i + 1 < writes.size(); i += 2) {
    ASSERT_EQ(writes[i + 1], "\n");
    const std::string& line = writes[i];
    ASSERT_EQ(line.front(), 't') << line;
    const int th = line[1] - '0';
    // next starts each thread at 0, so a lost, repeated or swapped line breaks the match.
    EXPECT_EQ(line, "t" + std::to_string(th) + " " + std::to_string(next[th]++));
  }
  for (int th = 0; th < THREADS; ++th) EXPECT_EQ(next[th], LINES);
  // The original standard output still received every line.
  const std::string copy = read_file(t / "stdout.txt");
  EXPECT_NE(copy.find("t3 199\n"), std::string::npos);
  EXPECT_NE(copy.find("t0 0\n"), std::string::npos);
}

TEST(EmittingStream, PrintingNeverWaitsForABusyReceiver) {
  quorvel::testing::QtApp app;
  TempDir t;
  StdoutToFile original(t / "stdout.txt");
  EmittingStream stream;
  Received got(stream);
  stream.install_as_stdout();
  // Far more than a pipe holds, while the GUI thread runs no events.
  const std::string line(200, 'x');
  auto printer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 5000; ++i) quorvel::print_line(line);
  });
  ASSERT_EQ(printer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(got.writes.empty());
  // 5000 lines, each as text and break, make 10000 writes.
  EXPECT_TRUE(got.wait_for(10000));
}

TEST(EmittingStream, AnUnfinishedLineIsPassedOnWhenTheCaptureEnds) {
  quorvel::testing::QtApp app;
  TempDir t;
  StdoutToFile original(t / "stdout.txt");
  auto stream = std::make_unique<EmittingStream>();
  Received got(*stream);
  stream->install_as_stdout();
  std::printf("no line break");
  stream.reset();  // restores standard output after draining the pipe
  QCoreApplication::processEvents();
  // The receiver gets a closing break that the file does not.
  EXPECT_EQ(got.writes, (std::vector<std::string>{"no line break", "\n"}));
  EXPECT_EQ(read_file(t / "stdout.txt"), "no line break");
  std::printf("after\n");
  std::fflush(stdout);
  EXPECT_EQ(read_file(t / "stdout.txt"), "no line breakafter\n");
}
