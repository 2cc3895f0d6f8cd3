// How the process's allocator treats large blocks given back.
//
// By default the C library returns a freed block of more than about 128 KiB
// to the system at once (it was mapped on its own), and trims the heap's
// free top beyond 128 KiB. A program that reads multi-megabyte texts (a
// scene fetched from the cloud is up to 5 MiB, a reply up to 16 MiB) then
// pays for fresh pages on every read: the JSON reader's token buffers grow
// by doubling from empty, and each step touches new memory, so most of the
// read's time goes to page faults and copies rather than to reading. Kept
// for reuse, the same blocks serve the next read.
//
// Threads: call once at the start, before other threads run.
#pragma once

namespace quorvel {

// Blocks up to 32 MiB come from the heap, and up to 64 MiB of free heap top
// stays with the process. Where the C library offers no such settings, this
// does nothing.
void keep_large_blocks_for_reuse();

}  // namespace quorvel
