#pragma once
// StandInParent: a parent (upper relay or main server) on a loopback port,
// for tests and the demo deployment. It runs the relay's own HTTP server core
// on 127.0.0.1 (or another loopback address, a machine of its own), speaks HTTP and HTTPS on the same port (HTTPS when given a
// certificate and key, with a client certificate asked for but not required),
// records every request it receives, and answers each from a table of
// answers by path, from the fixture folder (static files), or as told by the
// test: a status, headers and body, a delay, or a cut connection. A program
// that shows what it was asked (the stand-in tools) is told each request
// with the status it was answered (RequestHooks::onAnswered).
//
//   StandInParent parent(fixtures);              // plain HTTP
//   parent.Answer("/cgi-bin/x.exe", {.status = 403});
//   ... relay sends ...
//   parent.WaitForRequests(2);
//   parent.Requests()[1].connection == parent.Requests()[0].connection
//
// What it answers by default (each may be replaced per path):
//   - the persistent relay connection (a request carrying
//     "x-vlt-persistentrelay-header"): 200 with
//     "x-veltro-persistent-hb-frequency" (PersistentHeartbeatSeconds); the
//     connection stays open (keep-alive) for the relay to read;
//   - a client registration ("/cgi-bin/zodudiveve/clientregister.exe"):
//     "x-veltro-clientregister-status: Success", the computer ID of "Body"
//     (a new one from 1000000 up for Body 0) in "x-veltro-zorezazo-computerid"
//     as "{id},1,52311,1,0,0" and the body lines Success, {id}, 1, 52311;
//   - a bulk registration (POST "/cgi-bin/zodudiveve/BulkClientRegister.exe"):
//     {"bodies":[...]} with the same body text per "clientData" entry, IDs
//     assigned from each entry's "Body" as above (400 for a body that is no
//     bulk document);
//   - a chunk posted to "/cgi-bin/zodudiveve/postfile.exe" (any case) with
//     "sha1=<name>&range=<start>,<end>,<total>": kept when it starts at the
//     bytes held for that name, answered 200 with "x-vlt-upload-result:
//     Success=<held>,0,0" as a parent relay's file-upload plug-in does;
//     CompletedUploads() gives the SHA-1 of every file received whole;
//   - any other request under "/", "/cgi-bin", "/relay-chain-version",
//     "/vxmirror", "/bfgather", "/api", "/data", "/Uploads",
//     "/DownloadRequest", "/relay-status", "/client-certificate-relay",
//     "/key-exchange", "/update-client-certificate",
//     "/token-update-client-certificate" or "/DeleteExpiredDevices": 200 with
//     an empty body;
//   - any other path: a file of the fixture folder, or 404 (not recorded).
//   - report posts (".../PostResults.exe") are accepted like every answer:
//     200 with "x-veltro-zorezazo-status: 1"; a scripted header of that name
//     replaces it (200 with "0" is the parent's refusal of a document);
//   - "/relay-status": 200 with an empty body (the body recorded as sent,
//     deflated).
//   - "/check-signature" (a relay asking about an ingested upload's index):
//     200 with an empty body, the signature accepted.
// Later subsystems add their own default answers with Answer, or with
// AddResponder where the answer depends on the request (the stand-in root of
// StandInRoot.h answers gathers so).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace standin {

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;
  std::uint32_t connection = 0;  // the client's port: equal for requests on one connection
  bool tls = false;
  std::string clientCertificateSubject;  // one-line subject, empty without one

  // The first value of a header (name compared ignoring case), or empty.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct ScriptedAnswer {
  std::uint32_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Waits this long before answering (a slow parent).
  std::chrono::milliseconds delay{0};
  // Closes the connection without an answer.
  bool cutConnection = false;
  // A request with "Range: bytes=N-" gets 206 and the body from byte N on,
  // with "Content-Range" (a download that resumes).
  bool honourRange = false;
  // Sends the head announcing the whole body, then only this many bytes of
  // it, and closes the connection (a transfer cut in the middle).
  std::size_t cutAfterBytes = static_cast<std::size_t>(-1);
  // Answers this many times, then the next scripted answer (or the default)
  // takes over; 0: for ever.
  std::uint32_t times = 0;
  // The body is this file's content instead, streamed with its length (a
  // large site file is never held in memory); cutAfterBytes applies to it,
  // honourRange does not.
  std::string bodyFile{};
  // Sends the body in pieces of this many bytes, one piece each
  // trickleInterval (a slow parent), until it is out, the client goes or the
  // stand-in stops; 0: at once.
  std::size_t trickleBytes = 0;
  std::chrono::milliseconds trickleInterval{0};
};

