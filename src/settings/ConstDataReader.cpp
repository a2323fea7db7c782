#include "settings/ConstDataReader.h"

#include <cstring>

void ConstDataReader::Read(ByteCursor& cursor) {
  if (AtEnd()) return;
  const std::uint64_t left = static_cast<std::uint64_t>(end_ - current_);
  const std::uint64_t room = cursor.Remaining();
  const std::uint64_t n = left < room ? left : room;
  if (n == 0) return;
  std::memcpy(cursor.current, current_, n);
  cursor.current += n;
  current_ += n;
}

void ConstDataReader::ReadExactly(std::uint8_t* begin, std::uint8_t* end) {
  const std::uint64_t requested = begin < end ? static_cast<std::uint64_t>(end - begin) : 0;
  const std::uint64_t remaining = AtEnd() ? 0 : static_cast<std::uint64_t>(end_ - current_);
  if (requested > remaining) throw NoMoreData();
  if (requested) std::memcpy(begin, current_, requested);
  current_ += requested;
}
