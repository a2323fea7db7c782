// A registration as a client sends it: the first line is the query, every
// further line one "name: value" header. The record is parsed, forwarded as
// a query and parsed again; the parent's computer-ID header and body get the
// port rewrite; the versions in it are read back from their text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"
#include "http/server/HTTPHeaderMap.h"
#include "registration/ClientRegisterPlugIn.h"
#include "registration/RegistrationRequest.h"

namespace {

// The component count is compared besides the value, so a text form that adds or drops a component
// is caught even where the inequality operator would not tell the two apart.
void CheckVersion(const VersionNumber& v) {
  VersionNumber again;
  if (!VersionNumber::Parse(v.ToText().Ref(), again) || again != v || again.Count() != v.Count())
    FuzzFailure("version does not survive its text form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t firstEnd = input.find('\n');
  // Without a line end firstEnd is npos, so the whole input becomes the query and the header map
  // stays empty.
  const std::string_view query = input.substr(0, firstEnd);
  HTTPHeaderMap headers;
  if (firstEnd != std::string_view::npos) {
    std::string_view rest = input.substr(firstEnd + 1);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      // The npos test has to come first: npos + 1 wraps to 0, which would hand back the same last
      // line forever. Moving rest on here also lets the continue below skip a line without
      // stalling the loop.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // "A:  b" adds name "A" with value "b", and ":x" adds an empty name. Only leading spaces are
      // dropped, so a trailing carriage return stays in the value.
      headers.Add(MakeRef(line.substr(0, colon)), MakeRef(value));
    }
  }

  // No try surrounds this call, so an exception on any query or header text ends the run as a
  // failure.
  const RegistrationRequest r = ParseRegistrationRequest(MakeRef(query), headers);
  CheckVersion(r.ClientVersion);
  CheckVersion(r.RelayVersion);
  CheckVersion(r.MinRelayVersion);
  if (r.PersistentAdapters.size() != r.Adapters.size()) FuzzFailure("persistent adapters are not a copy");

  const CopiedUString<UTF8> forwarded = BuildRegistrationQuery(r);
  // The second parse gets no headers, so whatever the first one took from a header must have been
  // put into the query. Adapters are compared by number only.
  const RegistrationRequest again = ParseRegistrationRequest(forwarded.Ref(), HTTPHeaderMap());
  if (again.ComputerID != r.ComputerID || again.SequenceNumber != r.SequenceNumber ||
      again.ParentID != r.ParentID || again.IsRelay != r.IsRelay || again.RequiresProxy != r.RequiresProxy ||
      again.MaxChildren != r.MaxChildren || again.MaxRelayChildren != r.MaxRelayChildren ||
      again.InvalidateAndReRegister != r.InvalidateAndReRegister || again.ClientVersion != r.ClientVersion ||
      again.Adapters.size() != r.Adapters.size())
    FuzzFailure("the forwarded query does not carry the registration");

  // The parent's answer texts.
  const CopiedUString<UTF8> header = ClientRegisterPlugIn::SubstitutePortInComputerID(MakeRef(input), 6000);
  // Rewriting with the same port a second time must change nothing.
  if (AsStringView(ClientRegisterPlugIn::SubstitutePortInComputerID(header.Ref(), 6000).Ref()) !=
      AsStringView(header.Ref()))
    FuzzFailure("computer-ID rewrite is not stable");
  const CopiedUString<UTF8> body = ClientRegisterPlugIn::SubstitutePortInBody(MakeRef(input), 6000);
  if (AsStringView(ClientRegisterPlugIn::SubstitutePortInBody(body.Ref(), 6000).Ref()) != AsStringView(body.Ref()))
    FuzzFailure("body rewrite is not stable");
  return 0;
}
