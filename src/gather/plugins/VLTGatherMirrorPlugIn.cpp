#include "gather/plugins/VLTGatherMirrorPlugIn.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/setup/CryptoOwners.h"
#include "encoding/CaseMapping.h"
#include "formats/url/URLComponents.h"
#include "foundation/errors/LogSeam.h"
#include "foundation/numbers/ManyVersion.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/streams/PercentEncoding.h"
#include "foundation/text/AsciiText.h"
#include "gather/GatherOptions.h"
#include "gather/GatherState.h"
#include "gather/SiteVersionQueries.h"
#include "gather/plugins/GatherMirrorAnswers.h"
#include "gather/plugins/MailboxSiteSource.h"
#include "http/server/HTTPHeaderInserter.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPResponse.h"
#include "http/server/HTTPResponseWriter.h"
#include "http/server/QueryParameters.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileStats.h"
#include "settings/TypedSettings.h"
#include "sites/archives/CompressedFiles.h"
#include "sites/filelists/SitePaths.h"
#include "sites/filelists/SiteURL.h"
#include "sites/trust/SiteCertificates.h"

namespace {

const std::array<UStringRef<UTF8>, 2> kGatherMirrorPaths = {MakeRef("VLTGatherMirror"),
                                                            MakeRef("cgi-bin/zodudiveve/VLTGatherMirror.exe")};
const char kGatherMirrorComponent[] = "VLTGatherMirror: ";

// The root server's URL on which the answer's file URLs are built; read once
// per process. The receiving relay puts their paths on the host it reached
// this relay by, so the default loopback host is what a relay normally has.
const CopiedUString<UTF8>& RootServerURLSetting() {
  static const CopiedUString<UTF8> url =
      ConfigurationString(1, "Keystone Server", "Installer", "Hostname", "http://127.0.0.1:52311").Value();
  return url;
}

std::string GatherText(UStringRef<UTF8> text) { return std::string(AsStringView(text)); }

// The request's parameters, names compared ignoring ASCII case; the last of
// a repeated name wins.
class MirrorParameters {
 public:
  explicit MirrorParameters(const URLInfo& url)
      : list_(url.HasQuery() ? ParseQueryParameters(url.Query()) : QueryParameterList()) {}
  std::optional<CopiedUString<UTF8>> Last(std::string_view name) const {
    std::optional<CopiedUString<UTF8>> found;
    for (const QueryParameter& parameter : list_) {
      if (Ascii::EqualIgnoringCase(parameter.name.Ref(), MakeRef(name))) found = parameter.value;
    }
    return found;
  }
  // Empty when absent.
  CopiedUString<UTF8> Text(std::string_view name) const {
    CopiedUString<UTF8> found;
    for (const QueryParameter& parameter : list_) {
      if (Ascii::EqualIgnoringCase(parameter.name.Ref(), MakeRef(name))) found = parameter.value;
    }
    return found;
  }

