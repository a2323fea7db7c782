#include "forwarding/reports/PostResultsPlugIn.h"

#include <array>
#include <string>

#include "forwarding/reports/ReportArchives.h"
#include "forwarding/reports/ReportStorage.h"
#include "foundation/errors/LogSeam.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPResponse.h"
#include "http/server/HTTPResponseWriter.h"
#include "platform/files/BufferDirCounter.h"
#include "platform/files/FileSinks.h"

namespace {

const std::array<UStringRef<UTF8>, 2> kPaths = {MakeRef("PostResults"),
                                                MakeRef("cgi-bin/zodudiveve/PostResults.exe")};
constexpr char kComponent[] = "PostResults: ";

void Answer(legacy::HTTPPlugInInterface& context, std::int32_t status, std::string_view body) {
  HTTPResponseWriter::WriteResponse(context.GetResponseReceiver(), HTTPResponse(status, MakeRef(body)));
}

bool IsQueryResult(legacy::HTTPPlugInInterface& context) {
  const std::optional<UStringRef<UTF8>> type = context.GetHeaders().FirstValue(MakeRef("content-type"));
  return type && AsStringView(*type) == PostResultsPlugIn::QueryContentType;
}

// Hands every byte read from the body to a receiver as well (the raw carbon
// copy), as it is read.
class CarbonCopyingReader : public DataReader {
 public:
  CarbonCopyingReader(DataReader& inner, DataReceiver& receiver) : receiver_(receiver), inner_(inner) {}
  void Rewind() override { inner_.Rewind(); }
  bool AtEnd() override { return inner_.AtEnd(); }
  void Read(ByteCursor& cursor) override {
    std::uint8_t* before = cursor.current;
    inner_.Read(cursor);
    receiver_.ReceiveRange(before, cursor.current);
  }

 private:
  DataReceiver& receiver_;
  DataReader& inner_;
};

}  // namespace

PostResultsPlugIn::PostResultsPlugIn(BufferDirCounter& forwardingBufferEstimate,
                                     BufferDirCounter& /*fastDirectoryEstimate*/, Event& stopEvent,
                                     HTTPRequester& requester)
    : HTTPPlugIn(kPaths.data(), kPaths.size(), true),
      stopEvent_(stopEvent),
      forwardingBufferEstimate_(forwardingBufferEstimate) {
  const std::uint32_t mode = PostResultsConfiguration::DirectoryMode;
  MakeDirectories(configuration_.GetDataDirectory(), mode);
  MakeDirectories(configuration_.GetFastDataDirectory(), mode);
  configuration_.PrepareTemporaryDirectory();
  for (const auto& copies : {configuration_.GetCarbonCopyPath(), configuration_.GetQueryCarbonCopyPath(),
                             configuration_.GetRawCarbonCopyPath(), configuration_.GetQueryRawCarbonCopyPath()}) {
    if (copies) MakeDirectories(*copies, mode);
  }
  MakeDirectories(configuration_.GetForwardingBufferDirectory(), mode);
  forwarder_ = std::make_unique<PostResultsForwarder>(configuration_, configuration_, stopEvent_, parentPostFailed_,
                                                      requester);
  forwarderThread_ = std::make_unique<Thread>(*forwarder_);
  fastForwarder_ = std::make_unique<PostFastResultsForwarder>(configuration_, configuration_, stopEvent_,
                                                              fastPostFailed_, requester);
  fastForwarderThread_ = std::make_unique<Thread>(*fastForwarder_);
}

PostResultsPlugIn::~PostResultsPlugIn() {
  stopEvent_.SignalEvent();
  if (forwarderThread_) forwarderThread_->Join();
  if (fastForwarderThread_) fastForwarderThread_->Join();
  fastForwarderThread_.reset();
  fastForwarder_.reset();
  forwarderThread_.reset();
  forwarder_.reset();
}

bool PostResultsPlugIn::IsBufferOverloaded() {
  return forwardingBufferEstimate_.RefreshAndTest(configuration_.GetForwardingBufferDirectory(),
                                                  configuration_.BufferDirectoryMaxCount(),
                                                  configuration_.BufferDirectoryMaxSize());
}

