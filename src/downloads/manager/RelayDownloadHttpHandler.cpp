#include "downloads/manager/RelayDownloadHttpHandler.h"

#include <string>
#include <string_view>

#include "crypto/digests/HashAlgorithms.h"
#include "downloads/cache/DownloadState.h"
#include "downloads/upstream/VerifyAndMoveToCache.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/text/TextOperations.h"

namespace {

bool SameName(UStringRef<UTF8> a, std::string_view b) {
  const std::string_view x = AsStringView(a);
  if (x.size() != b.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const char c = (x[i] >= 'A' && x[i] <= 'Z') ? static_cast<char>(x[i] + 32) : x[i];
    if (c != b[i]) return false;
  }
  return true;
}

std::uint64_t ParseLength(UStringRef<UTF8> value) {
  std::uint64_t length = 0;
  if (ParseUnsignedNumeral64(value, length) != NumeralValid) throw BadContentLengthHeader();
  return length;
}

// "bytes first-last/total"; throws BadContentRangeHeader otherwise.
void ParseContentRange(std::string_view value, std::uint64_t& first, std::uint64_t& last, std::uint64_t& total) {
  if (value.substr(0, 6) != "bytes ") throw BadContentRangeHeader();
  value.remove_prefix(6);
  const std::size_t dash = value.find('-');
  const std::size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) throw BadContentRangeHeader();
  if (ParseUnsignedNumeral64(MakeRef(value.substr(0, dash)), first) != NumeralValid ||
      ParseUnsignedNumeral64(MakeRef(value.substr(dash + 1, slash - dash - 1)), last) != NumeralValid ||
      ParseUnsignedNumeral64(MakeRef(value.substr(slash + 1)), total) != NumeralValid) {
    throw BadContentRangeHeader();
  }
}

}  // namespace

RelayDownloadHttpError::RelayDownloadHttpError(UStringRef<UTF8> file)
    : ExceptionPL(UString::Concatenate(MakeRef("Unable to open progress file: "), file).Ref()) {}
BadContentRangeHeader::BadContentRangeHeader() : ExceptionPL(MakeRef("Received bad content-range header from server")) {}
BadContentLengthHeader::BadContentLengthHeader()
    : ExceptionPL(MakeRef("Received bad content-length header from server")) {}

bool DownloadSuspensionSet::Add(const DownloadRequestTarget& target) {
  RecursiveLockGuard hold(lock_);
  return targets_.insert(target).second;
}

bool DownloadSuspensionSet::Contains(const DownloadRequestTarget& target) const {
  RecursiveLockGuard hold(lock_);
  return targets_.count(target) != 0;
}

bool DownloadSuspensionSet::Remove(const DownloadRequestTarget& target) {
  RecursiveLockGuard hold(lock_);
  return targets_.erase(target) != 0;
}

void DownloadSuspensionSet::Clear() {
  RecursiveLockGuard hold(lock_);
  targets_.clear();
}

RelayDownloadHttpHandler::RelayDownloadHttpHandler(const DownloadRequestTarget& target,
                                                   const FileLocation& progressFile, DownloadState& state,
                                                   std::uint64_t resumeOffset,
                                                   const DownloadSuspensionSet& suspensions)
    : body_(target, progressFile, state, resumeOffset, suspensions), resumeOffset_(resumeOffset) {}

void RelayDownloadHttpHandler::Status(std::uint32_t code, UStringRef<UTF8> reason) {
  if (code != 200 && code != 206) throw UnexpectedHTTPResponse(static_cast<std::int32_t>(code), reason);
  status_ = code;
}

