// print_line's bytes on standard output: whole, in order after what a
// library left in the C stream, and through a pipe that is non-blocking and
// smaller than the line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "common/console.h"

namespace quorvel {
namespace {

// Standard output sent to a pipe of one page while it lives; what came
// through is read by a thread of its own, a little at a time.
class PipedStdout {
 public:
  explicit PipedStdout(bool nonblocking) {
    std::fflush(stdout);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    if (nonblocking) ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    read_end_ = fds[0];
    reader_ = std::thread([this] {
      char chunk[512];
      for (ssize_t n; (n = ::read(read_end_, chunk, sizeof chunk)) > 0;) {
        got_.append(chunk, static_cast<std::size_t>(n));
        std::this_thread::yield();
      }
    });
  }
  ~PipedStdout() { restore(); }

  // Standard output put back; everything that came through the pipe.
  const std::string& restore() {
    if (saved_ >= 0) {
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

}  // namespace
}  // namespace quorvel
