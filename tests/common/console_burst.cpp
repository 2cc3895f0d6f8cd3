// A program that prints a burst of lines and ends by returning from main,
// with most of them still held by the printer.
#include <string>

#include "common/console.h"

int main() {
  new quorvel::GatheredLines;  // never ended: the lines are still held when main returns
  for (int i = 0; i < 200; ++i) quorvel::print_line("burst line " + std::to_string(i));
  return 0;
}