void PostResultsPlugIn::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) {
  legacy::HTTPPlugInInterface& request = *context;
  bool failed;
  {
    auto flag = parentPostFailed_.Lock();
    failed = *flag;
  }
  // The client's own word ("X-Forwarded-For" honoured) may decide this: the
  // refusal concerns the caller's own report alone and guards nothing of
  // anybody else's, so a caller naming another address decides only whether
  // its own report is turned away.
  if (failed && request.GetClientAddress().IsLoopback()) {
    Answer(request, 500, "Local client rejected because of failure to post to parent.");
    return;
  }
  if (request.GetMethod() != HTTPMethod::Post) {
    Answer(request, 405, "Only HTTP POSTs are allowed.");
    return;
  }
  const bool query = IsQueryResult(request);
  if (!query && IsBufferOverloaded()) {
    Answer(request, 503, "Overloaded buffer directory. Try again later.");
    return;
  }
  request.SetTimeout(configuration_.BodyReadTimeout());

  std::optional<FileLocation> rawTarget;
  try {
    rawTarget = query ? configuration_.NextQueryRawCarbonCopyFile() : configuration_.NextRawCarbonCopyFile();
    FileReplacingDataSink rawCopy;
    DataReceiver* carbonCopy = &IgnoreDataReceiver::Instance();
    if (rawTarget) {
      rawCopy.SetLocations(*rawTarget, configuration_.GetTemporaryDirectory());
      carbonCopy = &rawCopy;
    }
    ReceiveResults(request, *carbonCopy, query);
  } catch (const HTTPPlugInAbortException&) {
    throw;  // the server is stopping and ends the request itself
  } catch (...) {
    const CopiedUString<UTF8> message = CurrentExceptionMessage();
    ResetCarbonCopyCache();
    if (IsLogCategoryEnabled("critical")) LogMessage("critical") << "PostResults error: " << message.Ref();
    request.LogError(MakeRef(kComponent), message.Ref());
    if (rawTarget) request.LogError(MakeRef(kComponent), rawTarget->ToText().Ref());
    // Once part of an answer is out, only the connection can end it.
    if (!request.IsResponseStarted()) Answer(request, 500, AsStringView(message.Ref()));
  }
}

void PostResultsPlugIn::ReceiveResults(legacy::HTTPPlugInInterface& context, DataReceiver& carbonCopy, bool query) {
  DecryptionKeyList keys = configuration_.GetDecryptionKeys();
  carbonCopy.Begin();
  // The copy is finished before the answer goes out, so a sender told 200
  // finds it in place, and on every failure path too.
  struct EndCarbonCopy {
    ~EndCarbonCopy() { Finish(); }
    void Finish() {
      if (ended) return;
      ended = true;
      try {
        receiver.End();
      } catch (...) {
        // A copy that cannot be finished is no reason to fail the report.
      }
    }
    DataReceiver& receiver;
    bool ended = false;
  } endCarbonCopy{carbonCopy};
  CarbonCopyingReader reader(context.GetBodyReader(), carbonCopy);
  ReportArchiveProcessor processor(configuration_, std::move(keys));
  if (query) {
    PostFastResultsCollectionWriter writer;
    processor.DispatchReport(writer, reader);
    // All of the body's results or none: a sender told 500 sends them again.
    writer.Commit(GetFastResultStore());
  } else {
    PostResultsCollectionDirectoryWriter writer;
    processor.DispatchReport(writer, reader);
  }
  endCarbonCopy.Finish();
  Answer(context, 200, "");
}

std::unique_ptr<HTTPPlugIn> MakePostResultsPlugIn(BufferDirCounter& forwardingBufferEstimate,
                                                  BufferDirCounter& fastDirectoryEstimate, Event& stopEvent,
                                                  HTTPRequester& requester) {
  return std::make_unique<PostResultsPlugIn>(forwardingBufferEstimate, fastDirectoryEstimate, stopEvent, requester);
}
