#pragma once
// Allocation-light stacks for parsers and the event machinery. Each starts in
// storage the caller provides (often a stack array) and touches the heap only
// when that is full.
//
// - BlockStack: blocks that double in size; elements never move, so an
//   element's address stays valid while it is on the stack.
// - FixedRecordArray: a fixed number of records in the caller's buffer;
//   StackFull when it is full.
// - ChunkedStack: chained chunks that double in size, with one freed chunk
//   kept for reuse so a stack that breathes around a chunk edge does not
//   allocate on every push.
//
// None of them is synchronised: each belongs to one thread or to its owner's lock.
#include <cstdint>

#include "foundation/errors/Exceptions.h"

VLT_DECLARE_EXCEPTION(StackFull, DebuggableException);

// Element i lives at logical byte offset i x element size. Block 0 is the
// caller's; block k (1..23) has first size x 2^k bytes and holds the logical
// offsets from first size x (2^k - 1) up to first size x (2^(k+1) - 1).
//
//   std::uint64_t first[8];
//   BlockStack stack(sizeof(std::uint64_t), first, first + 8);
//   auto* slot = static_cast<std::uint64_t*>(stack.Push());
class BlockStack {
 public:
  static constexpr unsigned BlockCount = 24;

  // The first block's size must be a non-zero multiple of the element size.
  BlockStack(std::uint32_t elementSize, void* firstBlockBegin, void* firstBlockEnd);
  ~BlockStack();
  BlockStack(const BlockStack&) = delete;
  BlockStack& operator=(const BlockStack&) = delete;

  // The address for one more element, allocating its block when needed.
  // StackFull beyond the last block (first size x (2^24 - 1) bytes).
  void* Push();
  // Drops n elements (at most Count()) and frees the blocks no longer needed,
  // keeping memory for up to twice the remaining size.
  void Pop(std::uint32_t n);
  // Drops the element only when it is the newest one.
  void PopIfLast(const void* element);
  // Count 0; frees every allocated block.
  void Clear();

  std::uint32_t Count() const { return count_; }
  // Address of element i (i < Count()).
  void* At(std::uint32_t i) const;

 private:
  void FreeBlocksFrom(unsigned block);

  std::uint32_t elementSize_;
  std::uint32_t firstSize_;
  std::uint32_t count_ = 0;
  std::uint8_t* blocks_[BlockCount] = {};
};

// Records fill the caller's buffer from its end downward; the top is the
// newest record.
class FixedRecordArray {
 public:
  FixedRecordArray(void* buffer, std::uint32_t recordSize, std::uint32_t recordCount);

  // Room for one record of the array's record size; StackFull when full.
  void* Push() { return Push(recordSize_); }
  // Room for one record of the given size; StackFull when it does not fit.
  void* Push(std::uint32_t recordSize);
  // Drops the record when it is the top one.
  void PopIfTop(const void* record);
  // Drops n records (at most Count()).
  void Pop(std::uint32_t n);

  std::uint32_t Count() const { return count_; }
  void* Top() const { return count_ ? top_ : nullptr; }

 private:
  std::uint8_t* begin_;
  std::uint8_t* end_;
  std::uint32_t recordSize_;
  std::uint32_t count_ = 0;
  std::uint8_t* top_;
};

// A stack in chained chunks. The first chunk is the caller's; each later chunk
// is a heap block of a 32-byte descriptor followed by twice the size of the
// chunk before it. Each chunk fills from its end downward.
class ChunkedStack {
 public:
  ChunkedStack(void* firstChunkBegin, void* firstChunkEnd, std::uint32_t elementSize);
  ~ChunkedStack();
  ChunkedStack(const ChunkedStack&) = delete;
  ChunkedStack& operator=(const ChunkedStack&) = delete;

  // Room for one more element (the new top).
  void* Push();
  // Drops the top element.
  void Pop();
  // Drops n elements (at most Count()); n equal to the count is Clear.
  void Pop(std::uint32_t n);
  // Drops all elements and returns to the first chunk; keeps one spare chunk.
  void Clear();

  std::uint32_t Count() const { return count_; }
  void* Top() const { return count_ ? top_ : nullptr; }

 private:
  struct Chunk {
    std::uint8_t* begin;
    std::uint8_t* end;
    Chunk* older;
    std::uint64_t unused;  // pads the descriptor to 32 bytes
  };
  static_assert(sizeof(Chunk) == 32, "chunk descriptors are 32 bytes");

  Chunk* NewChunk(std::uint64_t dataSize);
  // Position of the lowest element of a full chunk.
  std::uint8_t* FullTop(const Chunk* chunk) const;
  // Makes the chunk below the current one current (the current one is empty).
  void StepDown();

  Chunk first_;
  std::uint32_t elementSize_;
  Chunk* current_;
  Chunk* spare_ = nullptr;
  std::uint32_t count_ = 0;
  std::uint8_t* top_;
};
