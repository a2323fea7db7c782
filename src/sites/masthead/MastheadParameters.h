#pragma once
// The deployment settings a relay takes from a masthead (normally the
// action-site masthead), in one value built from its headers: the gather
// URL's port, the update frequency as a position in a fixed list of names,
// the action-lock rules, the character sets, the crypto requirements and the
// client-certificate lifetimes.
//
//   MastheadParameters parameters(headers);
//   parameters.Port;   // 52311 when the gather URL names none
//
// Built from a copy it takes; it does not follow later changes. Building
// moves the headers' pending omit-site value into their list.
#include <cstdint>
#include <string>
#include <utility>

#include "sites/masthead/MastheadHeaders.h"

struct MastheadParameters {
  // InvalidPortNumber when the gather URL's port is not a decimal number of
  // at most 4,294,967,295 (not checked against 65535).
  explicit MastheadParameters(MastheadHeaders& headers);

  std::uint32_t Port = 52311;
  // Position in: "Fifteen Minutes", "Half Hour", "Hour", "Eight Hours",
  // "Half Day", "Day", "Two Days", "Week", "Two Weeks", "Month", "Two Months".
  std::uint32_t UpdateFrequencyIndex = 5;
  // 0 console, 1 client, 2 nobody.
  std::uint32_t ActionLockController = 0;
  // 0 on (locked), 1 locked for ActionLockInitialMinutes, 2 off.
  std::uint32_t ActionLockInitialMode = 2;
  std::uint32_t ActionLockInitialMinutes = 5;
  std::string ActionLockOmitSite;
  bool ArchiveAllowUTF8 = false;
  std::string QDTEncoding;
  std::string ReportEncoding = "utf-8";
  bool RequireFIPSCryptography = false;
  bool RequireFIPS1403ApprovedCryptography = false;
  bool RequireFIPS1403StrictCryptography = false;
  bool SignatureHashesExcludeSHA256 = false;
  bool DownloadHashesExcludeSHA1 = false;
  bool RequireTLS13 = false;
  std::string MinimumSupportedClientLevel;
  std::string MinimumSupportedRelayLevel;
  std::string TLSCiphers;
  std::string FallbackServer;
  std::int64_t ClientCertificateMaxValidity = 0;    // microseconds
  std::int64_t ClientCertificateRefreshBefore = 0;  // microseconds
  bool UseCustomCA = false;
};

// The machine's host name, converted from the local encoding to UTF-8; both
// texts hold it. Empty texts when the system cannot tell.
std::pair<std::string, std::string> GetLocalHostName();
