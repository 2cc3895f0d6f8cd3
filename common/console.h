// Printed output of the whole program. Every layer prints its messages as
// whole lines through print_line. A line goes at once to every capture that
// is installed (how tests and the window's log read what was printed) and
// into the printer's queue for standard output, in the order of printing
// across all threads; a thread of the printer's own writes the queue out.
//
// Nobody but that writer ever waits for standard output: a terminal that
// is not read, or a pipe nobody drains, blocking or not, holds up no thread
// that prints. The queue holds at most QUEUED_BYTES; a line that finds no
// room is not written, and once room returns the lines left out are
// counted in one line of their own in their place ("… N lines not written
// to standard output", in the window's language), so memory stays bounded
// whatever standard output does.
//
// When the writer runs: at once for a line after a quiet spell; during a
// burst once every few milliseconds, so that a busy server pays for one
// write a period rather than one a line; and before the program ends
// (returning from main, exit, or a fatal signal through
// write_printed_lines_from_signal), for at most EXIT_WAIT.
//
// Threads: every function may be called from any thread. Errors: none are
// reported; a standard output that refuses bytes for good (closed) loses
// them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The most bytes that wait for standard output.
inline constexpr std::size_t QUEUED_BYTES = std::size_t{1} << 20;
// How long the end of the program, and write_printed_lines, wait at most
// for standard output to take what is queued.
inline constexpr std::chrono::milliseconds EXIT_WAIT{2000};

// Prints one line (a newline is added) to standard output and to every capture.
void print_line(std::string_view line);

// Waits until the queue is written out, at most EXIT_WAIT; true when it was.
bool write_printed_lines();

// Writes what is queued straight to its descriptor, from a signal handler
// (async-signal-safe: no lock, no allocation), after the writer's write
// under way and the lines other threads are queueing; the writer writes no
// more, and a thread that prints from then on waits in print_line for the
// process's end, so that nothing it does next (a reply to a client) comes
// before its line is out. Waits at most EXIT_WAIT for that write and those
// lines, and for a full descriptor.
void write_printed_lines_from_signal();

// Makes a crash (SIGSEGV, SIGABRT, SIGBUS) write what is queued, with
// write_printed_lines_from_signal, before the signal's default action ends
// the process. Once per process; later calls do nothing.
void write_printed_lines_on_crash();

// The text of the line that counts lines left out, with "{count}" where
// their number goes. Up to 200 bytes are kept.
void set_unwritten_lines_note(std::string_view text);

// A thread that prints through print_line but also writes to descriptor 1
// directly keeps the two in order while a LineTap is installed; a thread
// that does not (a client of the control port) says so with a
// GatheredLines while it runs, sparing each of its lines the look at the
// tap's direct bytes.
class GatheredLines {
 public:
  GatheredLines();
  ~GatheredLines();
  GatheredLines(const GatheredLines&) = delete;
  GatheredLines& operator=(const GatheredLines&) = delete;
};

// While the window shows the output (foundation/stdout_capture.h):
// descriptor 1 is a pipe of the tap's, and the queue goes to the original
// standard output instead. The tap's calls run under the printer's lock and
// must neither print nor wait for long.
class LineTap {
 public:
  virtual ~LineTap() = default;
  // Passes on what reached descriptor 1 directly since the last call
  // (queue_direct_output for standard output). Called before each line of
  // a thread without a GatheredLines, and by drain_line_tap.
  virtual void drain() = 0;
  // A printed line, without its line break.
  virtual void line(std::string_view text) = 0;
};

// Installs `tap` with the descriptor the queue is written to from now on
// (the printer keeps a duplicate of its own), or with nullptr goes back to
// descriptor 1. `read_fd` is the tap's pipe, which a fatal signal drains.
void set_line_tap(LineTap* tap, int output_fd, int read_fd);
// Runs the tap's drain under the printer's lock.
void drain_line_tap();
// From the tap's drain: bytes that reached descriptor 1 directly, queued
// for standard output as they are.
void queue_direct_output(std::string_view bytes);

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
