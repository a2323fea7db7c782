/*
 * Asks the parent server for a site's version number over HTTP and turns the answer header into a
 * 32-bit number. Both public queries go through QueryVersion, which calls RequestSiteVersionHeader
 * to compose the URL, send one GET and collect the header in a VersionHeaderReceiver, then parses
 * the text. They differ in command, header name and treatment of failure: the parent query throws
 * a single exception type, while the root query logs and falls back to the version GatherState
 * gives.
 */
#include "gather/SiteVersionQueries.h"

#include "formats/url/URLEncoding.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/numbers/Numerals.h"
#include "gather/GatherState.h"
#include "http/client/HTTPRequestOptions.h"
#include "http/client/HTTPRequester.h"
#include "http/client/ParentRelayConfiguration.h"
#include "settings/TypedSettings.h"

namespace {

// Folds only A to Z, so the result does not depend on the locale and bytes outside ASCII must
// match exactly: 'X' (88) becomes 'x' (120).
bool EqualIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Keeps the first value of one header; the body is dropped unread, so an
// answer of any size costs no memory here.
class VersionHeaderReceiver : public HTTPResponseReceiver {
 public:
  explicit VersionHeaderReceiver(std::string_view name) : name_(name) {}
  void Header(UStringRef<UTF8> name, UStringRef<UTF8> value) override {
    if (found_ || !EqualIgnoringASCIICase(AsStringView(name), name_)) return;
    // Set before the value is looked at, so a blank first header still counts as the first, and a
    // later one of the same name cannot replace it.
    found_ = true;
    // A version is ten digits at most; a longer value fails the numeral check anyway.
    std::string_view text = AsStringView(value);
    // Blanks around a header value are not part of it.
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    // With "  42 " the first kept index is 2 and the last is 3, so 3 - 2 + 1 = 2 characters
    // remain. A value of blanks alone has no first index and becomes empty, which the caller
    // rejects.
    text = first == std::string_view::npos ? std::string_view() : text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    value_ = std::string(text.substr(0, 64));
  }
  bool found_ = false;
  std::string value_;

 private:
  // A view, not a copy: the text given to the constructor must outlive the receiver.
  std::string_view name_;
};

// Call this only from inside a catch handler, since it reads the exception being handled. A null
// requester just leaves out the address.
std::string FailureMessage(const IPAddress* requester) {
  std::string message(AsStringView(CurrentExceptionMessage().Ref()));
  if (requester != nullptr) message += " - from " + std::string(requester->ToText().View());
  return message;
}

std::uint32_t QueryVersion(UStringRef<UTF8> siteURL, std::string_view command, std::string_view header, bool useCRC,
                           HTTPRequester& parentRequester) {
  // The numeral is parsed here, inside the callers' try blocks, so a header that is no number
  // takes the same path as a failed request.
  const std::string text = RequestSiteVersionHeader(siteURL, command, header, useCRC, parentRequester);
  return NumeralToUInt32(MakeRef(text));
}

}  // namespace

std::string SiteURLQueryValue(std::string_view siteURL) {
  // The encoded temporary lives only to the end of this statement, so its text is copied into a
  // string before returning.
  return std::string(AsStringView(URLEncodeToUString(MakeRef(siteURL), URLQueryValueCharacters()).Ref()));
}

std::string MakeSiteVersionRequestURL(std::string_view parentBase, std::string_view command, std::string_view siteURL,
                                      bool useCRC) {
  // Composed, not appended: relay control often writes the base with a
  // trailing "/", and "//cgi-bin/..." is no program of the parent's.
  const std::string path = "/cgi-bin/zodudiveve/vltgathermirror.exe/" + std::string(command);
  return std::string(AsStringView(ComposeParentURL(MakeRef(parentBase), MakeRef(path)).Ref())) +
         "?url=" + SiteURLQueryValue(siteURL) + (useCRC ? "&useCRC=1" : "&useCRC=0");
}

std::string RequestSiteVersionHeader(UStringRef<UTF8> siteURL, std::string_view command, std::string_view header,
                                     bool useCRC, HTTPRequester& parentRequester) {
  const ParentRelayConfiguration parent;
  const std::string url =
      MakeSiteVersionRequestURL(AsStringView(parent.GetRelayControlServerURL()), command, AsStringView(siteURL), useCRC);
  HTTPRequestOptions options;
  const ConfigurationNumber connectSeconds(2, "HTTPRequestSender", "Connect", "TimeoutSeconds", 10);
  // The setting is in seconds and the option in microseconds: 10 becomes 10,000,000. The cast
  // comes first so that the multiplication is done in TimeInterval.
  options.connectTimeout = static_cast<TimeInterval>(connectSeconds.Value()) * 1'000'000;
  options.inactivityTimeout = 30'000'000;
  VersionHeaderReceiver receiver(header);
  parentRequester.GetText(MakeRef(url), receiver, HTTPRequestHeaders(), nullptr, false, options);
  // Two cases end here: the header never came, or its first occurrence held only blanks.
  if (!receiver.found_ || receiver.value_.empty()) {
    throw ExceptionPL(MakeRef("Parent response did not contain a site version"));
  }
  return receiver.value_;
}

std::uint32_t GetExpectedVersionOfParent(UStringRef<UTF8> siteURL, bool useCRC, HTTPRequester& parentRequester,
                                         const IPAddress* requester) {
  try {
    return QueryVersion(siteURL, "-siteversion", "x-vlt-siteversion", useCRC, parentRequester);
  } catch (...) {
    // Taken first, while the original exception is still the current one; the caller sees only the
    // exception thrown below, so the cause survives in the debug line alone.
    const std::string message = FailureMessage(requester);
    if (IsLogCategoryEnabled(MakeRef("debug"))) {
      LogMessage(MakeRef("debug")) << "GetExpectedVersionOfParent Error: " << message;
    }
    throw UnableToGetVersionFromParent();
  }
}

std::uint32_t GetCurrentVersionFromRoot(UStringRef<UTF8> siteURL, bool useCRC, GatherState& state,
                                        HTTPRequester& parentRequester, const IPAddress* requester) {
  try {
    return QueryVersion(siteURL, "-rootversion", "x-vlt-rootserver-siteversion", useCRC, parentRequester);
  } catch (...) {
    LogMessage(MakeRef("critical")) << "GetCurrentVersionFromRoot Error: " << FailureMessage(requester);
  }
  // Reached only after a failed query. It stands outside the try block, so an exception from the
  // fallback goes on to the caller.
  const IPAddress anyAddress;
  return state.GetExpectedVersionOfParent(siteURL, &anyAddress,
                                          useCRC ? ParentVersionKind::Checksum : ParentVersionKind::Integral, false);
}
