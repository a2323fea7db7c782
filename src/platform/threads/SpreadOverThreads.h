#pragma once
// Independent pieces of work, such as one call per file, spread over a few
// threads that take the next piece as they finish the last.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

// Calls work(i) once for every i below `count`, on at most `threads`
// threads, the calling one among them; returns when every call has. `work`
// must not throw: a caller keeps each piece's failure itself and looks at
// them afterwards, in order.
template <class Work>
void SpreadOverThreads(std::size_t count, std::size_t threads, const Work& work) {
  std::atomic<std::size_t> next{0};
  const auto takeSome = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
  };
  std::vector<std::jthread> helpers;
  const std::size_t total = std::min(threads, count);
  for (std::size_t t = 1; t < total; ++t) helpers.emplace_back(takeSome);
  takeSome();
}
