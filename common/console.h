// Printed output of the whole program. Every layer prints its messages as
// whole lines through print_line, which writes them to standard output under
// one lock (so lines of different threads never interleave) and hands them to
// any capture that is installed, which is how tests read what was printed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Writes one line (a newline is added) to standard output and to every capture.
void print_line(std::string_view line);

// Collects every printed line while it lives; captures may nest and overlap.
// Lines still go to standard output as well.
class LineCapture {
 public:
  LineCapture();
  ~LineCapture();
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;

  std::vector<std::string> lines() const;
  bool contains(std::string_view text) const;  // any line holding text
  void clear();

  struct State;  // shared with the printer

 private:
  State* state_;
};

}  // namespace quorvel
