#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace velmora {

// Memory for pictures, 64-byte aligned, whose pages are present and already
// written once. On a virtual machine the first write to a fresh page costs
// far more than a picture's own work (a 1170x2532 image takes 40 to 160 ms
// where its conversion takes 1), and a stream's first pictures would pay it
// for every buffer the decoder and the converter fill. So, while a stream
// may be coming, released memory is kept in a process-wide reserve, capped,
// and handed out again, and a receiver can warm the reserve before a stream
// starts. Large blocks ask for huge pages, which fault in far faster.
//
// Fresh memory is zero-filled; memory from the reserve holds what its last
// user wrote.
void* allocatePopulatedMemory(std::size_t bytes);
// Gives memory from allocatePopulatedMemory back to the reserve, or to the
// system when nothing holds the reserve or it is full; null is ignored.
void releasePopulatedMemory(void* memory);
// The reserve keeps memory only while a hold lives: when the last one goes,
// what it keeps returns to the system, so that an idle receiver holds none.
std::shared_ptr<void> holdPopulatedMemoryReserve();
// Adds a block of each size to the reserve, every page written, on a thread
// of its own; returns at once. What the reserve cannot hold, or anything
// while nothing holds it, is skipped.
void warmPopulatedMemory(std::vector<std::size_t> sizes);
// Waits until every warming asked for so far is done (tests and tools).
void waitForPopulatedMemoryWarming();
// What the reserve holds now, in bytes.
std::size_t populatedMemoryReserveHeldBytes();

// A decoder's own tables (a stream's, and each picture's beside its
// planes) come from the C heap of the thread that decodes, and a stream's
// first two pictures would fault them in page by page. Writes `bytes` of the
// calling thread's heap in, and from the first call on keeps freed heap
// blocks of up to 32 MB in the heap instead of handing each back to the
// system, so that the tables a stream asks for find written pages.
void warmHeapOfThisThread(std::size_t bytes);
// Gives the free memory of every heap back to the system: for a stream's
// end, so that an idle receiver keeps none of what it warmed.
void trimHeaps();
// Thread stacks of 2 MiB and one malloc heap shared by every thread, for every thread
// started after it: call it first in main, before any thread starts.
void sizeThreadsForAModestFootprint();

// The largest total the reserve keeps. A block goes to a request it holds
// and that takes at least half of it.
inline constexpr std::size_t populatedMemoryReserveBytes = 192u << 20;

}  // namespace velmora
