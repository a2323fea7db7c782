#pragma once
// Checking a finished download against what was asked for, and moving it
// into the cache; the names of download error kinds.
//
//   VerifyAndMoveToCache(target, file, state, cache, digestFromTransfer);
//   // DownloadHashFailure / DownloadSizeFailure: the file is gone already.
//
// A file is only ever entered in the cache after every requested SHA-1,
// SHA-256 or SHA-512 digest and the requested size match it, so a wrong file
// is never served.
#include <cstdint>
#include <optional>

#include "crypto/digests/HashValue.h"
#include "downloads/cache/DownloadRequestTarget.h"
#include "foundation/errors/Exceptions.h"
#include "platform/locations/FileLocation.h"

class DownloadCache;
class DownloadState;
class JSONWriter;
class XMLTextWriter;
class XMLTreeElement;

// "Requested {expectedAlgorithmName} {expected} does not match actual {actualAlgorithmName} {actual}"
class DownloadHashFailure : public ExceptionPL {
 public:
  DownloadHashFailure(const OpenSSLHashValue& expected, const OpenSSLHashValue& actual);
};

// "Requested size {expected} does not match actual size {actual}"
class DownloadSizeFailure : public ExceptionPL {
 public:
  DownloadSizeFailure(std::uint64_t expected, std::uint64_t actual);
};

// The report of one finished download.
struct CompletedDownload {
  enum Outcome : std::int32_t { Failed = 0, Succeeded = 1, Interrupted = 2, Expired = 3 };

  CompletedDownload(const DownloadRequestTarget& target, std::int32_t outcome,
                    const std::optional<OpenSSLHashValue>& digest, const std::optional<DownloadError>& error)
      : target(target), outcome(outcome), error(error), digest(digest) {}

  DownloadRequestTarget target;
  std::int32_t outcome;
  std::optional<DownloadError> error;    // for Failed
  std::optional<OpenSSLHashValue> digest;  // computed during the transfer, for Succeeded
};

// Checks the downloaded file (indexed or dynamic target only: a URL request
// is a RequirementFailure), records the learned digest and size of an
// indexed download and moves the file into the cache. A failed check deletes
// the file and raises; failures after the checks leave the file in place.
// `known` is a digest computed while downloading, spared a second read.
void VerifyAndMoveToCache(const DownloadRequestTarget& target, const FileLocation& file, DownloadState& state,
                          DownloadCache& cache, const std::optional<OpenSSLHashValue>& known);

// "DownloadWhitelistFailure", "RemovedFromCache", "ActiveDownloadsNoSpace",
// "Generic" (case-sensitive) -> 0..3; anything else is a RequirementFailure.
std::uint32_t DownloadErrorKindFromName(UStringRef<UTF8> name);
std::uint32_t DownloadErrorKindFromXML(const XMLTreeElement& element);
// The kind's name; empty for a kind outside 0..3.
UStringRef<UTF8> DownloadErrorKindName(std::uint32_t kind);
// Write the name; nothing for a kind outside 0..3.
void WriteDownloadErrorKindXML(XMLTextWriter& writer, std::uint32_t kind);
void WriteDownloadErrorKindJSON(JSONWriter& writer, std::uint32_t kind);
