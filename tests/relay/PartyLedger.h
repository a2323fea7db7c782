#pragma once
// What one party of an end-to-end test asked a relay, and how each ask that
// was not answered ended, for a failure message that names the party and
// tells how its asks ended. Any thread may note.
//
//   PartyLedger clients("twenty ordinary clients, each at its own address, registering");
//   clients.Note(Registered(answer), source, [&] { return connection.Ending(); });
//   EXPECT_TRUE(clients.AllAnswered()) << clients.Report();
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace relaytest {

class PartyLedger {
 public:
  explicit PartyLedger(std::string party) : party_(std::move(party)) {}

  // One ask; `how` says how one not answered ended ("closed unanswered"),
  // and is called only for those.
  void Note(bool answered, const std::string& what, const std::function<std::string()>& how) {
    std::lock_guard<std::mutex> hold(lock_);
    ++asked_;
    if (answered) return;
    const std::string ending = how();
    ++endings_[ending];
    if (examples_.size() < 5) examples_.push_back(what + ": " + ending);
  }
  bool AllAnswered() const {
    std::lock_guard<std::mutex> hold(lock_);
    return asked_ > 0 && endings_.empty();
  }
  std::size_t Answered() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::size_t unanswered = 0;
    for (const auto& [ending, count] : endings_) unanswered += count;
    return asked_ - unanswered;
  }
  // "twenty ordinary clients: 20 of 20 not answered (closed unanswered: 20)",
  // then the first few asks not answered, each on a line of its own.
  std::string Report() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::size_t unanswered = 0;
    std::string endings;
    for (const auto& [ending, count] : endings_) {
      unanswered += count;
      endings += (endings.empty() ? "" : ", ") + ending + ": " + std::to_string(count);
    }
    std::string text = party_ + ": " + std::to_string(unanswered) + " of " + std::to_string(asked_) +
                       " not answered (" + endings + ")";
    for (const std::string& example : examples_) text += "\n    " + example;
    return text;
  }

 private:
  std::string party_;
  mutable std::mutex lock_;
  std::size_t asked_ = 0;
  std::map<std::string, std::size_t> endings_;
  std::vector<std::string> examples_;
};

}  // namespace relaytest
