#pragma once
// Recorders and drivers shared by the stream, framing and MIME tests.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/streams/ByteStreams.h"
#include "foundation/streams/LineReceivers.h"

namespace mimetest {

inline const std::uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }
inline std::string Text(const std::uint8_t* b, const std::uint8_t* e) {
  return std::string(reinterpret_cast<const char*>(b), static_cast<std::size_t>(e - b));
}

// Writes a line receiver's calls as text: B(offset), T(text) with the pieces
// of one line joined, L(start,end), Z(offset). Empty LineText calls are
// recorded as "T!" since MessageMaker would take one for a non-empty line.
class LineLog : public LineReceiver {
 public:
  void Begin(std::uint64_t o) override { Flush(), log += "B(" + std::to_string(o) + ")"; }
  void LineText(const std::uint8_t* b, const std::uint8_t* e) override {
    if (b == e) log += "T!";
    text_ += Text(b, e);
  }
  void LineEnd(std::uint64_t s, std::uint64_t e) override {
    Flush();
    log += "L(" + std::to_string(s) + "," + std::to_string(e) + ")";
  }
  void End(std::uint64_t o) override { Flush(), log += "Z(" + std::to_string(o) + ")"; }
  std::string Result() {
    Flush();
    return log;
  }
  std::string log;

 private:
  void Flush() {
    if (!text_.empty()) log += "T(" + text_ + ")";
    text_.clear();
  }
  std::string text_;
};

// Collects a byte stream, recording Begin and End as "[" and "]".
class DataLog : public DataReceiver {
 public:
  void Begin() override { log += "["; }
  void ReceiveRange(const std::uint8_t* b, const std::uint8_t* e) override { log += Text(b, e); }
  void End() override { log += "]"; }
  std::string log;
};

// Runs `run` over the input whole, byte by byte, and cut in two at every
// position; every way must give `expected`.
inline void ForEveryCut(const std::string& input, const std::function<std::string(const std::vector<std::string>&)>& run,
                        const std::string& expected) {
  SCOPED_TRACE(testing::PrintToString(input));
  EXPECT_EQ(run({input}), expected) << "whole";
  std::vector<std::string> bytes;
  for (char c : input) bytes.emplace_back(1, c);
  EXPECT_EQ(run(bytes), expected) << "byte by byte";
  for (std::size_t cut = 1; cut < input.size(); ++cut) {
    EXPECT_EQ(run({input.substr(0, cut), input.substr(cut)}), expected) << "cut at " << cut;
  }
}

// Begin, the blocks, End.
inline void Feed(DataReceiver& receiver, const std::vector<std::string>& blocks) {
  receiver.Begin();
  for (const std::string& b : blocks) receiver.ReceiveRange(Bytes(b), Bytes(b) + b.size());
  receiver.End();
}

}  // namespace mimetest
