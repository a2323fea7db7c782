#include "http/server/HTTPPlugIn.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "encoding/CaseMapping.h"
#include "formats/url/URLEncoding.h"
#include "formats/url/URLInfo.h"
#include "foundation/system/Clock.h"
#include "foundation/system/Interruptor.h"
#include "foundation/text/Format.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/numbers/Numerals.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPRequest.h"
#include "http/server/HTTPResponse.h"
#include "http/server/HTTPResponseSender.h"
#include "http/server/QueryParameters.h"
#include "http/server/ServedPeer.h"
#include "platform/net/HTTPServerConfiguration.h"
#include "platform/net/Socket.h"
#include "platform/net/SocketCalls.h"
#include "platform/threads/Thread.h"
#include "platform/threads/ThreadList.h"
#include "settings/TypedSettings.h"

namespace {

std::uint32_t ReadThreadLimit(UStringRef<UTF8> firstPath) {
  try {
    ConfigurationNumber setting(2, MakeRef("HTTPServer"), MakeRef("ThreadLimit"), firstPath,
                                HTTPPlugIn::DefaultThreadLimit);
    return setting.Value();
  } catch (...) {
    return HTTPPlugIn::DefaultThreadLimit;
  }
}

char AsciiLower(std::uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

CopiedUString<UTF8> RedactedTarget(const HTTPRequestParameters& request) {
  try {
    return RedactURLTextForLog(request.url.Ref());
  } catch (...) {
    return request.url;
  }
}

}  // namespace

void RethrowStopOrAbort() {
  try {
    throw;
  } catch (const StopRequest&) {
    throw;
  } catch (const HTTPPlugInAbortException&) {
    throw;
  } catch (...) {
  }
}

HTTPPlugIn::HTTPPlugIn() = default;

namespace {

// How log lines name a plug-in's threads.
std::string ThreadsName(const UStringRef<UTF8>* paths, std::size_t count) {
  return "the HTTP threads of the internal '" + std::string(count > 0 ? AsStringView(paths[0]) : std::string_view()) +
         "' service";
}

}  // namespace

HTTPPlugIn::HTTPPlugIn(const UStringRef<UTF8>* paths, std::size_t count, bool threaded)
    : threaded_(threaded), refusals_(ThreadsName(paths, count)) {
  paths_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) paths_.emplace_back(paths[i]);
  slots_.SetName(ThreadsName(paths, count));
  SetThreadLimit(static_cast<std::int32_t>(ReadThreadLimit(FirstPath())));
}

void HTTPPlugIn::SetThreadLimit(std::int32_t limit) {
  threadLimit_ = limit;
  slots_.Reshape(FairShareLimit::QuarterShape(static_cast<std::uint64_t>(std::max(limit, 0))));
}

UStringRef<UTF8> HTTPPlugIn::FirstPath() const { return paths_.empty() ? UStringRef<UTF8>() : paths_.front().Ref(); }

std::uint32_t HTTPPlugIn::RunningThreads() const { return static_cast<std::uint32_t>(slots_.InUse()); }

UStringRef<UTF8> HTTPPlugIn::FindRegisteredPath(UStringRef<UTF8> path) const {
  const std::uint8_t* begin = path.Begin();
  const std::uint8_t* end = path.End();
  if (begin < end && *begin == '/') ++begin;
  const std::uint64_t length = static_cast<std::uint64_t>(end - begin);
  for (const CopiedUString<UTF8>& registered : paths_) {
    if (registered.IsEmpty()) return registered.Ref();
    if (length < registered.Length()) continue;
    bool same = true;
    for (std::uint64_t i = 0; i < registered.Length() && same; ++i) {
      same = AsciiLower(begin[i]) == AsciiLower(registered.Begin()[i]);
    }
    if (same) return registered.Ref();
  }
  return UStringRef<UTF8>();
}

CopiedUString<UTF8> HTTPPlugIn::GetMetricsRoute(const URLInfo& url) const {
  return CopiedUString<UTF8>(FindRegisteredPath(url.HasPath() ? url.Path() : UStringRef<UTF8>()));
}

