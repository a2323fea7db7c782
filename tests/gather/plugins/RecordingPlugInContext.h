#pragma once
// A plug-in's request context for tests: the request a test gives (see
// FakePlugInContext), with the response the plug-in writes and its error-log
// lines recorded.
//
//   RecordingContext context(FakeRequest{HTTPMethod::Get, "/VLTMirrorRequest/-report", {}});
//   plugIn.ProcessRequest(context);
//   context.response.status; context.response.Header("Content-Type"); context.response.body;
#include <cstdint>
#include <map>
#include <string>

#include "foundation/streams/ByteStreams.h"
#include "http/server/FakePlugInContext.h"
#include "http/server/HTTPResponseWriter.h"

// Records one response as the plug-in writes it. A header written more
// than once keeps its values joined by "|", in the order written.
class RecordingReceiver : public HTTPResponseReceiver {
 public:
  void Status(std::uint32_t code, UStringRef<UTF8>) override {
    status = code;
    started = true;
  }
  void Header(UStringRef<UTF8> name, UStringRef<UTF8> value) override {
    std::string& slot = headers[std::string(AsStringView(name))];
    if (!slot.empty()) slot += "|";
    slot += std::string(AsStringView(value));
  }
  DataReceiver& EndOfHeaders() override { return sink_; }
  void End() override { ended = true; }

  // "" when the header was not written.
  std::string Header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }

  std::uint32_t status = 0;
  bool started = false;
  bool ended = false;
  std::map<std::string, std::string> headers;
  std::string body;

 private:
  StringAppender sink_{&body};
};

class RecordingContext : public FakePlugInContext {
 public:
  using FakePlugInContext::FakePlugInContext;
  HTTPResponseReceiver& GetResponseReceiver() override { return response; }
  bool IsResponseStarted() override { return response.started; }
  // One line per call: the component, then the error.
  void LogError(UStringRef<UTF8> component, UStringRef<UTF8> error) override {
    logged += std::string(AsStringView(component)) + std::string(AsStringView(error)) + "\n";
  }
  RecordingReceiver response;
  std::string logged;
};
