// A program that prints a burst of lines and ends by returning from main,
// with most of them still held by the printer.
#include <string>

#include "common/console.h"

int main() {
  static auto* gathered = new quorvel::GatheredLines;  // never ended: lines are still held at the end
  (void)gathered;
  for (int i = 0; i < 200; ++i) quorvel::print_line("burst line " + std::to_string(i));
  return 0;
}
