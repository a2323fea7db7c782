#pragma once
// How much freed heap the process keeps, and when it gives pages back.
//
// The allocator serves each thread from one of several arenas and keeps what
// a thread frees in that thread's arena: a large block of memory freed on one
// thread is no room for a block another thread asks for, which takes new
// pages instead. A process whose threads each build and drop large trees in
// turn grows by what every arena once held, not by what is alive at once.
// Three settings bound that:
//  - at most HeapArenaLimit arenas (CapHeapArenas, at start, before any
//    thread is made): the memory one thread frees is soon taken again by
//    the others of its arena. A hundred request threads on three cores are
//    served as fast with eight as with the allocator's default (eight per
//    core) as long as no other lock is held around each allocation (SQLite's
//    memory tally was one, database/SQLite.cpp); with the default's arenas
//    the peak under hostile documents passes its bound (bench/heap);
//  - an arena keeps at most HeapTopKeptBytes free at its top (the server sets
//    the allocator's trim threshold to it);
//  - after a large block of work, GiveFreedHeapBack returns the freed pages
//    of every arena to the system.
#include <cstdint>

inline constexpr int HeapArenaLimit = 8;
inline constexpr std::uint64_t HeapTopKeptBytes = 8ull << 20;

// Caps the allocator's arenas at HeapArenaLimit. Call first in main: an arena
// made before the call stays.
void CapHeapArenas();

// Returns the whole free pages of every arena to the system, and the top of
// the calling thread's arena down to the allocator's top pad. It takes each
// arena's lock in turn and touches every free block: for the end of a large
// piece of work (a tree of megabytes), not for every request.
void GiveFreedHeapBack();
