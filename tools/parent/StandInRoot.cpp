/*
 * Answers site gathering from a table of current versions, keyed by site URL, and from the
 * published files under the www root. The constructor registers one responder with the parent;
 * Respond sorts each request into a file, a version question, a status page or a gather, and hands
 * back nullopt for other paths so that the parent goes on to its next answer. Serve and Withdraw
 * change the table under the mutex that lookups also take. A lookup copies the entry, so a request
 * finishes with the version it began with even when another is served meanwhile. Listings and
 * files are returned as paths in bodyFile, not read here.
 */
#include "StandInRoot.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "http/server/HTTPDateText.h"
#include "sites/filelists/SitePaths.h"

namespace fs = std::filesystem;

namespace standin {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Percent escapes and '+' (a blank in a query) decoded; a bad escape stays.
std::string Decode(const std::string& text, bool plusIsBlank) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so "%4" at the end is copied as it is. Decoded output
    // is not scanned again: "%2541" gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) != 0 &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2])) != 0) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += plusIsBlank && text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// The query's parameters, names lower-cased, values decoded; the last of a
// repeated name wins.
std::map<std::string, std::string> Parameters(const std::string& query) {
  std::map<std::string, std::string> parameters;
  std::size_t at = 0;
  while (at < query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    // Split before decoding, so an escaped separator stays within its value: "URL=a%26b&x" gives
    // url = "a&b", and "x", having no '=', is dropped.
    const std::string pair = query.substr(at, end - at);
    const std::size_t equals = pair.find('=');
    if (equals != std::string::npos)
      parameters[Lower(Decode(pair.substr(0, equals), true))] = Decode(pair.substr(equals + 1), true);
    at = end + 1;
  }
  return parameters;
}

// A request header in its hyphen spelling, else its underscore spelling.
std::string EitherSpelling(const RecordedRequest& request, std::string name) {
  // Presence decides, not content: an empty header in the hyphen spelling still hides the
  // underscore one.
  if (request.HasHeader(name)) return request.Header(name);
  for (char& c : name)
    if (c == '-') c = '_';
  return request.Header(name);
}

// True for numbers that fit 32 bits: 4294967295 passes, 4294967296 does not. The checks for digits
// and length come first because std::stoull throws on text without digits and on overflow.
bool IsDecimal(const std::string& text) {
  return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos &&
         std::stoull(text) <= 0xFFFFFFFFull;
}

// The page a gather service answers problems with; agents (user agents
// naming the product) get 404, browsers a normal page.
ScriptedAnswer StatusPage(const RecordedRequest& request, int code, const std::string& message) {
  const std::string agent = request.Header("User-Agent");
  const bool isAgent = agent.size() > 5 && agent.find("Veltro") != std::string::npos;
  ScriptedAnswer answer;
  // Code 1 is the version page and gets 200 for everyone. For a problem code a browser also sees
  // 200, so the real outcome is in the status header and the body.
  answer.status = code != 1 && isAgent ? 404 : 200;
  answer.body = code == 1 ? "<HTML><HEAD>\r\n<TITLE> Configuration </TITLE>\r\n</HEAD><BODY>\r\n<H1>Version</H1>\r\n<P>\r\n"
                          : "<HTML><HEAD>\r\n<TITLE> Configuration problem</TITLE>\r\n</HEAD><BODY>\r\n<H1>Error "
                            "providing site directory.</H1>\r\nThe requested Corvin site cannot be serviced by this "
                            "server.<P>\r\n";
  answer.body += message + "(" + std::to_string(code) + ")\r\n</BODY></HTML>\r\n";
  answer.headers = {{"Content-Type", "text/html"}, {"x-vlt-gather-mirror-status", std::to_string(code)}};
  return answer;
}

// Cache-Control occurs twice, which a list of pairs can hold and a map could not. For version 5
// the last header reads "1,5".
Headers SuccessHeaders(std::uint32_t version) {
  const std::string date(AsStringView(CurrentTimeText(true).Ref()));
  return {{"Date", date},
          {"MIME-Version", "1.0"},
          {"Expires", "0"},
          {"Pragma", "no-cache"},
          {"Cache-Control", "private"},
          {"Cache-Control", "no-cache"},
          {"Content-type", "text/plain"},
          {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
          {"x-veltro-directory-server-date", date},
          {"x-vlt-gather-mirror-status", "1," + std::to_string(version)}};
}

// Matched with its letter case, unlike GatherPath. The prefix is also a folder below the www root:
// "/vxmirror/a" is the file vxmirror/a there.
constexpr const char* FilesPrefix = "/vxmirror/";

}  // namespace

// Shared by the StandInRoot and the responder. The mutex guards only the table; parent and wwwRoot
// are set before the responder is registered and are then read without a lock.
struct StandInRoot::State {
  StandInParent* parent = nullptr;
  fs::path wwwRoot;
  std::mutex mutex;
  std::map<std::string, deployment::PublishedVersion> current;  // by site URL

