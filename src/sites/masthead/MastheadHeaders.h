#pragma once
// The header values of a site masthead's signed content, and the receivers
// that fill them while the masthead streams past.
//
// MastheadHeaderSetMaker is the MastheadHeaderReceiver a masthead reader
// calls for every header line: it looks the (lower-cased) name up in a fixed
// table and answers a receiver that parses the value into one field of a
// MastheadHeaders record. Names the table lacks are swallowed.
//
//   GuardReceiverBase observer;
//   MastheadHeaders headers;
//   MastheadHeaderSetMaker maker(observer);
//   maker.SetTarget(headers, 2);
//   ... a MastheadMaker (MastheadParts.h) drives maker.Begin / maker.Header
//   headers.SiteName.View();   // "actionsite"
//
// Caveat: fixed-capacity fields keep only their first bytes (256 for most,
// 32 for the action-lock fields, 8 for the client level, 16 for the relay
// level); the rest of an over-long value is dropped without a word, because
// the record is copied whole into every registry entry.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/streams/ByteStreams.h"
#include "foundation/parsing/Lexer.h"
#include "foundation/text/UStringRef.h"

// Text of at most N bytes held inline; bytes beyond N are dropped.
template <std::uint32_t N>
struct FixedText {
  std::uint8_t bytes[N] = {};
  std::uint32_t length = 0;

  std::string_view View() const { return std::string_view(reinterpret_cast<const char*>(bytes), length); }
  bool Empty() const { return length == 0; }
  void Clear() { length = 0; }
  void Assign(std::string_view text) {
    length = static_cast<std::uint32_t>(text.size() < N ? text.size() : N);
    if (length != 0) std::memcpy(bytes, text.data(), length);
  }
};

// The values of one masthead's header lines. A default-constructed record
// has UpdateFrequency 0; Begin of a header-set maker resets it to one day.
struct MastheadHeaders {
  std::uint32_t SupportedMastheadVersion = 0;
  FixedText<256> OrganizationCommonName;
  FixedText<256> Organization;
  FixedText<256> From;
  FixedText<256> Subject;
  FixedText<256> WebPage;
  FixedText<256> SiteBBS;
  FixedText<256> SiteLocation;
  FixedText<256> GatherURL;
  FixedText<256> SiteName;
  std::int64_t UpdateFrequency = 0;  // microseconds
  FixedText<256> SiteLocationAbsoluteDirectory;
  FixedText<256> Date;
  FixedText<512> Assertion;
  FixedText<512> Codicil;
  FixedText<256> ReportURL;
  FixedText<256> MirrorGatherURL;
  FixedText<256> MirrorDownloadURL;
  FixedText<256> RegistrationURL;
  std::string RelevantWhen;
  FixedText<32> ActionLockController;
  FixedText<32> ActionLockInitial;
  // The latest omit-site value stays here until CountOmitSites moves it.
  FixedText<256> PendingOmitSite;
  std::vector<std::string> ActionLockOmitSites;
  std::string DownloadHashAlgorithms;
  std::vector<std::string> DownloadHashList;
  std::string SignatureHashAlgorithms;
  std::vector<std::string> SignatureHashList;
  std::string TLSCiphers;
  std::uint32_t SerialNumber = 0;
  // 0 no valid version header, 1 older than supported, 2 equal, 3 newer.
  std::uint32_t MastheadVersionComparison = 0;
  std::uint32_t UniqueSiteID = 0;
  std::uint32_t RequireFIPSCryptography = 0;
  std::uint32_t RequireFIPS1403ApprovedCryptography = 0;
  std::uint32_t RequireFIPS1403StrictCryptography = 0;
  std::uint32_t RequireTLS13 = 0;
  std::uint32_t ArchiveAllowUTF8 = 0;
  FixedText<256> QDTCharset;
  FixedText<256> ReportCharset;
  FixedText<8> MinimumSupportedClientLevel;
  FixedText<16> MinimumSupportedRelayLevel;
  FixedText<256> FallbackServer;
  std::int64_t ClientCertificateMaxValidity = 0;    // microseconds
  std::int64_t ClientCertificateRefreshBefore = 0;  // microseconds

  std::uint32_t UseCustomCA = 0;

  // Every field a header fills back to its value before any header.
  void Reset();

