#pragma once
// Which FIPS mode the relay starts in: the client setting
// "_VLTClient_Cryptography_FipsMode" can demand ("required") or forbid
// ("none") FIPS mode; otherwise the action masthead's FIPS headers decide.
#include <cstdint>

// The values of the masthead's three FIPS headers (0 when absent):
// "x-vlt-require-fips-cryptography",
// "x-vlt-require-fips-140-3-approved-cryptography",
// "x-vlt-require-fips-140-3-strict-cryptography".
struct MastheadFIPSHeaders {
  std::int64_t fips = 0;
  std::int64_t approved = 0;
  std::int64_t strict = 0;
};

// 0 when no header is set, else 3 for strict, 2 for approved, 1 otherwise.
int MastheadFIPSLevel(const MastheadFIPSHeaders& headers);
inline bool MastheadRequiresFIPS(const MastheadFIPSHeaders& headers) { return MastheadFIPSLevel(headers) != 0; }

// The setting's decision: 0 "required", 1 "none" (ASCII case ignored, nothing
// else around the word); otherwise 2 when the masthead asks for FIPS, else 3.
// FIPS is wanted for 0 and 2.
std::int32_t FipsModeDecision(bool mastheadAsks);

// The mode for the set-up at start. `masthead` is null when no masthead file
// exists or its signature was refused (which counts as asking for FIPS): the
// setting "required" gives 2; a masthead's own demand gives its level;
// anything else gives 0.
int StartupFipsMode(const MastheadFIPSHeaders* masthead);
