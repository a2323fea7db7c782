/*
 * Answers a request with the bytes of a masthead file, chosen afresh each time by FindMasthead.
 * HandleRequest sends status, length, body and end in that order through the context's receiver. A
 * missing file becomes a 404, and a failure becomes a 500 as long as the response has not started.
 * The site URL used for the lookup is copied once, at construction, so the current masthead must
 * be in place before the plugin is created.
 */
#include "sites/masthead/MastheadPlugin.h"

#include <array>

#include "sites/masthead/MastheadLocation.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/numbers/Numerals.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPResponse.h"
#include "http/server/HTTPResponseWriter.h"
#include "platform/files/FileFeeding.h"
#include "platform/files/FileStats.h"
#include "platform/net/HTTPReasonPhrases.h"
#include "sites/masthead/CurrentMasthead.h"

namespace {
// Static storage keeps the array valid for the base class, which is handed a pointer to it.
const std::array<UStringRef<UTF8>, 2> kPaths = {MakeRef("masthead"), MakeRef("masthead/masthead.aqdm")};
}  // namespace

MastheadPlugin::MastheadPlugin(CommittedFolderLookup committedFolderOf, bool open)
    : HTTPPlugIn(kPaths.data(), kPaths.size(), true),
      committedFolderOf_(std::move(committedFolderOf)),
      siteURL_(CurrentMasthead::Instance().GetSiteURL()),
      certificateClass_(open ? 0 : 1) {}

// Because nothing is cached, a gathered copy is served from the first request after it appears,
// without a restart.
FileLocation MastheadPlugin::FindMasthead() const {
  if (committedFolderOf_) {
    const FileLocation folder = committedFolderOf_(siteURL_.Ref());
    if (!folder.IsEmpty()) {
      FileLocation gathered = FileLocation::Child(folder, MakeRef("ActionSite.aqdm"));
      FileStats stats;
      // The query must succeed and the file must exist; otherwise the search falls through to the
      // installed file.
      if (FileStats::Query(stats, gathered) == 0 && stats.Exists()) return gathered;
    }
  }
  FileLocation installed = GetActionMastheadPath();
  FileStats stats;
  if (FileStats::Query(stats, installed) == 0 && stats.Exists()) return installed;
  return FileLocation();
}

void MastheadPlugin::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) {
  try {
    const FileLocation masthead = FindMasthead();
    HTTPResponseReceiver& receiver = context->GetResponseReceiver();
    if (masthead.IsEmpty()) {
      HTTPResponseWriter::WriteResponse(receiver, MakeTextResponse(404, MakeRef("Masthead file not found")));
      return;
    }
    receiver.Status(200, GetHTTPReasonPhrase(200));
    // A file that vanished since it was found raises here.
    const FileStats stats(masthead);
    const std::uint64_t size = static_cast<std::uint64_t>(stats.Target().st_size);
    receiver.Header(MakeRef("Content-Length"), UnsignedNumeral64(size).Text());
    // Exactly the bytes announced, even if the file grows meanwhile.
    ReadFileRangeInto(masthead, receiver.EndOfHeaders(), 0, size);
    receiver.End();
  } catch (const HTTPPlugInAbortException&) {
    throw;  // the server is stopping: it ends the request itself
  } catch (const HTTPPlugInTimeoutException&) {
    // This handler and the one above must precede the catch-all, which would otherwise log these
    // exceptions and try to answer 500.
    throw;
  } catch (...) {
    // Must be read inside the handler, while the exception is still current.
    const CopiedUString<UTF8> message = CurrentExceptionMessage();
    if (IsLogCategoryEnabled(MakeRef("critical"))) {
      LogMessage(MakeRef("critical")) << "MastheadPlugin Error: " << message.Ref();
    }
    // Once the status line is out, only the connection can end the answer.
    if (!context->IsResponseStarted()) {
      HTTPResponseWriter::WriteResponse(context->GetResponseReceiver(), MakeTextResponse(500, message.Ref()));
    }
  }
}
