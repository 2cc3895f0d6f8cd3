// Printed output of the whole program. Every layer prints its messages as
// whole lines through print_line, which writes them to standard output under
// one lock (so lines of different threads never interleave, and come out in
// the order they were printed) and hands them to any capture that is
// installed, which is how tests read what was printed.
//
// A line is written at once, after any held ones, unless a thread that
// gathers its lines (see GatheredLines) prints it within a few milliseconds
// of the last write: then it is held and written with the others a few
// milliseconds later by a thread of the printer's own (or at once when the
// held lines pass 64 KiB, when any other thread prints, or when the program
// ends by returning from main or calling exit), so that a busy server pays
// for one write a period rather than one a line. Captures get every line at
// once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Prints one line (a newline is added) to standard output and to every capture.
void print_line(std::string_view line);

// Writes out the lines print_line still holds.
void write_printed_lines();

// While one lives on a thread, the lines that thread prints in a burst may
// be held for a few milliseconds (see print_line). Meant for a thread that
// serves a client: its held lines keep their place among all printed lines,
// but a direct write to standard output (not through print_line) may
// overtake them. The held lines are written when the thread's last one ends.
class GatheredLines {
 public:
  GatheredLines();
  ~GatheredLines();
  GatheredLines(const GatheredLines&) = delete;
  GatheredLines& operator=(const GatheredLines&) = delete;
};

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
