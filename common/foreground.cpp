/*
 * Counts the marks alive on each thread, so a nested mark's end leaves the outer standing.
 */
#include "common/foreground.h"

namespace quorvel {

namespace {

thread_local int foreground_marks = 0;

}  // namespace

ForegroundThread::ForegroundThread() { ++foreground_marks; }

ForegroundThread::~ForegroundThread() { --foreground_marks; }

bool on_foreground_thread() { return foreground_marks > 0; }

}  // namespace quorvel
