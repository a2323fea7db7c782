#pragma once
// HTTPResponseTee2: lets two receivers watch one response as it arrives.
// The relay's requester puts its own watcher of the parent's answers first
// and the caller's receiver second, so the watcher has seen the status, the
// headers and the body before the caller does.
//
//   HTTPResponseTee2 tee(watcher, callerReceiver);
//   sender.Perform(method, url, headers, body, length, tee);
//
// Every step goes to the first receiver, then to the second, except the end
// of the headers, which asks the second receiver for its body receiver
// first. An exception from either receiver passes on unchanged (the second
// then does not see that step). Owns nothing; must not outlive the two.
#include "http/server/HTTPResponseWriter.h"

class HTTPResponseTee2 : public HTTPResponseReceiver {
 public:
  HTTPResponseTee2(HTTPResponseReceiver& first, HTTPResponseReceiver& second) : first_(first), second_(second) {}
  HTTPResponseTee2(const HTTPResponseTee2&) = delete;
  HTTPResponseTee2& operator=(const HTTPResponseTee2&) = delete;

  void Status(std::uint32_t code, UStringRef<UTF8> reason) override {
    first_.Status(code, reason);
    second_.Status(code, reason);
  }
  void Header(UStringRef<UTF8> name, UStringRef<UTF8> value) override {
    first_.Header(name, value);
    second_.Header(name, value);
  }
  DataReceiver& EndOfHeaders() override {
    DataReceiver& second = second_.EndOfHeaders();
    DataReceiver& first = first_.EndOfHeaders();
    body_.SetTargets(first, second);
    return body_;
  }
  void End() override {
    first_.End();
    second_.End();
  }

 private:
  HTTPResponseReceiver& first_;
  HTTPResponseReceiver& second_;
  DataTee2 body_;
};
