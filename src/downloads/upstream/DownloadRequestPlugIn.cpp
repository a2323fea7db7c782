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

namespace {
const std::array<UStringRef<UTF8>, 2> kPaths = {MakeRef("DownloadRequest"), MakeRef("cgi-bin/DownloadRequest")};
const char kComponent[] = "DownloadRequestPlugIn: ";
}  // namespace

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
    const DownloadRequestTargetList targets =
        ReadDownloadRequestListSkipping(context->GetBodyReader(), [&](const std::string&, std::uint64_t number) {
          // The line itself is outside input: only its place is logged.
          request.LogError(MakeRef(kComponent),
                           MakeRef("Refused a line that is not a download target: line " + std::to_string(number)));
        });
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