void RelayDownloadHttpHandler::Header(UStringRef<UTF8> name, UStringRef<UTF8> value) {
  if (SameName(name, "content-range")) {
    std::uint64_t first = 0, last = 0, total = 0;
    ParseContentRange(AsStringView(value), first, last, total);
    if (last == ~std::uint64_t{0} || last + 1 != total || first != resumeOffset_) throw BadContentRangeHeader();
    rangeSeen_ = true;
    rangeTotal_ = total;
  } else if (SameName(name, "x-vlt-downloadservice-contentlength")) {
    serviceLength_ = ParseLength(value);
    serviceLengthSeen_ = true;
  } else if (SameName(name, "content-length")) {
    contentLength_ = ParseLength(value);
    contentLengthSeen_ = true;
  }
}

DataReceiver& RelayDownloadHttpHandler::EndOfHeaders() {
  // A partial answer is only usable when it says where it starts, and that
  // must be where the progress file ends; a full answer replaces whatever
  // the progress file holds. Anything else would splice two files into one.
  if (status_ == 206 && !rangeSeen_) throw BadContentRangeHeader();
  std::optional<std::uint64_t> length;
  if (status_ == 206) {
    body_.writeOffset = resumeOffset_;
    length = rangeTotal_;
  } else {
    body_.writeOffset = 0;
    if (serviceLengthSeen_) {
      length = serviceLength_;
    } else if (contentLengthSeen_) {
      length = contentLength_;
    }
  }
  const DownloadRequestTarget& target = body_.target;
  if (length && !target.IsURLRequest()) {
    std::optional<std::uint64_t> expected;
    if (target.IsDynamic()) {
      expected = target.Size();
    } else {
      expected = body_.state.GetIndexedSize(*target.ActionID(), *target.DownloadIndex());
    }
    if (expected && *expected != *length) throw DownloadSizeFailure(*expected, *length);
    if (target.IsIndexed()) body_.state.SetIndexedContentLength(*target.ActionID(), *target.DownloadIndex(), *length);
  }
  return body_;
}

std::optional<OpenSSLHashValue> RelayDownloadHttpHandler::TakeDigest() {
  if (body_.writeOffset != 0 || !body_.digest || !body_.digested) return std::nullopt;
  return body_.digest->GetHashValue();
}

RelayDownloadHttpHandler::BodyDataReceiver::BodyDataReceiver(const DownloadRequestTarget& target,
                                                             const FileLocation& progressFile, DownloadState& state,
                                                             std::uint64_t writeOffset,
                                                             const DownloadSuspensionSet& suspensions)
    : state(state), target(target), writeOffset(writeOffset), progressFile(progressFile), suspensions(suspensions) {}

RelayDownloadHttpHandler::BodyDataReceiver::~BodyDataReceiver() {
  try {
    if (file.IsOpen()) file.Close();
  } catch (...) {
  }
}

void RelayDownloadHttpHandler::BodyDataReceiver::Begin() {
  try {
    if (writeOffset == 0) {
      file.OpenTruncated(progressFile);
      std::int32_t nid = DigestNID::SHA1;
      if (target.HasHash() && !target.FirstHash().IsEmpty() && target.FirstHash().HasAlgorithm()) {
        nid = target.FirstHash().GetAlgorithm();
      }
      digest.emplace(nid);
    } else {
      file.OpenExisting(progressFile);
      digest.reset();
    }
  } catch (...) {
    throw RelayDownloadHttpError(CurrentExceptionMessage().Ref());
  }
  sink.SetPath(file, writeOffset);
  if (digest) {
    tee.SetTargets(sink, *digest);
  } else {
    tee.SetTargets(sink, IgnoreDataReceiver::Instance());
  }
  tee.Begin();
}

void RelayDownloadHttpHandler::BodyDataReceiver::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  if (suspensions.Contains(target)) {
    // The action expired while its file was arriving: keep what is written
    // (a later download of the same file continues from it) and stop here.
    if (file.IsOpen()) {
      sink.End();
      file.Close();
    }
    throw ExceptionPL(MakeRef("Download suspended for expiration"));
  }
  tee.ReceiveRange(begin, end);
}

void RelayDownloadHttpHandler::BodyDataReceiver::End() {
  tee.End();
  digested = digest.has_value();
  file.Close();
}
