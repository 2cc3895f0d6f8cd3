// A program that prints a burst of lines and ends with most of them still
// queued: by returning from main, or with the argument "abort" by a crash
// (SIGABRT) after the crash writer was installed.
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/console.h"

int main(int argc, char** argv) {
  const bool crash = argc > 1 && std::strcmp(argv[1], "abort") == 0;
  if (crash) quorvel::write_printed_lines_on_crash();
  static auto* gathered = new quorvel::GatheredLines;  // never ended: reachable to the end
  (void)gathered;
  for (int i = 0; i < 200; ++i) quorvel::print_line("burst line " + std::to_string(i));
  if (crash) std::abort();
  return 0;
}
