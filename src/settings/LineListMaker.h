#pragma once
// LineListMaker: collects the lines that a LineMaker splits a text into, one
// owned text per line, in order. The list always ends with the text after the
// last line end, so "a\n" gives "a" and an empty line, and an empty input
// gives one empty line.
//
//   std::vector<CopiedUString<UTF8>> lines;
//   LineListMaker collector;
//   LineMaker maker(collector.SetList(lines));
//   maker.Begin(); maker.ReceiveRange(b, e); maker.End();
//
// Begin empties the list again, so one collector can read several texts.
#include <cstdint>
#include <vector>

#include "foundation/streams/LineReceivers.h"
#include "foundation/text/UString.h"

class LineListMaker : public LineReceiver {
 public:
  using List = std::vector<CopiedUString<UTF8>>;

  // The list belongs to the caller and must outlive the collecting.
  LineListMaker& SetList(List& list) {
    list_ = &list;
    return *this;
  }

  void Begin(std::uint64_t offset) override;
  void LineText(const std::uint8_t* begin, const std::uint8_t* end) override;
  void LineEnd(std::uint64_t start, std::uint64_t end) override;
  void End(std::uint64_t offset) override;
  // Adds text to the line under way, like LineText.
  void AppendText(const std::uint8_t* begin, const std::uint8_t* end) { LineText(begin, end); }

 private:
  CopiedUString<UTF8> current_;
  List* list_ = nullptr;
};