std::shared_ptr<FairShareHold> HTTPPlugIn::TryReserveThread(const PeerStanding& who, bool waitsForBody) {
  const std::uint32_t limit = static_cast<std::uint32_t>(std::max(threadLimit_, 0));
  auto slot = std::make_shared<FairShareHold>(slots_, who, waitsForBody);
  if (slot->TryTake(1)) {
    const std::uint64_t running = slots_.InUse();
    if (running > limit * 90 / 100 && AsStringView(FirstPath()) == "api") {
      LogMessage(MakeRef("critical")) << "Thread pool is going over 90%. "
                                      << "The number of running HTTP threads is " << running
                                      << ". The internal '" << FirstPath() << "' service limit for HTTP threads is "
                                      << limit << ". ";
    }
    return slot;
  }
  // Judged by the refused take.
  const PeerStanding& refused = slot->Standing();
  // A crowd refused at once must not write a line each: the lines go
  // through the same log whichever bound refused, a few addresses a minute,
  // this machine and the parent always.
  if (!refusals_.Due(refused, MonotonicMicroseconds())) return nullptr;
  if (slots_.InUse() >= limit) {
    LogMessage line(MakeRef("critical"));
    line << "Server could be busy. "
         << "The HTTP threads limit of " << limit << " for the internal '" << FirstPath()
         << "' service has been reached. "
         << "Requests of " << who.Address().ToText().Text();
    if (refused.KnownRank() == PeerRank::Own) line << ", this machine or its parent,";
    line << " are turned away; HTTPServer / ThreadLimit / " << FirstPath()
         << " raises the limit; refusals of one address are logged once a minute";
  } else {
    // Computers behind one address meet these first; the line names what
    // lifts them.
    const FairShareLimit::Shape shape = slots_.GetShape();
    const PeerRank rank = refused.KnownRank();
    LogMessage line(MakeRef("critical"));
    line << "Requests of " << who.Address().ToText().Text() << " to the internal '" << FirstPath()
         << "' service are turned away: ";
    if (waitsForBody && slot->PeerAtPart()) {
      line << "the address holds its part of the service's HTTP threads (" << shape.PartOf(rank) << " of " << limit
           << ") with request bodies that are still arriving. ";
    } else {
      line << "the HTTP threads other computers than this one and its parent may run (" << shape.RoomOf(rank)
           << " of " << limit << ") are all taken. ";
    }
    line << "HTTPServer / ThreadLimit / " << FirstPath()
         << " raises the limit and the parts with it; refusals of one address are logged once a minute";
  }
  return nullptr;
}

void HTTPPlugIn::ServeRequest(const std::shared_ptr<HTTPRequestParameters>& request, HTTPResponseSender& sender,
                              bool& stopping, const HTTPServerConfiguration& configuration, ThreadList& threads) {
  if (!threaded_) {
    RunRequest(request, stopping, configuration);
    return;
  }
  std::shared_ptr<FairShareHold> slot = TryReserveThread(request->standing, !request->bodyArrivedAtDispatch);
  if (!slot) {
    sender.SendResponse(request, MakeTextResponse(503, MakeRef("Server too busy")), false);
    return;
  }
  try {
    // The thread list keeps copies of the job until the thread is done with
    // it: a request captured in the job would stay held by those copies
    // after the thread woke the server to take it back, and the server,
    // finding it still held, would leave the connection for its next pass.
    // So the job carries a box the running copy empties.
    auto box = std::make_shared<std::shared_ptr<HTTPRequestParameters>>(request);
    HTTPResponseSender* wake = &sender;
    const HTTPServerConfiguration* config = &configuration;
    bool* stop = &stopping;
    threads.RunInNewThread([this, box, wake, config, stop, slot]() mutable {
      // The slot is given back when the answer ends, before its last bytes
      // leave: a client that asks again as soon as it has the answer must
      // not find this request still counted. When a handler keeps its
      // context beyond the thread, the slot goes back as the thread ends.
      auto released = std::make_shared<std::atomic<bool>>(false);
      const std::function<void()> release = [slot, released] {
        if (!released->exchange(true)) slot->GiveAll();
      };
      struct SlotGuard {
        const std::function<void()>& release;
        HTTPResponseSender* sender;
        ~SlotGuard() {
          release();
          // The server takes the connection back as soon as it looks.
          sender->WakeServer();
        }
      } guard{release, wake};
      // Let go of before the guard wakes the server.
      std::shared_ptr<HTTPRequestParameters> shared = std::move(*box);
      try {
        const URLInfo url(shared->url.Ref());
        if (url.HasPath()) {
          const std::string name(AsStringView(url.Path()));
          SetCurrentThreadName(name.c_str());
        }
      } catch (...) {
        // A thread without a name works the same.
      }
      RunRequest(shared, *stop, *config, release, slot.get());
      shared.reset();
    });
  } catch (...) {
    const CopiedUString<UTF8> message = CurrentExceptionMessage();
    slot->GiveAll();
    sender.SendResponse(request, MakeHTMLErrorResponse(503), false);
    LogMessage(MakeRef("critical")) << "Failed to create plugin thread for client "
                                    << request->clientAddress.ToText().Text() << ": " << message.Ref();
  }
}