  // The ';'-separated algorithm names of the download (or signature) hash
  // header; split once, on the first call after the header arrived. Without
  // names: "sha512", "sha256", "sha1" (downloads), "sha384", "sha256"
  // (signatures). Names keep their case; none is checked.
  const std::vector<std::string>& GetDownloadHashAlgorithms();
  const std::vector<std::string>& GetSignatureHashAlgorithms();
  // Exact, case-sensitive tests on those lists: "SHA1" is not "sha1".
  bool DownloadHashesExcludeSHA1();
  bool SignatureHashesExcludeSHA1();
  bool SignatureHashesExcludeSHA256();

  // Moves a pending omit-site value into the list; the number of entries.
  std::uint32_t CountOmitSites();
  // The entry at an index below CountOmitSites().
  std::string_view GetOmitSite(std::uint32_t index) const { return ActionLockOmitSites[index]; }
};

struct MastheadFIPSHeaders;
// The three FIPS header values, as the FIPS mode choice takes them.
MastheadFIPSHeaders GetMastheadFIPSHeaders(const MastheadHeaders& headers);
// The level a masthead's FIPS headers ask for: 0 none, 1 FIPS, 2 FIPS 140-3
// approved, 3 FIPS 140-3 strict (the strictest flag set wins).
int GetMastheadFIPSLevel(const MastheadHeaders& headers);

// Watches the header set as it streams: Begin of each set, and the value of
// "x-relevant-when". The base ignores everything.
class GuardReceiverBase : public DataReceiver {
 public:
  void ReceiveRange(const std::uint8_t*, const std::uint8_t*) override {}
  virtual void HeaderSetBegun() {}
};

// What a masthead reader calls: Begin at every message level, Header for every
// header line but "content-type". The answered receiver is valid until the
// next Header call.
class MastheadHeaderReceiver {
 public:
  virtual ~MastheadHeaderReceiver() = default;
  virtual void Begin() = 0;
  virtual DataReceiver& Header(UStringRef<UTF8> lowerCaseName) = 0;
};

// An update-frequency name ("Day", "Two Weeks", ...; any case) into
// microseconds. A name outside the list, an empty one or one with a trailing
// blank gives one day. Only the first 16 bytes count.
class MastheadPeriodMaker : public DataReceiver {
 public:
  void SetTarget(std::int64_t* target) { target_ = target; }
  void Begin() override { length_ = 0; }
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

 private:
  std::int64_t* target_ = nullptr;
  std::uint8_t name_[16] = {};
  std::uint32_t length_ = 0;
};

// The microseconds of a period name, as the period maker reads it.
std::int64_t PeriodNameToInterval(std::string_view name);

// An interval text ("2 days, 01:00:00") into microseconds at End; a text the
// interval language refuses throws ParsingFailure.
class MastheadTimeIntervalMaker : public DataReceiver {
 public:
  void SetTarget(std::int64_t* target) { target_ = target; }
  void Begin() override { text_.clear(); }
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

 private:
  std::int64_t* target_ = nullptr;
  std::string text_;
};

// Compares the masthead format version a header names with the supported
// one: equal stores 2 (always), lower 1 and higher 3 (only while the result is
// still 0). A value that is no number leaves the result alone.
class VersionComparisonMaker : public DataReceiver {
 public:
  void SetTarget(std::uint32_t expected, std::uint32_t* result) {
    expected_ = expected;
    result_ = result;
  }
  void Begin() override;
  void ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;

 private:
  std::uint32_t expected_ = 0;
  std::uint32_t* result_ = nullptr;
  std::uint64_t value_ = 0;
  bool seenDigit_ = false;
  bool failed_ = false;
};

class MastheadHeaderSetMaker : public MastheadHeaderReceiver {
 public:
  explicit MastheadHeaderSetMaker(GuardReceiverBase& observer);
  MastheadHeaderSetMaker(const MastheadHeaderSetMaker&) = delete;
  MastheadHeaderSetMaker& operator=(const MastheadHeaderSetMaker&) = delete;
  ~MastheadHeaderSetMaker() override;

  // Every caller passes the supported masthead version 2.
  MastheadHeaderSetMaker& SetTarget(MastheadHeaders& target, std::uint32_t supportedVersion);

  void Begin() override;
  DataReceiver& Header(UStringRef<UTF8> lowerCaseName) override;

 private:
  struct Receivers;
  GuardReceiverBase* observer_;
  MastheadHeaders* target_ = nullptr;
  Receivers* receivers_;
};
