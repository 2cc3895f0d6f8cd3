// Foreground threads: a thread of the program's own interface (the window's
// GUI thread) marks itself while it lives, and timed work it begins (a
// joint move's motor starts that wait for their moment) is seen through
// before that interface lets the program end, the way a program's
// foreground threads keep it alive. Work begun on any other thread (client
// connections, executors, the server's start) ends with the program.
//
// Threads: the mark belongs to the calling thread only. Ownership: a
// ForegroundThread marks its thread from its construction to its
// destruction; marks nest. Errors: none.
#pragma once

namespace quorvel {

class ForegroundThread {
 public:
  ForegroundThread();
  ~ForegroundThread();
  ForegroundThread(const ForegroundThread&) = delete;
  ForegroundThread& operator=(const ForegroundThread&) = delete;
};

// True while a ForegroundThread of the calling thread lives.
bool on_foreground_thread();

}  // namespace quorvel
