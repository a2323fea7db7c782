// A masthead as it arrives from a site or a file: its MIME structure walked
// (headers into the header record, part ranges located), the located
// operator-list part parsed, and the settings derived from the headers.
// The whole input is also parsed as an operator list of its own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"
#include "settings/ConstDataReader.h"
#include "sites/masthead/MastheadParameters.h"
#include "sites/masthead/MastheadParts.h"
#include "sites/masthead/OperatorList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  OperatorList whole;
  (void)whole.Parse(text, true);
  (void)whole.Parse(text, false);

  MastheadHeaders headers;
  MastheadPartRanges ranges;
  try {
    ConstDataReader reader(data, data + size);
    ReadMastheadStructure(reader, headers, ranges);
  } catch (const DebuggableException&) {
    return 0;
  }
  for (const MastheadPartRange& r :
       {ranges.ImagePart, ranges.OtherTextPart, ranges.OperatorListPart, ranges.EncryptionCertificatePart}) {
    if (r.end < r.start || r.end > size) FuzzFailure("part range outside the masthead");
  }
  OperatorList operators;
  (void)operators.Parse(text.substr(ranges.OperatorListPart.start,
                                    ranges.OperatorListPart.end - ranges.OperatorListPart.start),
                        true);
  if (headers.CountOmitSites() != headers.ActionLockOmitSites.size()) FuzzFailure("omit-site count");
  (void)headers.GetDownloadHashAlgorithms();
  (void)headers.GetSignatureHashAlgorithms();
  try {
    const MastheadParameters parameters(headers);
    if (parameters.UpdateFrequencyIndex > 10) FuzzFailure("frequency index out of its list");
  } catch (const DebuggableException&) {
  }
  return 0;
}
