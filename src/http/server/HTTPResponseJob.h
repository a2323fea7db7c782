#pragma once
// HTTPResponseJob: one response (a record or a file) being written on one
// connection by the server loop, paced by the client's throttle share, and
// the keep-alive decision when it ends.
//
// Steps (all on the server thread, each given the loop's "now"):
//   job.SetRates(...); job.WantsToWrite(now) → poll for writing;
//   writable: job.WriteStep(now); every pass: job.CheckWriteTimeOut(now);
//   job.IsDone() → the sender records and destroys it.
//
// Waiting for the throttle never counts towards the write time-out; a client
// that stops reading does, and after WriteTimeOut the job ends. Long before
// that, once its client has taken nothing for a moment (AnswerStall), the
// answer waits on the client: its connection's place counts in the
// client's part of the connections and may be taken for another address's
// connection at a full room (FairShareReclaimer). The server then closes
// the connection (CloseReclaimed); the job ends at the sender's next pass.
// While nothing waits, a write costs no lock.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "foundation/net/FairShares.h"
#include "http/server/AsyncResponseReaders.h"
#include "http/server/BodyPace.h"
#include "http/server/DynamicThrottlePolicy.h"
#include "http/server/HTTPResponseSender.h"

struct HTTPRequestParameters;
struct HTTPServerConfiguration;
class Socket;

// Writes to the request's socket without ever blocking: plain connections
// send directly (and move file bytes with sendfile), TLS ones through the
// TLS layer.
class AsyncSocketWriter : public AsyncDataWriter {
 public:
  explicit AsyncSocketWriter(Socket& socket) : socket_(socket) {}
  void Write(ByteRange& range, bool more) override;
  std::int64_t WriteFile(int fd, std::uint64_t& offset, std::uint64_t count) override;

 private:
  Socket& socket_;
};

class HTTPResponseJob final : public FairShareReclaimer {
 public:
  HTTPResponseJob(std::shared_ptr<HTTPRequestParameters> request, std::unique_ptr<AsyncDataReader> reader,
                  const HTTPServerConfiguration& configuration, DownloadThrottleRequest throttle, bool report);
  HTTPResponseJob(const HTTPResponseJob&) = delete;
  HTTPResponseJob& operator=(const HTTPResponseJob&) = delete;
  ~HTTPResponseJob();

  // Shares in bytes per second (0: unlimited) for the coming pass.
  void SetRates(std::uint64_t dynamicMaxShare, std::uint64_t dynamicMinShare, std::uint64_t staticShare,
                const std::map<std::string, std::uint32_t>& groups, double percentageShare);
  bool IsDynamic() const;
  // A dynamic job reads its client's arrival reports until it ends.
  bool WantsToRead() const { return IsDynamic() && !reportsClosed_; }
  // Whether the job is paced at all (a rate, or dynamic throttling).
  bool IsPaced() const { return paced_; }
  bool WantsToWrite(std::int64_t now);
  // Whether bytes of the response are still to be written.
  bool HasBytesLeft() { return !reader_->AtEnd(); }
  // The earliest time the throttle lets this job send again.
  std::int64_t NextSendTime() { return pacing_.Throttle().NextSendTime(); }
  void ReadStep(std::int64_t now);
  void WriteStep(std::int64_t now);
  void CheckWriteTimeOut(std::int64_t now);

  bool IsDone() const { return done_; }
  bool Reports() const { return report_; }
  void SetReportName(UStringRef<UTF8> name) { reportName_ = CopiedUString<UTF8>(name); }
  const CopiedUString<UTF8>& ReportName() const { return reportName_; }
  const std::shared_ptr<HTTPRequestParameters>& Request() const { return request_; }
  const DownloadThrottleRequest& Throttle() const { return throttle_; }
  // The pace in force after SetRates (bytes per second, 0 unlimited).
  std::uint64_t StaticRate() const { return rate_; }
  std::uint64_t TotalWritten() const { return written_; }
  int Descriptor() const;

  // FairShareReclaimer: the connection's place was taken for another
  // address's while the answer waited on its client. Connections are taken
  // on the server thread only, so this runs there: the job goes on the list
  // the sender keeps (SetReclaimedList), which the server closes once the
  // take is done.
  void Reclaim(const FairShareLimit& limit) noexcept override;
  void SetReclaimedList(HTTPResponseJob** list) { reclaimedList_ = list; }
  HTTPResponseJob* NextReclaimed() const { return nextReclaimed_; }
  bool Reclaimed() const { return reclaimed_; }

 private:
  // Bytes the throttle lets out now (0: wait).
  std::uint64_t Allowed(std::int64_t now);
  // Everything is written and the client has reported all of it arrived.
  bool AllConfirmed() const;
  void Finish();
  // The connection's place comes to wait on the client, or stops waiting.
  void WaitOnClient();
  void EndWait() noexcept;

  std::shared_ptr<HTTPRequestParameters> request_;
  std::unique_ptr<AsyncDataReader> reader_;
  AsyncSocketWriter writer_;
  const HTTPServerConfiguration& configuration_;
  DownloadThrottleRequest throttle_;
  std::uint64_t rate_ = 0;
  bool paced_ = false;
  // Time-debt pacing; the client's arrival reports feed its policy.
  DynamicTimeDebtThrottle pacing_;
  std::uint64_t written_ = 0;
  // Bytes of the client's arrival-report stream taken so far.
  std::uint64_t reportBytes_ = 0;
  bool reportsClosed_ = false;
  std::int64_t lastActivity_;
  bool done_ = false;
  bool report_ = false;
  CopiedUString<UTF8> reportName_;
  AnswerStall stall_;
  // The connection's place waits on the client (reclaimable, outside its
  // address's part).
  bool waiting_ = false;
  bool reclaimed_ = false;
  HTTPResponseJob** reclaimedList_ = nullptr;
  HTTPResponseJob* nextReclaimed_ = nullptr;
};
