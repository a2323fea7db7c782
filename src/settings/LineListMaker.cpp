#include "settings/LineListMaker.h"

void LineListMaker::Begin(std::uint64_t) {
  if (list_) list_->clear();
  current_.Clear();
}

void LineListMaker::LineText(const std::uint8_t* begin, const std::uint8_t* end) {
  current_.AppendText(UStringRef<UTF8>(begin, end));
}

void LineListMaker::LineEnd(std::uint64_t, std::uint64_t) {
  if (list_) list_->push_back(current_);
  current_.Clear();
}

void LineListMaker::End(std::uint64_t) {
  if (list_) list_->push_back(current_);
}
