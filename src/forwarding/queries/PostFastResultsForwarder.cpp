/*
 * Turns queued fast results into one archive document in memory and posts it to the parent relay.
 * Collecting does nothing while an earlier body is pending, and sending clears that body only
 * after the post returns without an exception. The writers form a chain: the archive feeds an
 * encrypting or a plain file writer, which feeds a string with a size cap. New results stay in the
 * store while a body waits here.
 */
#include "forwarding/queries/PostFastResultsForwarder.h"

#include <utility>
#include <vector>

#include "crypto/digests/ChecksumReceiver.h"
#include "forwarding/queries/FastQueryStore.h"
#include "forwarding/reports/PostResultsConfiguration.h"
#include "forwarding/reports/PostResultsPlugIn.h"
#include "forwarding/reports/ReportArchives.h"
#include "foundation/errors/LogSeam.h"
#include "http/client/HTTPRequester.h"
#include "http/server/CGIParameterMgr.h"
#include "sites/archives/CompressedFiles.h"

namespace {

// Appends to a byte string that may not grow past a cap.
class CappedText : public DataReceiver {
 public:
  CappedText(std::string& text, std::uint64_t cap) : text_(text), cap_(cap) {}
  void Begin() override {}
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override {
    const auto count = static_cast<std::uint64_t>(end - begin);
    // Comparing count with the cap first keeps the subtraction from wrapping below zero. With a
    // cap of 10 and 7 bytes held, 3 more fit; 4 more throw, as 7 is above 6, before anything is
    // appended.
    if (count > cap_ || text_.size() > cap_ - count) throw HTTPBodyTooLarge();
    text_.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(count));
  }
  void End() override {}

 private:
  std::string& text_;
  std::uint64_t cap_;
};

// The range points into the string's own memory, so the string must outlive it and keep its size
// meanwhile.
ByteRange Bytes(const std::string& text) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(text.data());
  return ByteRange(begin, begin + text.size());
}

// Writes the big-endian checksum of the payload into bytes 8 to 11 of the
// file's head, as a file-backed writer would have.
void PutChecksum(std::string& file, ByteRange payload) {
  ChecksumReceiver sum;
  sum.Begin();
  sum.ReceiveRange(payload.begin, payload.end);
  const std::uint32_t value = sum.Checksum();
  // The file must already hold at least 12 bytes. A checksum of 0x01020304 puts 01, 02, 03, 04 at
  // offsets 8, 9, 10 and 11.
  for (int i = 0; i < 4; ++i) file[8 + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
}

// A "##SC001" file of a result archive of the texts.
std::string CompressedArchive(const std::vector<const FastResult*>& results, std::uint64_t cap) {
  std::string plain;
  {
    // The cap applies to the uncompressed archive here and again, separately, to the compressed
    // file.
    CappedText sink(plain, cap);
    ResultArchiveWriter archive;
    archive.SetInner(sink);
    archive.Begin();
    for (const FastResult* result : results) archive.AddData(Bytes(result->bytes));
    archive.End();
  }
  std::string compressed;
  CappedText sink(compressed, cap);
  CompressedFileWriter writer;
  writer.SetOutput(sink);
  writer.Begin();
  const ByteRange bytes = Bytes(plain);
  writer.ReceiveRange(bytes.begin, bytes.end);
  writer.End();
  // The checksum covers the uncompressed archive.
  PutChecksum(compressed, bytes);
  return compressed;
}

}  // namespace

PostFastResultsForwarder::PostFastResultsForwarder(PostResultsConfiguration& configuration,
                                                   PostResultsForwardingSettings& settings, Event& stopEvent,
                                                   ParentPostFailedFlag& parentPostFailed, HTTPRequester& requester,
                                                   Clock clock)
    : PostFastResultsForwarder(configuration, settings, stopEvent, parentPostFailed, requester, GetFastResultStore(),
                               std::move(clock)) {}

PostFastResultsForwarder::PostFastResultsForwarder(PostResultsConfiguration& configuration,
                                                   PostResultsForwardingSettings& settings, Event& stopEvent,
                                                   ParentPostFailedFlag& parentPostFailed, HTTPRequester& requester,
                                                   FastResultStore& store, Clock clock)
    : PostResultsForwarder(configuration, settings, stopEvent, parentPostFailed, requester, std::move(clock)),
      settings_(settings),
      requester_(requester),
      store_(store),
      interruptor_(stopEvent) {}

PostFastResultsForwarder::~PostFastResultsForwarder() = default;

void PostFastResultsForwarder::ForwardAll() {
  CollectResults();
  SendResults();
}

void PostFastResultsForwarder::CollectResults() {
  // A second body would overwrite the waiting one and lose its results.
  if (!pending_.empty()) return;
  X509Ptr certificate = settings_.GetEncryptionCertificate();
  const std::uint64_t limit = settings_.GetQueryResultSizeLimit();
  std::vector<FastResult> batch = store_.Take(limit);
  if (batch.empty()) return;
  const std::uint64_t cap = ReadBodySizeLimitSetting();

  // Built aside and kept only when whole: a failure leaves no body waiting.
  std::string body;
  CappedText sink(body, cap);
  EncryptedFileWriter encrypted;
  UncompressedFileWriter plain;
  ResultArchiveWriter archive;
  if (certificate) {
    // The writer gets a bare pointer; the certificate is declared before the writer and so
    // outlives it.
    encrypted.Open(sink, certificate.get(), settings_.GetReportCipher());
    archive.SetInner(encrypted);
  } else {
    plain.SetInner(sink);
    archive.SetInner(plain);
  }
  archive.Begin();
  while (!batch.empty()) {
    // These pointers refer into batch, so batch may be replaced only after its results are
    // written. Plain results go before raw ones, so arrival order is not kept between the two
    // kinds.
    std::vector<const FastResult*> plainResults;
    for (const FastResult& result : batch) {
      if (!result.raw) plainResults.push_back(&result);
    }
    if (!plainResults.empty()) archive.AddData(Bytes(CompressedArchive(plainResults, cap)));
    for (const FastResult& result : batch) {
      if (result.raw) archive.AddData(Bytes(result.bytes));
    }
    // An encrypted body's length shows what the cipher has let out so far.
    if (body.size() >= limit) break;
    batch = store_.Take(limit - body.size());
  }
  archive.End();
  if (!certificate) {
    const ByteRange written = Bytes(body);
    // The checksum covers what follows the 12-byte head, and its own place lies inside that head.
    // This can only be done once the archive has ended.
    PutChecksum(body, ByteRange(written.begin + 12, written.end));
  }
  pending_ = std::move(body);
}

void PostFastResultsForwarder::SendResults() {
  if (pending_.empty()) return;
  const CopiedUString<UTF8> url = settings_.GetParentRelayURL();
  HTTPRequestOptions options = DefaultRequestOptions();
  options.interruptor = &interruptor_;
  const HTTPRequestHeaders headers = {{"Content-type", PostResultsPlugIn::QueryContentType}};
  const ByteRange bytes = Bytes(pending_);
  // The posted range points into pending_, so the body must stay untouched until the call returns.
  // Exceptions of other types pass to the caller, also with the body kept.
  try {
    requester_.PostText(url.Ref(), bytes.begin, bytes.end, headers, &interruptor_, false, options);
  } catch (const UnexpectedHTTPResponse& refusal) {
    // Kept: the next pass sends the same body again.
    if (IsLogCategoryEnabled(MakeRef("debug"))) {
      LogMessage(MakeRef("debug")) << "POST of query result failed with status: " << refusal.StatusCode();
    }
    return;
  }
  pending_.clear();
}