  std::optional<deployment::PublishedVersion> Current(const std::string& siteURL) {
    std::lock_guard<std::mutex> hold(mutex);
    const auto found = current.find(siteURL);
    if (found == current.end()) return std::nullopt;
    return found->second;
  }

  std::string BaseURL(const RecordedRequest& request) const {
    // Follows the request's scheme, so the URLs in a gather answer lead back over HTTP or HTTPS as
    // the requester came.
    return request.tls ? parent->HTTPSURL() : parent->URL();
  }

  // A published file: every path segment decoded and checked, so nothing
  // outside the www root can be named.
  std::optional<ScriptedAnswer> File(const std::string& path) const {
    fs::path location = wwwRoot;
    std::size_t at = 1;
    while (at <= path.size()) {
      std::size_t end = path.find('/', at);
      if (end == std::string::npos) end = path.size();
      const std::string segment = Decode(path.substr(at, end - at), false);
      // Checked after decoding, since "a%2Fb" is one segment until then and becomes "a/b". The
      // explicit length 3 keeps the NUL in the set of refused characters. A leading slash must not
      // get through, because appending an absolute path would replace the www root. A trailing
      // slash in the request leaves an empty last segment and so gets 404.
      if (segment.empty() || segment == "." || segment == ".." ||
          segment.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
        return ScriptedAnswer{.status = 404};
      location /= segment;
      at = end + 1;
    }
    std::error_code error;
    // The error_code form gives false for a path that cannot be examined, where the other form
    // would throw.
    if (!fs::is_regular_file(location, error)) return ScriptedAnswer{.status = 404};
    ScriptedAnswer answer;
    answer.headers = {{"Content-Type", "application/octet-stream"}};
    answer.bodyFile = location.string();
    return answer;
  }

  ScriptedAnswer Version(const RecordedRequest& request, const std::string& command) {
    const std::map<std::string, std::string> parameters = Parameters(request.query);
    const auto url = parameters.find("url");
    const std::optional<deployment::PublishedVersion> site =
        url == parameters.end() ? std::nullopt : Current(url->second);
    if (!site) return ScriptedAnswer{.status = 500, .body = "NoSiteIDMatchesURL"};
    const auto crc = parameters.find("usecrc");
    // A missing, non-numeric or zero usecrc selects the plain version number.
    const bool useCRC = crc != parameters.end() && IsDecimal(crc->second) && std::stoull(crc->second) != 0;
    const std::uint32_t value = useCRC ? ManyVersion::Hash(site->manyVersion.Components()) : site->version;
    const std::string header = command == "-siteversion" ? "x-vlt-siteversion" : "x-vlt-rootserver-siteversion";
    ScriptedAnswer answer;
    answer.headers = {{header, std::to_string(value)}};
    answer.body = header + ": " + std::to_string(value) + "\r\n";
    return answer;
  }

  ScriptedAnswer Gather(const RecordedRequest& request) {
    // The order decides the code: a POST without a query gets 7, a POST with one gets 9.
    if (request.query.empty()) return StatusPage(request, 7, "Missing required parameter(s).");
    if (request.method != "GET") return StatusPage(request, 9, "Incorrect submit method.");
    const std::map<std::string, std::string> parameters = Parameters(request.query);
    const auto url = parameters.find("url");
    if (url == parameters.end() || url->second.empty())
      return StatusPage(request, 6, "No url parameter in URL query!");
    const std::optional<deployment::PublishedVersion> site = Current(url->second);
    if (!site) return StatusPage(request, 19, "Site not yet available: initiating first gather of site.");

    std::string clientVersion = EitherSpelling(request, "x-veltro-client-site-version");
    // The query parameter outranks the header, even when it is empty.
    if (const auto local = parameters.find("localversion"); local != parameters.end()) clientVersion = local->second;
    const bool valid = EitherSpelling(request, "x-veltro-client-valid") == "true";
    const bool isSigned = EitherSpelling(request, "x-veltro-directory") == "signed";
    const auto held = parameters.find("manyversionsha1");
    const std::string heldDigest = held == parameters.end() ? "" : Lower(held->second);

    const std::string base = BaseURL(request);
    ScriptedAnswer answer;
    answer.headers = SuccessHeaders(site->version);
    bool holdsCurrent = false;
    std::string listing;
    // Two ways to name the held version: by digest, when the requester sends one and the site is
    // many-version, otherwise by number. A digest sent for any other site is ignored.
    if (!heldDigest.empty() && site->IsManyVersion()) {
      const std::string lists = site->manyDirLists + "/";
      const std::string& d = site->versionDigest;
      // Throws when the file is missing, so the full-site files must exist before their version is
      // served.
      const auto size = [&](const std::string& relative) {
        return std::to_string(fs::file_size(wwwRoot / relative));
      };
      answer.headers.emplace_back("x-vlt-http-local-addr", base + "/vxmirror/vxsites/gathercache/");
      answer.headers.emplace_back("x-vltgather-fullsite-url", base + "/" + lists + "__fullsite_" + d);
      answer.headers.emplace_back("x-vltgather-fullsite-size", size(lists + "__fullsite_" + d));
      answer.headers.emplace_back("x-vltgather-single-fullsite-url", base + "/" + site->directory + "/__fullsite");
      answer.headers.emplace_back("x-vltgather-single-fullsite-size", size(site->directory + "/__fullsite"));
      const std::string diff = lists + "__diffsite_" + heldDigest + "_to_" + d;
      std::error_code error;
      // The digest comes from the request and becomes part of a file name, so anything but hex
      // digits is turned away before the disk is touched. Without a matching diff file the two
      // diffsite headers are left out, and the full-site and listing headers still stand.
      if (heldDigest.find_first_not_of("0123456789abcdef") == std::string::npos &&
          fs::is_regular_file(wwwRoot / diff, error)) {
        answer.headers.emplace_back("x-vltgather-diffsite-url", base + "/" + diff);
        answer.headers.emplace_back("x-vltgather-diffsite-size", size(diff));
      }
      answer.headers.emplace_back("x-vltgather-mdirlist-url", base + "/" + lists + "__mdirlistc_" + d);
      answer.headers.emplace_back("x-vltgather-alldiffs-url", base + "/" + lists + "__alldiffs_" + d);
      holdsCurrent = valid && heldDigest == d;
      listing = lists + (isSigned ? "__mdirlistc_" : "__mdirlist_") + d;
    } else {
      answer.headers.emplace_back("x-vlt-http-local-addr", base + "/" + site->directory + "/");
      // Compared as numbers, so "05" matches version 5. IsDecimal guards std::stoull against an
      // empty version.
      holdsCurrent = valid && IsDecimal(clientVersion) && std::stoull(clientVersion) == site->version;
      listing = site->directory + "/" + (isSigned ? "__sdirlistc" : "__sdirlist");
    }
    // A requester that holds the current version gets the headers alone,
    // with a length of 0: the relay's sign that there is nothing to fetch.
    if (!holdsCurrent) answer.bodyFile = (wwwRoot / listing).string();
    return answer;
  }

  std::optional<ScriptedAnswer> Respond(const RecordedRequest& request) {
    if (request.path.rfind(FilesPrefix, 0) == 0) return File(request.path);
    const std::string program = Lower(GatherPath);
    const std::string path = Lower(request.path);
    // The added slash keeps a longer name, such as the program's with "2" at its end, from
    // matching.
    if (path != program && path.rfind(program + "/", 0) != 0) return std::nullopt;
    // Taken from the path as received, so the commands are case-sensitive. With no command the
    // last segment is the program's own name, which falls through to Gather.
    const std::string command = Decode(request.path.substr(request.path.rfind('/') + 1), false);
    if (command == "-siteversion" || command == "-rootversion") return Version(request, command);
    if (command == "-version") return StatusPage(request, 1, "VLTGather version 11.0.0.0");
    return Gather(request);
  }
};

StandInRoot::StandInRoot(StandInParent& parent, std::string wwwRoot) : state_(std::make_shared<State>()) {
  state_->parent = &parent;
  state_->wwwRoot = std::move(wwwRoot);
  // The lambda holds its own reference to the state instead of this, so it keeps working after the
  // StandInRoot is gone. It is added last because requests may arrive on other threads at once.
  std::shared_ptr<State> state = state_;
  parent.AddResponder([state](const RecordedRequest& request) { return state->Respond(request); });
}

// Replaces the site's earlier entry. The version's files must already be under the www root, since
// the next request may ask for them.
void StandInRoot::Serve(const deployment::PublishedVersion& version) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->current[version.siteURL] = version;
}

// An unknown URL changes nothing. The files stay on disk and can still be fetched by path, as File
// does not consult the table.
void StandInRoot::Withdraw(const std::string& siteURL) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->current.erase(siteURL);
}

}  // namespace standin