 private:
  QueryParameterList list_;
};

struct MirrorRequest {
  HTTPPlugInInterface& context;
  ClientSiteHeaders headers;
  bool isAgent = false;
  // The client as it names itself, for the log lines; the connection's own
  // peer, for the bounds on the sites it makes the relay learn.
  IPAddress client;
  IPAddress peer;
  GatherOptionsManager& options;
  GatherState& state;
  HTTPRequester& requester;
  MailboxSiteSource* mailbox;
};

// Every command needs a query and a GET, checked in this order.
void CheckMirrorRequest(HTTPPlugInInterface& context) {
  if (!context.GetURL().HasQuery()) throw VLTGatherError("Missing required parameter(s).", GatherMissingParameter);
  if (context.GetMethod() != HTTPMethod::Get) throw VLTGatherError("Incorrect submit method.", GatherIncorrectMethod);
}

CopiedUString<UTF8> RequestedSiteURL(HTTPPlugInInterface& context, const MirrorParameters& parameters) {
  const URLInfo& url = context.GetURL();
  return AddRepositorySiteParameters(parameters.Text("url").Ref(), url.HasQuery() ? url.Query() : MakeRef(""));
}

void WriteSingleHeaderAnswer(HTTPPlugInInterface& context, const char* name, std::uint32_t value) {
  const std::string text = std::to_string(value);
  HTTPResponse response = MakeNoCacheTextResponse(200, MakeRef(std::string(name) + ": " + text + "\r\n"));
  response.headers.Add(MakeRef(name), MakeRef(text));
  HTTPResponseWriter::WriteResponse(context.GetResponseReceiver(), response);
}

void AnswerSiteVersion(MirrorRequest& request, bool fromRoot) {
  CheckMirrorRequest(request.context);
  const MirrorParameters parameters(request.context.GetURL());
  const CopiedUString<UTF8> siteURL = RequestedSiteURL(request.context, parameters);
  const bool useCRC = NumeralToUInt32OrDefault(parameters.Text("useCRC").Ref(), 0) != 0;
  if (IsLogCategoryEnabled("debug")) {
    LogMessage(MakeRef("debug")) << "Fetching the version of site " << siteURL.Ref()
                                 << (fromRoot ? " from the root server for client " : " for client ")
                                 << request.client.ToText().Text();
  }
  std::uint32_t version = 0;
  if (fromRoot) {
    version = GetCurrentVersionFromRoot(siteURL.Ref(), useCRC, request.state, request.requester, &request.client);
  } else {
    version = request.state.GetExpectedVersionOfParent(
        siteURL.Ref(), &request.client, useCRC ? ParentVersionKind::Checksum : ParentVersionKind::Integral, false);
    if (IsLogCategoryEnabled("debug")) LogMessage(MakeRef("debug")) << "SiteVersion=" << std::to_string(version);
  }
  WriteSingleHeaderAnswer(request.context, fromRoot ? "x-vlt-rootserver-siteversion" : "x-vlt-siteversion", version);
}

std::uint64_t ExistingFileSize(const FileLocation& file) {
  FileStats stats;
  (void)FileStats::Query(stats, file);
  if (!stats.IsRegularFile()) throw FileItemError(file, ENOENT);
  return static_cast<std::uint64_t>(stats.Target().st_size);
}

// What a site answer says beyond the success set, gathered before anything
// is written.
struct SiteAnswer {
  std::vector<std::pair<std::string, std::string>> locations;
  bool holdsCurrent = false;
  FileLocation listing;
};

SiteAnswer PrepareManyVersionAnswer(MirrorRequest& request, UStringRef<UTF8> siteURL, UStringRef<UTF8> heldDigest,
                                    bool valid, bool isSigned) {
  GatherState& state = request.state;
  const IPAddress* client = &request.client;
  const FileLocation www = GetWWWRootFolder();
  const UStringRef<UTF8> server = RootServerURLSetting().Ref();
  const auto url = [&](const FileLocation& file, bool directory) {
    return GatherText(GetRootServerURL(www, file, directory, server).Ref());
  };
  SiteAnswer answer;
  answer.locations.emplace_back("x-vlt-http-local-addr", url(GetGatherCacheFolder(), true));
  const FileLocation fullSite = state.GetManyVersionFullSitePath(siteURL, client);
  answer.locations.emplace_back("x-vltgather-fullsite-url", url(fullSite, false));
  answer.locations.emplace_back("x-vltgather-fullsite-size", std::to_string(ExistingFileSize(fullSite)));
  const FileLocation singleFullSite = state.GetFullSitePath(siteURL, client);
  answer.locations.emplace_back("x-vltgather-single-fullsite-url", url(singleFullSite, false));
  answer.locations.emplace_back("x-vltgather-single-fullsite-size", std::to_string(ExistingFileSize(singleFullSite)));
  const CopiedUString<UTF8> lowerDigest = UTF8ToLower(heldDigest);
  const FileLocation diff = state.GetManyDiffSitePath(siteURL, lowerDigest.Ref(), client);
  FileStats diffStats;
  (void)FileStats::Query(diffStats, diff);
  if (diffStats.IsRegularFile()) {
    answer.locations.emplace_back("x-vltgather-diffsite-url", url(diff, false));
    answer.locations.emplace_back("x-vltgather-diffsite-size",
                                  std::to_string(static_cast<std::uint64_t>(diffStats.Target().st_size)));
  }
  answer.locations.emplace_back("x-vltgather-mdirlist-url", url(state.GetManyDirListPath(siteURL, true, client), false));
  answer.locations.emplace_back("x-vltgather-alldiffs-url", url(state.GetManyAllDiffsPath(siteURL, client), false));
  const std::string committedDigest = HashNumberList(state.GetCommittedManyVersion(siteURL, client));
  answer.holdsCurrent = valid && Ascii::EqualIgnoringCase(MakeRef(committedDigest), heldDigest);
  if (!answer.holdsCurrent) {
    answer.listing = state.GetManyDirListPath(siteURL, isSigned, client);
    (void)ExistingFileSize(answer.listing);
  }
  return answer;
}

SiteAnswer PrepareIntegralAnswer(MirrorRequest& request, UStringRef<UTF8> siteURL, std::uint32_t clientVersion,
                                 bool valid, bool isSigned) {
  GatherState& state = request.state;
  const IPAddress* client = &request.client;
  SiteAnswer answer;
  answer.locations.emplace_back(
      "x-vlt-http-local-addr",
      GatherText(GetRootServerURL(GetWWWRootFolder(), state.GetCommittedLocationForURL(siteURL, client), true,
                                  RootServerURLSetting().Ref())
                     .Ref()));
  answer.holdsCurrent = valid && clientVersion == state.GetCommittedVersion(siteURL, client);
  if (!answer.holdsCurrent) {
    answer.listing = state.GetSiteDirListPath(siteURL, isSigned, client);
    (void)ExistingFileSize(answer.listing);
  }
  return answer;
}

// A site file the answer needs is missing: the site is reported damaged
// (when the settings ask for it) and the requester gets a whole 500 answer.
void AnswerMissingSiteFile(MirrorRequest& request, UStringRef<UTF8> siteURL) {
  GatherState& state = request.state;
  const std::uint32_t expected =
      state.GetExpectedVersionOfParent(siteURL, &request.client, ParentVersionKind::Integral, false);
  const std::string code = std::to_string(state.GetStatus(siteURL, &request.client).code);
  if (!request.options.GetRefreshGatherOnFileError()) {
    if (IsLogCategoryEnabled("debug")) {
      LogMessage(MakeRef("debug")) << "The following site is missing: " << siteURL << " Expected Version "
                                   << std::to_string(expected) << ", state=" << code
                                   << " Turn on the automatic gather refresh to fix this issue.";
    }
    throw;
  }
  if (IsLogCategoryEnabled("debug")) {
    LogMessage(MakeRef("debug")) << "Corrupt/missing site. " << siteURL << " Expected Version "
                                 << std::to_string(expected) << ", state=" << code;
  }
  const std::uint32_t siteID = state.LockedGetSiteIDForURL(siteURL, &request.client);
  const std::string message = "Folder for site ID: " + std::to_string(siteID) + " URL: " + GatherText(siteURL) +
                              " is corrupted or missing.";
  state.CorruptedSiteGather(siteID, expected, MakeRef(message), true, &request.client);
  HTTPResponseWriter::WriteResponse(request.context.GetResponseReceiver(),
                                    MakeNoCacheTextResponse(500, MakeRef(message)));
}

// The computer ID a verified client certificate names, if any.
std::optional<std::uint64_t> VerifiedComputerID(HTTPPlugInInterface& context) {
  if (!context.IsClientCertificateVerified()) return std::nullopt;
  const X509Ptr certificate(context.GetPeerCertificate());
  const ByteRange field = GetSubjectField(certificate.get(), "ComputerID:");
  if (field.begin == field.end) return std::nullopt;
  return NumeralToUInt64OrDefault(UStringRef<UTF8>(reinterpret_cast<const CodeUnit<UTF8>*>(field.begin),
                                                   reinterpret_cast<const CodeUnit<UTF8>*>(field.end)),
                                  0);
}

// A computer's mailbox site, answered from the mailbox code rather than
// from a gathered mirror: the computer ID follows the "mailboxsite" prefix.
void ServeMailboxSite(MirrorRequest& request, const SiteURL& site, UStringRef<UTF8> heldDigest, bool isSigned) {
  if (request.mailbox == nullptr) throw ExceptionPL(MakeRef("Mailbox sites are not served by this relay."));
  MailboxSiteSource& mailbox = *request.mailbox;
  constexpr std::string_view prefix = "mailboxsite";
  const std::uint64_t computerID = NumeralToUInt64(MakeRef(site.GetSiteName().substr(prefix.size())));
  // A computer that proved who it is gets its own mailbox only; without a
  // verified certificate (a relay in open mode) the signed listing is
  // served as before.
  if (const std::optional<std::uint64_t> requester = VerifiedComputerID(request.context);
      requester && *requester != computerID) {
    HTTPResponseWriter::WriteResponse(request.context.GetResponseReceiver(), MakeHTMLErrorResponse(403));
    return;
  }
  const ManyVersion held = mailbox.GetMailboxVersion(computerID);
  if (held == ManyVersion()) {
    mailbox.RequestMailboxGather(computerID);
    // Always "not found": a browser asking for a mailbox is a client too.
    WriteGatherStatusPage(request.context.GetResponseReceiver(), true, GatherSiteNotYetAvailable,
                          MakeRef("Site not yet available: initiating first gather of site."));
    return;
  }
  HTTPResponse response(200);
  AddGatherSuccessHeaders(response.headers, 0);
  const FileLocation www = GetWWWRootFolder();
  const FileLocation files = FileLocation::Child(FileLocation::Child(www, MakeRef("mailbox")), MakeRef("files"));
  response.headers.Add(MakeRef("x-vlt-http-local-addr"),
                       GetRootServerURL(www, files, true, RootServerURLSetting().Ref()).Ref());
  if (Ascii::EqualIgnoringCase(MakeRef(HashNumberList(held)), heldDigest)) {
    response.headers.Add(MakeRef("Content-Length"), MakeRef("0"));
    HTTPResponseWriter::WriteResponse(request.context.GetResponseReceiver(), response);
    return;
  }
  // The listing is built whole before anything is written: its length goes
  // first, and a mailbox the database lost still gets a whole 500 answer.
  std::string listing;
  StringReceiver text(&listing);
  CompressedFileWriter compressed;
  compressed.SetOutput(text);
  mailbox.WriteMailboxSite(isSigned ? static_cast<DataReceiver&>(compressed) : text, computerID);
  // One content type: the success set's plain text is replaced, not joined.
  HTTPHeaderMap contentType;
  contentType.Add(MakeRef("Content-Type"), MakeRef(isSigned ? "application/octet-stream" : "text/plain"));
  response.AddHeaders(contentType);
  response.SetBody(MakeRef(listing));
  const ManyVersion child = ParseManyVersion(request.headers.clientSiteManyVersion.Ref());
  if (ManyVersion::DominatesAfterFirstDifference(child.Components(), held.Components())) {
    mailbox.ReportClientMailboxVersion(computerID, child);
  }
  HTTPResponseWriter::WriteResponse(request.context.GetResponseReceiver(), response);
}

std::uint32_t HeaderVersion(const CopiedUString<UTF8>& text) { return text.IsEmpty() ? 0 : NumeralToUInt32(text.Ref()); }

void ServeSite(MirrorRequest& request) {
  HTTPPlugInInterface& context = request.context;
  CheckMirrorRequest(context);
  const ClientSiteHeaders& headers = request.headers;
  // Invalid decimal text in any of these fails the request (500 with its text).
  std::uint32_t clientVersion = HeaderVersion(headers.clientSiteVersion);
  const std::uint32_t childVersion =
      headers.childSiteVersion.IsEmpty() ? clientVersion : NumeralToUInt32(headers.childSiteVersion.Ref());
  const MirrorParameters parameters(context.GetURL());
  const std::optional<CopiedUString<UTF8>> expectedText = parameters.Last("expectedVersion");
  const std::uint32_t requested = expectedText ? NumeralToUInt32(expectedText->Ref()) : 0;
  if (const auto local = parameters.Last("localVersion")) clientVersion = NumeralToUInt32(local->Ref());
  const CopiedUString<UTF8> heldDigest = parameters.Text("manyVersionSHA1");
  const CopiedUString<UTF8> siteURL = RequestedSiteURL(context, parameters);
  const UStringRef<UTF8> site = siteURL.Ref();
  if (IsLogCategoryEnabled("debug")) {
    LogMessage(MakeRef("debug")) << "VLTGather: urlValue=" << site << ", manyVersionSHA1=" << heldDigest.Ref();
  }
  if (site.IsEmpty()) throw VLTGatherError("No url parameter in URL query!", GatherUnknownCommand);
  if (const SiteURL parsed(AsStringView(site)); parsed.IsMailboxSite()) {
    ServeMailboxSite(request, parsed, heldDigest.Ref(), AsStringView(headers.directory.Ref()) == "signed");
    return;
  }
  GatherState& state = request.state;
  const IPAddress* client = &request.client;
  const IPAddress* peer = &request.peer;
  if (!state.HasCommittedLocation(site)) {
    state.QueueSiteGatherRequest(site, ExpectedVersion(), 0, false, client, peer);
    WriteGatherStatusPage(context.GetResponseReceiver(), request.isAgent, GatherSiteNotYetAvailable,
                          MakeRef("Site not yet available: initiating first gather of site."));
    return;
  }
  const bool manyMode = !heldDigest.IsEmpty() && !ManyVersion::Equal(state.GetCommittedManyVersion(site, client).Components(), ManyVersion().Components());
  const auto expectedOf = [manyMode](std::uint32_t value) {
    return manyMode ? ExpectedVersion::CRC(value) : ExpectedVersion::Integral(value);
  };
  const std::uint32_t expected = state.GetExpectedVersionOfParent(
      site, client, manyMode ? ParentVersionKind::Checksum : ParentVersionKind::Integral, false);
  const std::uint32_t held = manyMode ? state.GetCommittedManyVersionHash(site, client)
                                      : state.GetCommittedVersion(site, client);
  if (requested != 0 && requested != expected && request.options.GetResolveVersionConflicts() != 0) {
    const std::uint32_t root = GetCurrentVersionFromRoot(site, manyMode, state, request.requester, client);
    if (root != expected) {
      state.QueueSiteGatherRequest(site, expectedOf(root), 0, false, client, peer);
      WriteGatherStatusPage(context.GetResponseReceiver(), request.isAgent, GatherVersionMismatch,
                            MakeRef("Site not yet available: expected site version on relay did not match root "
                                    "version.  Gathering new version."));
      return;
    }
  }
  if (expected != held || state.IsUpstreamCheckDue(site, client)) {
    state.QueueSiteGatherRequest(site, expectedOf(expected), 0, childVersion, false,
                                 ParseManyVersion(headers.clientSiteManyVersion.Ref()), client, peer);
  }
  state.TouchLastRequestedTime(site, client);

  const bool valid = AsStringView(headers.clientValid.Ref()) == "true";
  const bool isSigned = AsStringView(headers.directory.Ref()) == "signed";
  const std::uint32_t committed = state.GetCommittedVersion(site, client);
  SiteAnswer answer;
  try {
    answer = manyMode ? PrepareManyVersionAnswer(request, site, heldDigest.Ref(), valid, isSigned)
                      : PrepareIntegralAnswer(request, site, clientVersion, valid, isSigned);
  } catch (const FileIOError&) {
    AnswerMissingSiteFile(request, site);
    return;
  }
  // Every file was looked at; from here on a failure (a file removed this
  // very moment) can only end the connection.
  HTTPResponseReceiver& receiver = context.GetResponseReceiver();
  receiver.Status(200, MakeRef("OK"));
  WriteGatherSuccessHeaders(receiver, committed);
  for (const auto& [name, value] : answer.locations) HTTPResponseWriter::PutHeader(receiver, MakeRef(name), MakeRef(value));
  if (answer.holdsCurrent) {
    HTTPResponseWriter::PutHeader(receiver, MakeRef("content-length"), MakeRef("0"));
    receiver.EndOfHeaders();
    receiver.End();
    return;
  }
  StreamFileWithContentLength(receiver, answer.listing);
}

bool IsVersionCommand(UStringRef<UTF8> command) {
  for (const char* name : {"-version", "-rootversion", "-siteversion"}) {
    if (Ascii::EqualIgnoringCase(command, MakeRef(name))) return true;
  }
  return false;
}

}  // namespace

