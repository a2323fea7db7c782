#pragma once
// The TLS tests' helpers: the core HTTP server on a loopback port with a TLS
// context of ours, `openssl s_client` against it, and a log sink that counts
// lines.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors/LogSeam.h"
#include "http/server/HTTPPlugIn.h"
#include "http/server/HTTPServer.h"
#include "http/tls/ContentTypeTable.h"
#include "platform/threads/Event.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "platform/net/ListeningSocket.h"
#include "support/TestSupport.h"

namespace tlstest {

// Collects every line as "category: message".
class CapturingSink : public LogSink {
 public:
  bool IsEnabled(UStringRef<UTF8>) override { return true; }
  void Dispatch(UStringRef<UTF8> category, UStringRef<UTF8> message, bool) override {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back(std::string(AsStringView(category)) + ": " + std::string(AsStringView(message)));
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }
  int Count(const std::string& part) {
    int n = 0;
    for (const std::string& line : Lines()) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

class ScopedSink {
 public:
  ScopedSink() : sink_(std::make_shared<CapturingSink>()), previous_(InstallLogSink(sink_)) {}
  ~ScopedSink() { InstallLogSink(previous_); }
  CapturingSink& operator*() { return *sink_; }
  CapturingSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CapturingSink> sink_;
  std::shared_ptr<LogSink> previous_;
};

// The relay's server core serving `root` on 127.0.0.1 (a port the system
// picks) with the TLS context it takes over, until destroyed.
class TLSServer {
 public:
  TLSServer(SSL_CTX* context, const std::string& root, bool mixedMode = false) {
    // As in the relay: a peer that drops its connection must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    configuration_.BindAddressList = CopiedUString<UTF8>(MakeRef("127.0.0.1"));
    configuration_.PortNumber = 0;
    configuration_.ServerRootPath = FileLocation(MakeRef(root));
    configuration_.HttpLogDirectoryPath.reset();
    configuration_.AllowSSLMixedMode = mixedMode;
    listeners_.emplace_back(IPAddress(MakeRef("127.0.0.1")), configuration_);
    server_ = std::make_unique<HTTPServer>(configuration_, plugIns_, stop_, &types_, &listeners_);
    server_->SetTLSContext(context);
    port_ = listeners_.front().LocalPort();
    thread_ = std::thread([this] { server_->Run(); });
  }
  ~TLSServer() {
    stop_.Signal();
    thread_.join();
  }
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;
  unsigned short Port() const { return port_; }

 private:
  HTTPServerConfiguration configuration_;
  HTTPPlugInTable plugIns_;
  ContentTypeTable types_;
  Event stop_;
  std::vector<ListeningSocket> listeners_;
  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
  unsigned short port_ = 0;
};

struct SClientResult {
  bool completed = false;  // exit status 0: the handshake completed
  std::string output;      // what the server sent, then s_client's own report
};

// `openssl s_client` with the options against the port. With a request it
// is sent after the handshake and the answer read until the server closes;
// without one the client ends right after the handshake. Unless the options
// name ciphers, the client allows every protocol version and cipher the
// library has, so the server alone decides.
inline SClientResult SClient(unsigned short port, const std::string& options, const std::string& request = "") {
  testsupport::ScratchDirectory scratch;
  testsupport::WriteFileBytes(scratch / "in", request);
  const std::string command = "timeout 60 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " +
                              options + (request.empty() ? "" : " -ign_eof") +
                              (options.find("-cipher") == std::string::npos ? " -cipher DEFAULT@SECLEVEL=0" : "") + " <" + scratch / "in" + " >" + scratch / "out" + " 2>&1";
  SClientResult result;
  result.completed = std::system(command.c_str()) == 0;
  result.output = testsupport::ReadFileBytes(scratch / "out");
  return result;
}

}  // namespace tlstest
