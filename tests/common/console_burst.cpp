// A program that prints a burst of lines and ends with most of them still
// queued: by returning from main, or with the argument "abort" by a crash
// (SIGABRT) after the crash writer was installed. With "race" three threads
// print numbered lines without pause, each telling standard error the
// number of every line once print_line returned, until the main thread
// crashes (SIGABRT) amid them.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/console.h"

namespace {

[[noreturn]] void race() {
  quorvel::write_printed_lines_on_crash();
  std::atomic<int> printed{0};
  for (int t = 0; t < 3; ++t) {
    std::thread([t, &printed] {
      for (int i = 0;; ++i) {
        const std::string number = std::to_string(t) + " " + std::to_string(i);
        quorvel::print_line("line " + number);
        const std::string told = number + "\n";
        (void)::write(STDERR_FILENO, told.data(), told.size());
        ++printed;
      }
    }).detach();
  }
  while (printed < 3000) std::this_thread::yield();
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "race") == 0) race();
  const bool crash = argc > 1 && std::strcmp(argv[1], "abort") == 0;
  if (crash) quorvel::write_printed_lines_on_crash();
  static auto* gathered = new quorvel::GatheredLines;  // never ended: reachable to the end
  (void)gathered;
  for (int i = 0; i < 200; ++i) quorvel::print_line("burst line " + std::to_string(i));
  if (crash) std::abort();
  return 0;
}
