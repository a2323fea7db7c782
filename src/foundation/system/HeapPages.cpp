#include "foundation/system/HeapPages.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// Under AddressSanitizer and ThreadSanitizer the sanitizer's own allocator
// serves every block: the C library's arenas were never set up, and trimming
// them reads through their null state.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VLT_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VLT_SANITIZER_ALLOCATOR 1
#endif
#endif

void CapHeapArenas() {
#if defined(__GLIBC__)
  (void)::mallopt(M_ARENA_MAX, HeapArenaLimit);
#endif
}

void GiveFreedHeapBack() {
#if defined(__GLIBC__) && !defined(VLT_SANITIZER_ALLOCATOR)
  // Consolidates every arena, gives back the whole pages of its free blocks
  // and the main heap's top; the top of another arena it leaves alone.
  (void)::malloc_trim(0);
  // An arena other than the main heap gives its top back only when a block
  // of 64 KiB or more is freed and the top has grown past the trim
  // threshold: a block of that size, above the consolidation threshold and
  // below the size the allocator maps on its own (128 KiB), taken and freed
  // here, trims the calling thread's arena, where its tree was.
  void* volatile block = std::malloc(96u << 10);
  std::free(block);
#endif
}