// A request as it was answered, told once the answer is out.
struct AnsweredRequest {
  std::string method;
  std::string target;            // as received: the path and the query
  std::uint64_t bodyLength = 0;  // as the request declared it
  bool tls = false;
  std::int32_t status = 0;  // 0: none (the connection was cut)
};

// How the stand-in tools print a request: its scheme, method, target, body
// length and status, "http POST /cgi-bin/x.exe?a=1 (3 bytes) 200"; "no
// answer" in place of the status when there was none.
std::string DescribeAnsweredRequest(const AnsweredRequest& request);

// Decides the answer to a request no scripted answer covers; nullopt leaves
// it to the next responder or the default answer. Runs on the request's
// thread, several at once.
using Responder = std::function<std::optional<ScriptedAnswer>(const RecordedRequest&)>;

// What the server and its serving threads read, in place before the server
// takes its first request (StandInParent's OnRequest and KeepUploadBodies,
// the read time-out).
struct RequestHooks {
  std::function<void(const RecordedRequest&)> onRequest{};
  bool keepUploadBodies = true;
  // Each request, whatever answered it (a scripted or default answer, a
  // fixture file, the server's refusal of a path or method nobody serves),
  // once its answer is out or given up; on a thread of the stand-in's own,
  // one at a time in the order the requests ended. Requests the server
  // cannot read as requests (an unknown method, a malformed head) are
  // refused before they are dispatched and are not told.
  std::function<void(const AnsweredRequest&)> onAnswered{};
  // The server's read time-out: a kept-alive connection that waits this long
  // for its next request is closed, as a parent relay closes it (a TLS close
  // notify, then its end). Zero: the server's default, a minute.
  std::chrono::milliseconds readTimeOut{0};
};

class StandInParent {
 public:
  // Plain HTTP only; files are served from the fixture folder (may be empty).
  explicit StandInParent(const std::string& fixtureFolder = "");
  // HTTP and HTTPS on one port (PEM certificate and key files); client
  // certificates are verified against the CA file when one is given. It
  // listens on `address` (an IPv4 loopback address).
  StandInParent(const std::string& fixtureFolder, const std::string& certificateFile, const std::string& keyFile,
                const std::string& clientCAFile = "", int port = 0, const std::string& address = "127.0.0.1",
                RequestHooks hooks = {});
  ~StandInParent();
  StandInParent(const StandInParent&) = delete;
  StandInParent& operator=(const StandInParent&) = delete;

  int Port() const;
  const std::string& Address() const;                        // where it listens
  std::string URL(const std::string& path = "") const;       // "http://{address}:{port}{path}"
  std::string HTTPSURL(const std::string& path = "") const;  // "https://..."

  // Scripted answers for a path (exact, without the query), used in order.
  void Answer(const std::string& path, ScriptedAnswer answer);
  // Every request from now on is answered so (until ClearAnswers).
  void AnswerEverything(ScriptedAnswer answer);
  // Asked, in the order added, for requests without a scripted answer (the
  // stand-in root answers gathers so). ClearAnswers leaves responders.
  void AddResponder(Responder responder);
  void ClearAnswers();
  std::uint32_t PersistentHeartbeatSeconds = 60;

  std::vector<RecordedRequest> Requests();
  // Called on the serving thread with each request as it is recorded. The
  // serving threads read it without a lock: a program whose requests may
  // come at any time (a tool) gives it to the constructor; a test may change
  // it only while nothing it sent is being answered.
  std::function<void(const RecordedRequest&)> OnRequest;
  // Waits until at least n requests were recorded; false after the deadline.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Uploads received whole through the default upload answer: name -> the
  // SHA-1 of the bytes assembled, in hexadecimal.
  std::map<std::string, std::string> CompletedUploads();
  // The bytes held so far of an upload (0 when none arrived).
  std::uint64_t UploadedBytes(const std::string& name);
  // When false, upload chunks are answered and counted but their bodies are
  // not kept with the recorded requests (large uploads in benchmarks); read
  // as OnRequest is, so given to the constructor.
  bool KeepUploadBodies = true;
  // The number of connections the server had open as its last pass began
  // (an idle server passes at least once a second).
  std::uint64_t OpenConnections() const;
  // How many requests it answers at once (default: the ThreadLimit setting,
  // 250); beyond that it answers 503 "Server too busy". Set before load.
  void SetThreadLimit(std::int32_t limit);
  // A parent that answers slowly: every request that arrives from now on,
  // whatever answers it, is answered only after `delay` (on top of a
  // scripted answer's own delay), or as soon as ReleaseAnswers lets it go.
  // 0 ends the delay for requests that arrive later.
  void DelayAnswers(std::chrono::milliseconds delay);
  // Answers every request that waits on DelayAnswers now, and ends the delay.
  void ReleaseAnswers();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace standin