CopiedUString<UTF8> AddRepositorySiteParameters(UStringRef<UTF8> siteURL, UStringRef<UTF8> requestQuery) {
  if (siteURL.IsEmpty()) return CopiedUString<UTF8>(siteURL);
  const SiteURL site(AsStringView(siteURL));
  if (site.GetSiteName() != "repositorysite") return CopiedUString<UTF8>(siteURL);
  bool hasBranch = false;
  bool hasTag = false;
  // A repository URL without a query has no selection of its own yet.
  if (site.Info().HasQuery()) {
    for (const QueryParameter& parameter : ParseQueryParameters(site.Info().Query())) {
      hasBranch = hasBranch || Ascii::EqualIgnoringCase(parameter.name.Ref(), MakeRef("git_branch"));
      hasTag = hasTag || Ascii::EqualIgnoringCase(parameter.name.Ref(), MakeRef("git_tag_matching"));
    }
  }
  std::optional<CopiedUString<UTF8>> branch;
  std::optional<CopiedUString<UTF8>> tag;
  for (const QueryParameter& parameter : ParseQueryParameters(requestQuery)) {
    if (parameter.value.IsEmpty()) continue;
    if (!hasBranch && !branch && Ascii::EqualIgnoringCase(parameter.name.Ref(), MakeRef("git_branch"))) {
      branch = parameter.value;
    }
    if (!hasTag && !tag && Ascii::EqualIgnoringCase(parameter.name.Ref(), MakeRef("git_tag_matching"))) {
      tag = parameter.value;
    }
  }
  if (!branch && !tag) return CopiedUString<UTF8>(siteURL);
  URLComponents components(siteURL);
  URLQueryBuilder query = components.QueryBuilder();
  if (branch) query.AddParameter(MakeRef("git_branch"), query.EncodeText(branch->Ref()).Ref());
  if (tag) query.AddParameter(MakeRef("git_tag_matching"), query.EncodeText(tag->Ref()).Ref());
  query.ApplyTo();
  return components.Compose();
}

