#include "http/client/HTTPResponseTee2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http_response_tee2_test {

namespace {

// Writes every step it sees, with its name, into one shared journal.
class JournalReceiver : public HTTPResponseReceiver, public DataReceiver {
 public:
  JournalReceiver(std::string name, std::vector<std::string>& journal) : name_(std::move(name)), journal_(journal) {}
  void Status(std::uint32_t code, UStringRef<UTF8> reason) override {
    Note("status " + std::to_string(code) + " " + std::string(AsStringView(reason)));
  }
  void Header(UStringRef<UTF8> name, UStringRef<UTF8> value) override {
    Note("header " + std::string(AsStringView(name)) + "=" + std::string(AsStringView(value)));
  }
  DataReceiver& EndOfHeaders() override {
    Note("end of headers");
    return *this;
  }
  void End() override { Note("end"); }
  // DataReceiver
  void Begin() override { Note("body begin"); }
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override {
    Note("body " + std::string(begin, end));
  }

 private:
  void Note(const std::string& what) { journal_.push_back(name_ + ": " + what); }
  std::string name_;
  std::vector<std::string>& journal_;
};

TEST(HTTPResponseTee2, BothReceiversSeeEveryStepTheFirstBeforeTheSecond) {
  struct Case {
    const char* name;
    std::string body;
  };
  for (const Case& c : {Case{"with a body", "abc"}, Case{"without a body", ""}}) {
    std::vector<std::string> journal;
    JournalReceiver first("first", journal), second("second", journal);
    HTTPResponseTee2 tee(first, second);
    tee.Status(200, MakeRef("OK"));
    tee.Header(MakeRef("x-a"), MakeRef("1"));
    DataReceiver& body = tee.EndOfHeaders();
    if (!c.body.empty()) {
      body.Begin();
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.body.data());
      body.ReceiveRange(bytes, bytes + c.body.size());
      body.End();
    }
    tee.End();
    std::vector<std::string> expected = {"first: status 200 OK",    "second: status 200 OK",
                                         "first: header x-a=1",     "second: header x-a=1",
                                         "second: end of headers",  "first: end of headers"};
    if (!c.body.empty()) {
      for (const char* step : {"body begin", "body abc", "end"})
        for (const char* who : {"first: ", "second: "}) expected.push_back(std::string(who) + step);
    }
    expected.push_back("first: end");
    expected.push_back("second: end");
    EXPECT_EQ(journal, expected) << c.name;
  }
}

}  // namespace

}  // namespace http_response_tee2_test
