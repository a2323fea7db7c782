#include "downloads/upstream/VerifyAndMoveToCache.h"

#include <sys/stat.h>

#include <array>

#include "crypto/digests/AllowedHashAlgorithms.h"
#include "crypto/digests/HashAlgorithms.h"
#include "crypto/digests/MappedHashes.h"
#include "downloads/cache/DownloadCache.h"
#include "downloads/cache/DownloadState.h"
#include "formats/json/JSONWriter.h"
#include "formats/xml/XMLTextWriter.h"
#include "formats/xml/XMLTreeElement.h"
#include "foundation/text/Format.h"
#include "platform/files/FileErrors.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileStats.h"

namespace {

constexpr std::array<const char*, 4> kKindNames = {"DownloadWhitelistFailure", "RemovedFromCache",
                                                   "ActiveDownloadsNoSpace", "Generic"};

bool IsMappedAlgorithm(const OpenSSLHashValue& value) {
  if (!value.HasAlgorithm()) return false;
  const std::int32_t nid = value.GetAlgorithm();
  return nid == DigestNID::SHA1 || nid == DigestNID::SHA256 || nid == DigestNID::SHA512;
}

// A failed check must not leave the bad file where the next step could pick
// it up; a failure to delete changes nothing about the verdict.
void DeleteRejected(const FileLocation& file) {
  try {
    ForceNonexistence(file);
  } catch (const std::exception&) {
  }
}

}  // namespace

DownloadHashFailure::DownloadHashFailure(const OpenSSLHashValue& expected, const OpenSSLHashValue& actual)
    : ExceptionPL(RenderFormatText(
                      MakeRef("Requested {expectedAlgorithmName} {expected} does not match actual "
                              "{actualAlgorithmName} {actual}"),
                      expected.AlgorithmName(), expected.ToHexString(),
                      actual.HasAlgorithm() ? actual.AlgorithmName() : expected.AlgorithmName(), actual.ToHexString())
                      .Ref()) {}

DownloadSizeFailure::DownloadSizeFailure(std::uint64_t expected, std::uint64_t actual)
    : ExceptionPL(RenderFormatText(MakeRef("Requested size {expected} does not match actual size {actual}"),
                                   DecimalText(expected), DecimalText(actual))
                      .Ref()) {}

void VerifyAndMoveToCache(const DownloadRequestTarget& target, const FileLocation& file, DownloadState& state,
                          DownloadCache& cache, const std::optional<OpenSSLHashValue>& known) {
  VLT_REQUIRE(!target.IsURLRequest());

  // A known digest of another algorithm (MD5, SHA-224, SHA-384) is of no use
  // here: all three are then read from the file in one pass.
  MappedHashes computed;
  const bool useKnown = known && !known->IsEmpty() && IsMappedAlgorithm(*known);
  computed.Compute(file, useKnown ? &*known : nullptr);

  DownloadRequestTarget::HashList expected;
  if (target.IsDynamic()) {
    expected = target.Hashes();
  } else if (auto recorded = state.GetIndexedHash(*target.ActionID(), *target.DownloadIndex())) {
    expected.push_back(*recorded);
  }
  for (const OpenSSLHashValue& digest : expected) {
    if (!IsMappedAlgorithm(digest)) continue;
    if (!computed.Matches(digest)) {
      OpenSSLHashValue actual(digest.GetAlgorithm());
      try {
        actual = computed.Get(digest);
      } catch (const NoSuchMappedHash&) {
      }
      DeleteRejected(file);
      throw DownloadHashFailure(digest, actual);
    }
  }

  std::optional<std::uint64_t> expectedSize;
  if (target.IsDynamic()) {
    expectedSize = target.Size();
  } else {
    expectedSize = state.GetIndexedSize(*target.ActionID(), *target.DownloadIndex());
  }
  FileStats stats;
  FileStats::Query(stats, file);
  if (!stats.Exists()) throw FileItemError(file, 0);
  const std::uint64_t actualSize = static_cast<std::uint64_t>(stats.Target().st_size);
  if (expectedSize && *expectedSize != actualSize) {
    DeleteRejected(file);
    throw DownloadSizeFailure(*expectedSize, actualSize);
  }

  if (target.IsIndexed()) {
    const std::uint32_t actionID = *target.ActionID();
    const std::uint32_t index = *target.DownloadIndex();
    const CopiedUString<UTF8> preferred = AllowedHashAlgorithms::Instance().PreferredDownloadAlgorithm();
    const std::int32_t nid = OpenSSLHashValue::AlgorithmFromName(preferred.Ref());
    if (nid == DigestNID::SHA256) {
      state.SetIndexedHash(actionID, index, computed.GetSHA256());
    } else if (nid == DigestNID::SHA1) {
      state.SetIndexedHash(actionID, index, computed.GetSHA1());
    } else if (nid == DigestNID::SHA512) {
      state.SetIndexedHash(actionID, index, computed.GetSHA512());
    }
    state.SetIndexedSize(actionID, index, actualSize);
  }
  cache.AddFile(file, computed);
}

UStringRef<UTF8> DownloadErrorKindName(std::uint32_t kind) {
  if (kind >= kKindNames.size()) return UStringRef<UTF8>();
  return MakeRef(kKindNames[kind]);
}

std::uint32_t DownloadErrorKindFromName(UStringRef<UTF8> name) {
  for (std::uint32_t kind = 0; kind < kKindNames.size(); ++kind) {
    if (name == MakeRef(kKindNames[kind])) return kind;
  }
  VLT_REQUIRE(false);
  return 0;
}

std::uint32_t DownloadErrorKindFromXML(const XMLTreeElement& element) {
  return DownloadErrorKindFromName(element.Text());
}

void WriteDownloadErrorKindXML(XMLTextWriter& writer, std::uint32_t kind) {
  if (kind < kKindNames.size()) writer.WriteChoosingCDATA(MakeRef(kKindNames[kind]));
}

void WriteDownloadErrorKindJSON(JSONWriter& writer, std::uint32_t kind) {
  if (kind < kKindNames.size()) writer.WriteCString(kKindNames[kind]);
}
