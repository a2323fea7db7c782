#include "gather/plugins/GatherMirrorAnswers.h"

#include <cerrno>
#include <fstream>
#include <string>
#include <string_view>

#include "crypto/setup/CurrentTime.h"
#include "encoding/TimeText.h"
#include "formats/url/URLResolution.h"
#include "foundation/text/AsciiText.h"
#include "http/server/HTTPHeaderInserter.h"
#include "http/server/HTTPHeaderMap.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPResponseWriter.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileStats.h"

namespace {

constexpr std::size_t StreamPieceSize = 2048;

std::string GatherDateText() {
  return std::string(FormatTimePoint(CurrentLocalTimePoint(), 0, 0).View());
}

// Name and value pairs of the success set, in the order they go out.
template <typename Put>
void ForEachSuccessHeader(std::uint32_t version, Put put) {
  const std::string date = GatherDateText();
  put("Date", date);
  put("MIME-Version", "1.0");
  put("Expires", "0");
  put("Pragma", "no-cache");
  put("Cache-Control", "private");
  put("Cache-Control", "no-cache");
  put("Content-type", "text/plain");
  put("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
  put("x-veltro-directory-server-date", date);
  put(GatherMirrorStatusHeader, "1," + std::to_string(version));
}

CopiedUString<UTF8> EitherSpelling(const HTTPHeaderMap& headers, std::string dash) {
  if (auto value = headers.FirstValue(MakeRef(dash))) return CopiedUString<UTF8>(*value);
  for (char& c : dash) {
    if (c == '-') c = '_';
  }
  if (auto value = headers.FirstValue(MakeRef(dash))) return CopiedUString<UTF8>(*value);
  return CopiedUString<UTF8>();
}

}  // namespace

bool AcceptRequestOrigin(HTTPPlugInInterface& context) {
  if (CheckRequestOrigin(context)) return true;
  HTTPResponseWriter::WriteResponse(context.GetResponseReceiver(), MakeHTMLErrorResponse(401));
  return false;
}

void AnswerUnexpectedFailure(HTTPPlugInInterface& context, const char* component, UStringRef<UTF8> body) {
  context.LogError(MakeRef(component), CurrentExceptionMessage().Ref());
  if (!context.IsResponseStarted()) {
    HTTPResponseWriter::WriteResponse(context.GetResponseReceiver(), MakeNoCacheTextResponse(500, body));
  }
}

bool IsProductAgent(UStringRef<UTF8> userAgent) {
  const std::string_view text = AsStringView(userAgent);
  return text.size() > 5 && text.find("Veltro") != std::string_view::npos;
}

HTTPResponse BuildGatherStatusPage(bool isAgent, std::int32_t code, UStringRef<UTF8> message) {
  std::string body = code == GatherAnswered
                         ? "<HTML><HEAD>\r\n<TITLE> Configuration </TITLE>\r\n</HEAD><BODY>\r\n<H1>Version</H1>\r\n<P>\r\n"
                         : "<HTML><HEAD>\r\n<TITLE> Configuration problem</TITLE>\r\n</HEAD><BODY>\r\n<H1>Error "
                           "providing site directory.</H1>\r\nThe requested Corvin site cannot be serviced by this "
                           "server.<P>\r\n";
  body += AsStringView(message);
  body += "(" + std::to_string(code) + ")\r\n</BODY></HTML>\r\n";
  const std::int32_t status = code != GatherAnswered && isAgent ? 404 : 200;
  HTTPResponse response = MakeNoCacheTextResponse(status, MakeRef(body));
  HTTPHeaderMap extra;
  extra.Add(MakeRef("Content-Type"), MakeRef("text/html"));
  if (code != 0) extra.Add(MakeRef(GatherMirrorStatusHeader), MakeRef(std::to_string(code)));
  response.AddHeaders(extra);
  return response;
}

void WriteGatherStatusPage(HTTPResponseReceiver& receiver, bool isAgent, std::int32_t code, UStringRef<UTF8> message) {
  HTTPResponseWriter::WriteResponse(receiver, BuildGatherStatusPage(isAgent, code, message));
}

void WriteGatherSuccessHeaders(HTTPResponseReceiver& receiver, std::uint32_t version) {
  ForEachSuccessHeader(version, [&receiver](const char* name, const std::string& value) {
    HTTPResponseWriter::PutHeader(receiver, MakeRef(name), MakeRef(value));
  });
}

void AddGatherSuccessHeaders(HTTPHeaderMap& headers, std::uint32_t version) {
  ForEachSuccessHeader(version, [&headers](const char* name, const std::string& value) {
    headers.Add(MakeRef(name), MakeRef(value));
  });
}

void StreamFileWithContentLength(HTTPResponseReceiver& receiver, const FileLocation& file) {
  FileStats stats;
  (void)FileStats::Query(stats, file);
  if (!stats.IsRegularFile()) throw FileItemError(file, ENOENT);
  std::ifstream in(file.ToPathString().CStr(), std::ios::binary);
  if (!in) FileIOError::FromErrno(file, errno != 0 ? errno : ENOENT);
  HTTPResponseWriter::PutHeader(receiver, MakeRef("content-length"),
                                MakeRef(std::to_string(static_cast<std::uint64_t>(stats.Target().st_size))));
  DataReceiver& body = receiver.EndOfHeaders();
  body.Begin();
  char piece[StreamPieceSize];
  while (in) {
    in.read(piece, sizeof piece);
    const auto count = static_cast<std::size_t>(in.gcount());
    if (count == 0) break;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(piece);
    body.ReceiveRange(bytes, bytes + count);
  }
  body.End();
  receiver.End();
}

ClientSiteHeaders ParseClientSiteHeaders(const HTTPHeaderMap& headers) {
  ClientSiteHeaders read;
  if (auto agent = headers.FirstValue(MakeRef("User-Agent"))) read.userAgent = CopiedUString<UTF8>(*agent);
  read.clientSiteVersion = EitherSpelling(headers, "x-veltro-client-site-version");
  read.clientSiteManyVersion = EitherSpelling(headers, "x-veltro-client-site-many-version");
  read.childSiteVersion = EitherSpelling(headers, "x-veltro-child-site-version");
  read.clientValid = EitherSpelling(headers, "x-veltro-client-valid");
  read.directory = EitherSpelling(headers, "x-veltro-directory");
  read.lastServerDate = EitherSpelling(headers, "x-veltro-last-server-date");
  return read;
}

CopiedUString<UTF8> GetRootServerURL(const FileLocation& base, const FileLocation& target, bool isDirectory,
                                     UStringRef<UTF8> serverURL) {
  std::string path = isDirectory ? "/" : "";
  // Only a location inside the www root is ever served from it.
  if (!base.Contains(target)) throw FileIOError(target, ENOENT);
  FileLocation at = target;
  while (!(at == base)) {
    if (at.IsRoot()) throw FileIOError(target, ENOENT);
    path = "/" + std::string(AsStringView(at.GetName().Text().Ref())) + path;
    at = at.Parent();
  }
  return ResolveURL(MakeRef(path), serverURL);
}