void HTTPPlugIn::RunRequest(const std::shared_ptr<HTTPRequestParameters>& request, bool& stopping,
                            const HTTPServerConfiguration& configuration, std::function<void()> answered,
                            FairShareHold* slot) {
  const std::int64_t start = MonotonicMicroseconds();
  try {
    auto context = std::make_unique<legacy::HTTPPlugInInterface>(request, configuration, stopping);
    if (answered) context->SetAnsweredAction(std::move(answered));
    if (slot != nullptr) context->PartWhileBodyArrives(*slot);
    if (IsLogCategoryEnabled(MakeRef("debug"))) {
      LogMessage(MakeRef("debug")) << "Running plugin " << RedactedTarget(*request).Ref() << " with client "
                                   << request->clientAddress.ToText().Text();
    }
    struct Timing {
      HTTPRequestParameters& request;
      std::int64_t start;
      std::unique_ptr<legacy::HTTPPlugInInterface>& context;
      ~Timing() {
        context.reset();  // completes the response, also after a throw
        request.handlerTime.store(MonotonicMicroseconds() - start);
      }
    } timing{*request, start, context};
    // What the handler takes on the request's behalf (a transfer to the
    // parent) counts in the request's peer's part.
    const ServedPeerScope serving(request->standing);
    HandleRequest(context);
  } catch (...) {
    const UStringRef<UTF8> path = FirstPath();
    const auto client = request->clientAddress.ToText();
    try {
      throw;
    } catch (const SocketClosedError&) {
      LogMessage(MakeRef("debug")) << "Connection closed by remote host in plugin " << path << " with client "
                                   << client.Text();
    } catch (const HTTPPlugInAbortException&) {
      LogMessage(MakeRef("debug")) << "HTTPPlugInAbortException in plugin " << path << " with client "
                                   << client.Text();
    } catch (...) {
      LogMessage(MakeRef("critical")) << "Uncaught exception in plugin " << path << " with client "
                                      << client.Text() << ": " << CurrentExceptionMessage().Ref();
    }
    // The client sees the end now; the server thread, which still watches
    // the descriptor, closes it when it takes the request back.
    request->socket.Hangup();
  }
}

void HTTPPlugInTable::Register(std::unique_ptr<HTTPPlugIn> plugIn) {
  for (const CopiedUString<UTF8>& path : plugIn->Paths()) {
    const CopiedUString<UTF8> key = UTF8ToLower(path.Ref());
    byPath_[std::string(AsStringView(key.Ref()))] = plugIn.get();
  }
  owned_.push_back(std::move(plugIn));
}

void HTTPPlugInTable::FlushRefusals(std::int64_t now) const {
  for (const std::unique_ptr<HTTPPlugIn>& plugIn : owned_) plugIn->FlushRefusals(now);
}

HTTPPlugIn* HTTPPlugInTable::Find(UStringRef<UTF8> path) const {
  const std::uint8_t* begin = path.Begin();
  const std::uint8_t* end = path.End();
  if (begin < end && *begin == '/') ++begin;
  std::string key;
  try {
    const CopiedUString<UTF8> decoded = URLDecode(UStringRef<UTF8>(begin, end));
    const std::string_view text = AsStringView(decoded.Ref());
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      // The root locale lowers ASCII as ASCII: the common path needs no
      // case-mapping object of the converter library for every request.
      key.assign(text);
      for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    } else {
      key.assign(AsStringView(UTF8ToLower(decoded.Ref()).Ref()));
    }
  } catch (...) {
    // Text that does not decode or lower-case names no registered path.
    return nullptr;
  }
  auto found = byPath_.find(key);
  if (found != byPath_.end()) return found->second;
  while (!key.empty()) {
    const std::size_t slash = key.rfind('/');
    if (slash == std::string::npos) return nullptr;
    key.resize(slash);
    found = byPath_.find(key);
    if (found != byPath_.end()) return found->second;
    if (key.empty()) return nullptr;
  }
  return nullptr;
}