VLTGatherMirrorPlugIn::VLTGatherMirrorPlugIn(GatherOptionsManager& options, GatherState& state,
                                             HTTPRequester& parentRequester, UStringRef<UTF8> versionText,
                                             MailboxSiteSource* mailbox)
    : HTTPPlugIn(kGatherMirrorPaths.data(), kGatherMirrorPaths.size(), true),
      options_(options),
      state_(state),
      parentRequester_(parentRequester),
      versionText_(versionText),
      mailbox_(mailbox) {}

void VLTGatherMirrorPlugIn::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) {
  ProcessRequest(*context);
}

void VLTGatherMirrorPlugIn::ProcessRequest(HTTPPlugInInterface& context) {
  if (!AcceptRequestOrigin(context)) return;
  HTTPResponseReceiver& receiver = context.GetResponseReceiver();
  try {
    MirrorRequest request{context, ParseClientSiteHeaders(context.GetHeaders()), false, context.GetClientAddress(),
                          context.GetPeerAddress(), options_, state_, parentRequester_, mailbox_};
    request.isAgent = IsProductAgent(request.headers.userAgent.Ref());
    const URLInfo& url = context.GetURL();
    const std::string_view path = url.HasPath() ? AsStringView(UStringRef<UTF8>(url.Path())) : std::string_view();
    const std::size_t slash = path.rfind('/');
    const CopiedUString<UTF8> last =
        URLDecodeToUString(MakeRef(slash == std::string_view::npos ? path : path.substr(slash + 1)));
    try {
      // Only the three version commands are told apart; any other last
      // component is the site request itself. A version command in another
      // letter case is unknown.
      const std::string_view command = IsVersionCommand(last.Ref()) ? AsStringView(last.Ref()) : "-vltgather";
      if (command == "-vltgather") {
        ServeSite(request);
      } else if (command == "-siteversion" || command == "-rootversion") {
        AnswerSiteVersion(request, command == "-rootversion");
      } else if (command == "-version") {
        WriteGatherStatusPage(receiver, request.isAgent, GatherAnswered,
                              MakeRef("VLTGather version " + GatherText(versionText_.Ref())));
      } else {
        WriteGatherStatusPage(receiver, request.isAgent, GatherUnknownCommand, MakeRef("Unknown command."));
      }
    } catch (const VLTGatherError& refusal) {
      context.LogError(MakeRef(kGatherMirrorComponent), refusal.Description());
      WriteGatherStatusPage(receiver, request.isAgent, refusal.Code(), refusal.Description());
    }
  } catch (...) {
    RethrowStopOrAbort();
    AnswerUnexpectedFailure(context, kGatherMirrorComponent, CurrentExceptionMessage().Ref());
  }
}
