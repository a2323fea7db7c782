#include "downloads/upstream/DownloadRequestPlugIn.h"

#include <array>
#include <string>

#include "downloads/cache/DownloadState.h"
#include "downloads/upstream/DownloadRequestList.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/Exceptions.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPResponse.h"
#include "http/server/HTTPResponseWriter.h"
#include "crypto/setup/CurrentTime.h"
#include "settings/TypedSettings.h"

namespace {
const std::array<UStringRef<UTF8>, 2> kPaths = {MakeRef("DownloadRequest"), MakeRef("cgi-bin/DownloadRequest")};
const char kComponent[] = "DownloadRequestPlugIn: ";
constexpr std::int64_t kHour = 3'600'000'000;
// Peers whose hour is over are forgotten once this many are remembered.
constexpr std::size_t kPeersBeforePruning = 4096;

std::uint64_t Limit(const char* variable, std::uint32_t fallback) {
  return ConfigurationNumber(2, "VLTRelay", "DownloadRequest", variable, fallback).Value();
}
}  // namespace

bool DownloadRequestPeerBudget::Take(const std::string& peer, std::uint64_t count, std::uint64_t limit,
                                     std::int64_t now) {
  if (limit == 0) return true;
  std::lock_guard<std::mutex> hold(mutex_);
  if (peers_.size() >= kPeersBeforePruning) {
    for (auto it = peers_.begin(); it != peers_.end();) {
      it = (now < it->second.start || now - it->second.start >= kHour) ? peers_.erase(it) : std::next(it);
    }
  }
  Window& window = peers_[peer];
  if (now < window.start || now - window.start >= kHour) window = Window{now, 0};
  if (count > limit || window.taken > limit - count) return false;
  window.taken += count;
  return true;
}

DownloadRequestPlugIn::DownloadRequestPlugIn(const DownloadSettingsProvider& settings, DownloadCache& cache,
                                             DownloadRequestHandoff& manager)
    : HTTPPlugIn(kPaths.data(), kPaths.size(), true), settings_(settings), cache_(cache), manager_(manager) {}

void DownloadRequestPlugIn::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) {
  if (context->GetMethod() != HTTPMethod::Post) {
    HTTPResponseWriter::WriteResponse(context->GetResponseReceiver(),
                                      MakeTextResponse(405, MakeRef("Only HTTP POSTs are allowed.")));
    return;
  }
  try {
    DownloadState state(settings_);
    DownloadRequestProcessor processor(state, cache_);
    legacy::HTTPPlugInInterface& request = *context;
    const std::uint64_t perRequest = Limit("MaxTargetsPerRequest", 5'000);
    const DownloadRequestTargetList targets = ReadDownloadRequestListSkipping(
        context->GetBodyReader(),
        [&](const std::string&, std::uint64_t number) {
          // The line itself is outside input: only its place is logged.
          request.LogError(MakeRef(kComponent),
                           MakeRef("Refused a line that is not a download target: line " + std::to_string(number)));
        },
        perRequest == 0 ? std::nullopt : std::optional<std::uint64_t>(perRequest));
    const std::uint64_t perPeer = Limit("MaxTargetsPerPeerPerHour", 50'000);
    if (!budget_.Take(std::string(AsStringView(context->GetPeerAddress().ToText().Text())), targets.size(), perPeer,
                      CurrentLocalTimePoint())) {
      throw TooManyDownloadTargets(MakeRef("Too many download targets from this address (at most " +
                                           std::to_string(perPeer) + " an hour)"));
    }
    for (const DownloadRequestTarget& target : targets) processor.ProcessDownloadRequest(target);
    manager_.AddRequestedTargets(processor.UpstreamTargets());
    manager_.QueueDownloadRequests(processor.TargetsToQueue(), 0);

    std::string body;
    StringReceiver sink(&body);
    WriteDownloadResponseList(processor.Responses(), sink);
    HTTPResponseWriter::WriteResponse(context->GetResponseReceiver(), MakeTextResponse(200, MakeRef(body)));
  } catch (const HTTPPlugInAbortException&) {
    throw;  // the server is stopping: it ends the request itself
  } catch (const HTTPPlugInTimeoutException&) {
    throw;
  } catch (...) {
    const CopiedUString<UTF8> message = CurrentExceptionMessage();
    context->LogError(MakeRef(kComponent), message.Ref());
    // Once part of the answer is out, only the connection can end it.
    if (!context->IsResponseStarted()) {
      HTTPResponseWriter::WriteResponse(context->GetResponseReceiver(), MakeTextResponse(500, message.Ref()));
    }
  }
}
