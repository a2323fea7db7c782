#include "foundation/containers/SmallContainers.h"

#include <bit>
#include <new>

namespace {

// floor(log2(x + 1)) for x >= 0.
unsigned BlockIndex(std::uint64_t x) { return static_cast<unsigned>(std::bit_width(x + 1) - 1); }

}  // namespace

// ---- BlockStack ----

BlockStack::BlockStack(std::uint32_t elementSize, void* firstBlockBegin, void* firstBlockEnd)
    : elementSize_(elementSize),
      firstSize_(static_cast<std::uint32_t>(static_cast<std::uint8_t*>(firstBlockEnd) -
                                            static_cast<std::uint8_t*>(firstBlockBegin))) {
  blocks_[0] = static_cast<std::uint8_t*>(firstBlockBegin);
}

BlockStack::~BlockStack() { FreeBlocksFrom(1); }

void* BlockStack::At(std::uint32_t i) const {
  const std::uint64_t offset = std::uint64_t{elementSize_} * i;
  const unsigned k = BlockIndex(offset / firstSize_);
  return blocks_[k] + (offset + firstSize_ - (std::uint64_t{firstSize_} << k));
}

void* BlockStack::Push() {
  const std::uint64_t offset = std::uint64_t{elementSize_} * count_;
  const unsigned k = BlockIndex(offset / firstSize_);
  if (k >= BlockCount) throw StackFull();
  if (blocks_[k] == nullptr) {
    blocks_[k] = static_cast<std::uint8_t*>(::operator new(std::uint64_t{firstSize_} << k));
  }
  ++count_;
  return blocks_[k] + (offset + firstSize_ - (std::uint64_t{firstSize_} << k));
}

void BlockStack::Pop(std::uint32_t n) {
  count_ = n < count_ ? count_ - n : 0;
  const std::uint64_t size = std::uint64_t{elementSize_} * count_;
  FreeBlocksFrom(BlockIndex(2 * size / firstSize_) + 1);
}

void BlockStack::PopIfLast(const void* element) {
  if (count_ != 0 && At(count_ - 1) == element) Pop(1);
}

void BlockStack::Clear() {
  count_ = 0;
  FreeBlocksFrom(1);
}

void BlockStack::FreeBlocksFrom(unsigned block) {
  // Blocks are allocated in order, so the first missing one ends the walk.
  for (unsigned k = block < 1 ? 1 : block; k < BlockCount && blocks_[k] != nullptr; ++k) {
    ::operator delete(blocks_[k]);
    blocks_[k] = nullptr;
  }
}

// ---- FixedRecordArray ----

FixedRecordArray::FixedRecordArray(void* buffer, std::uint32_t recordSize, std::uint32_t recordCount)
    : begin_(static_cast<std::uint8_t*>(buffer)),
      end_(begin_ + std::uint64_t{recordSize} * recordCount),
      recordSize_(recordSize),
      top_(end_) {}

void* FixedRecordArray::Push(std::uint32_t recordSize) {
  if (static_cast<std::uint64_t>(top_ - begin_) < recordSize || recordSize == 0) throw StackFull();
  top_ -= recordSize;
  ++count_;
  return top_;
}

void FixedRecordArray::PopIfTop(const void* record) {
  if (count_ != 0 && record == top_) Pop(1);
}

void FixedRecordArray::Pop(std::uint32_t n) {
  if (n > count_) n = count_;
  count_ -= n;
  top_ += std::uint64_t{recordSize_} * n;
  if (top_ > end_ || count_ == 0) top_ = end_;
}

// ---- ChunkedStack ----

ChunkedStack::ChunkedStack(void* firstChunkBegin, void* firstChunkEnd, std::uint32_t elementSize)
    : first_{static_cast<std::uint8_t*>(firstChunkBegin), static_cast<std::uint8_t*>(firstChunkEnd), nullptr, 0},
      elementSize_(elementSize),
      current_(&first_),
      top_(first_.end) {}

ChunkedStack::~ChunkedStack() {
  for (Chunk* c = current_; c != &first_;) {
    Chunk* older = c->older;
    ::operator delete(c);
    c = older;
  }
  ::operator delete(spare_);
}

ChunkedStack::Chunk* ChunkedStack::NewChunk(std::uint64_t dataSize) {
  auto* raw = static_cast<std::uint8_t*>(::operator new(sizeof(Chunk) + dataSize));
  auto* chunk = new (raw) Chunk{raw + sizeof(Chunk), raw + sizeof(Chunk) + dataSize, nullptr, 0};
  return chunk;
}

std::uint8_t* ChunkedStack::FullTop(const Chunk* chunk) const {
  const std::uint64_t size = static_cast<std::uint64_t>(chunk->end - chunk->begin);
  return chunk->end - size / elementSize_ * elementSize_;
}

void* ChunkedStack::Push() {
  if (static_cast<std::uint64_t>(top_ - current_->begin) < elementSize_) {
    Chunk* next = spare_;
    if (next != nullptr) {
      spare_ = nullptr;
    } else {
      const std::uint64_t size = static_cast<std::uint64_t>(current_->end - current_->begin);
      next = NewChunk(size < elementSize_ ? 2 * std::uint64_t{elementSize_} : 2 * size);
    }
    next->older = current_;
    current_ = next;
    top_ = next->end;
  }
  top_ -= elementSize_;
  ++count_;
  return top_;
}

void ChunkedStack::StepDown() {
  // The empty chunk becomes the spare; a spare kept before is freed.
  ::operator delete(spare_);
  spare_ = current_;
  current_ = current_->older;
  spare_->older = nullptr;
  top_ = FullTop(current_);
}

void ChunkedStack::Pop() {
  if (count_ == 0) return;
  top_ += elementSize_;
  --count_;
  if (top_ == current_->end && current_->older != nullptr) StepDown();
}

void ChunkedStack::Pop(std::uint32_t n) {
  if (n >= count_) {
    Clear();
    return;
  }
  while (n-- > 0) Pop();
}

void ChunkedStack::Clear() {
  // Keep the chunk that follows the first one as the spare: it has exactly the
  // size the next growth from the first chunk would allocate.
  Chunk* keep = spare_;
  for (Chunk* c = current_; c != &first_;) {
    Chunk* older = c->older;
    if (older == &first_) {
      if (keep != nullptr && keep != c) ::operator delete(keep);
      keep = c;
    } else {
      ::operator delete(c);
    }
    c = older;
  }
  spare_ = keep;
  if (spare_ != nullptr) spare_->older = nullptr;
  current_ = &first_;
  top_ = first_.end;
  count_ = 0;
}
