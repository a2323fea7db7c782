#include "gather/run/GatherTransfers.h"

#include <string>
#include <utility>

#include "crypto/setup/CurrentTime.h"
#include "foundation/errors/LogSeam.h"
#include "formats/url/URLComponents.h"
#include "http/client/CurlError.h"
#include "http/client/HTTPRequester.h"
#include "http/client/HeaderHandlerResponseReceiver.h"
#include "http/client/UpstreamHeaderHandler.h"
#include "platform/files/FileOperations.h"
#include "platform/threads/Event.h"

namespace {

// CURLE_HTTP_RETURNED_ERROR: the code a transfer that refuses error answers gives.
constexpr std::int32_t HTTPErrorCode = 22;
// A failure that was not the transfer library's.
constexpr std::int32_t NotATransferError = 2;

// "Name: value" lines, as the handlers write them, into the request's header list.
HTTPRequestHeaders HeaderLines(std::string_view text) {
  HTTPRequestHeaders headers;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::size_t value = colon + 1;
      while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
      headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(value)));
    }
    start = end + 2;
  }
  return headers;
}

// The URL without credentials: the failure text goes to the log, the state
// file and the status page.
std::string WithoutUserInfo(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme + 3;
  const std::size_t end = url.find_first_of("/?#", authority);
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

// The answer's body went past the transfer's limit.
class BodyTooLarge : public ExceptionPL {
 public:
  explicit BodyTooLarge(std::uint64_t limit)
      : ExceptionPL(MakeRef("answer larger than " + std::to_string(limit) + " bytes")) {}
};

// Passes an answer on to the receiver that writes it, counting the body's
// bytes and refusing the block that would take it past the limit, before any
// of that block is written.
class CappedResponseReceiver : public HTTPResponseReceiver {
 public:
  CappedResponseReceiver(HTTPResponseReceiver& target, std::uint64_t limit) : target_(target), body_(limit) {}

  void Status(std::uint32_t code, UStringRef<UTF8> reason) override { target_.Status(code, reason); }
  void Header(UStringRef<UTF8> name, UStringRef<UTF8> value) override { target_.Header(name, value); }
  DataReceiver& EndOfHeaders() override {
    body_.target = &target_.EndOfHeaders();
    return body_;
  }
  void End() override { target_.End(); }

 private:
  class Body : public DataReceiver {
   public:
    explicit Body(std::uint64_t limit) : limit_(limit) {}
    void Begin() override { target->Begin(); }
    void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override {
      const auto size = static_cast<std::uint64_t>(end - begin);
      if (size > limit_ - received_) throw BodyTooLarge(limit_);
      received_ += size;
      target->ReceiveRange(begin, end);
    }
    void End() override { target->End(); }

    DataReceiver* target = nullptr;

   private:
    std::uint64_t limit_;
    std::uint64_t received_ = 0;
  };

  HTTPResponseReceiver& target_;
  Body body_;
};

}  // namespace

GatherURLFailure::GatherURLFailure(UStringRef<UTF8> url, UStringRef<UTF8> message, std::int32_t code)
    : NonDumpableExceptionPL(MakeRef("GetURL failure on " + WithoutUserInfo(AsStringView(url)) + ": " +
                                     std::string(AsStringView(message)))),
      code_(code) {}

bool IsRetriedTransferCode(std::int32_t code) {
  switch (code) {
    case 5:
    case 6:
    case 7:
    case 28:
    case 55:
    case 56:
      return true;
    default:
      return false;
  }
}

HTTPRequestOptions MakeGatherRequestOptions(Interruptor& interruptor) {
  HTTPRequestOptions options = DefaultRequestOptions();
  options.inactivityTimeout = 30'000'000;
  options.interruptor = &interruptor;
  return options;
}

void GetURL(UStringRef<UTF8> url, const FileLocation& destination, HeaderHandler& handler, Event& stopEvent,
            HTTPRequester& requester, const HTTPRequestOptions& options, std::uint64_t maxBodyBytes) {
  try {
    HeaderHandlerResponseReceiver receiver(handler, destination);
    CopiedUString<UTF8> lines;
    handler.WriteClientHeaders(lines);
    try {
      if (maxBodyBytes == 0) {
        requester.GetText(url, receiver, HeaderLines(AsStringView(lines.Ref())), options.interruptor, true, options);
      } else {
        CappedResponseReceiver capped(receiver, maxBodyBytes);
        requester.GetText(url, capped, HeaderLines(AsStringView(lines.Ref())), options.interruptor, true, options);
      }
    } catch (const BodyTooLarge&) {
      LogMessage(MakeRef("critical")) << "Gather transfer of " << WithoutUserInfo(AsStringView(url)) << " cut after "
                                      << std::to_string(maxBodyBytes) << " bytes: more than the site allows";
      receiver.EndOfBody();
      ForceNonexistence(destination);
      throw;
    }
    receiver.EndOfBody();
    if (handler.statusCode < 200 || handler.statusCode > 299) {
      throw curl::Error(HTTPErrorCode, ("http failure code " + std::to_string(handler.statusCode)).c_str());
    }
  } catch (const curl::Error& failure) {
    if (stopEvent.Wait(0)) throw GatherCancelled();
    throw GatherURLFailure(url, failure.Message(), failure.Code());
  } catch (...) {
    if (stopEvent.Wait(0)) throw GatherCancelled();
    throw GatherURLFailure(url, CurrentExceptionMessage().Ref(), NotATransferError);
  }
}

CopiedUString<UTF8> AddTimeParameter(UStringRef<UTF8> url, std::int64_t seconds) {
  URLComponents components(url);
  URLQueryBuilder query = components.QueryBuilder();
  query.AddParameter(MakeRef("Time"), MakeRef(std::to_string(seconds)));
  query.ApplyTo();
  return components.Compose();
}

void GetURLWithTime(UStringRef<UTF8> url, const FileLocation& destination, HeaderHandler& handler, Event& stopEvent,
                    HTTPRequester& requester, const HTTPRequestOptions& options, std::uint64_t maxBodyBytes) {
  CopiedUString<UTF8> timed;
  try {
    timed = AddTimeParameter(url, CurrentLocalTimePoint() / 1'000'000);
  } catch (...) {
    if (stopEvent.Wait(0)) throw GatherCancelled();
    throw GatherURLFailure(url, CurrentExceptionMessage().Ref(), NotATransferError);
  }
  GetURL(timed.Ref(), destination, handler, stopEvent, requester, options, maxBodyBytes);
}

CopiedUString<UTF8> URLFromBase(UStringRef<UTF8> url, UStringRef<UTF8> base) {
  if (base.IsEmpty()) return CopiedUString<UTF8>(url);
  const std::string_view text = AsStringView(url);
  const std::size_t slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  return CopiedUString<UTF8>(MakeRef(std::string(AsStringView(base)) + std::string(name)));
}

void GetURLFromBase(UStringRef<UTF8> url, const FileLocation& destination, UStringRef<UTF8> base, Event& stopEvent,
                    HTTPRequester& requester, const HTTPRequestOptions& options, std::uint64_t maxBodyBytes) {
  HeaderHandler handler(MakeRef("Veltro VLTGather"), MakeRef(GatherClientVersion));
  const CopiedUString<UTF8> target = URLFromBase(url, base);
  GetURL(target.Ref(), destination, handler, stopEvent, requester, options, maxBodyBytes);
}
