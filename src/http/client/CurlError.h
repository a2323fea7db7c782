#pragma once
// Failures of the transfer library (libcurl). Every failed transfer or multi
// call surfaces as curl::Error, whose message is "HTTP Error {code}: {error}"
// or, with the library's error buffer or an extra text, "HTTP Error {code}:
// {error}: {more_error}". The texts of the codes are the system's own table,
// never the linked library's wording.
//
//   catch (const curl::Error& e) { if (e.Code() == 60) ... /* peer not verified */ }
#include <cstdint>

#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

namespace curl {

class Error : public ExceptionPL {
 public:
  // From a transfer result code (CURLcode); additionalText is in the
  // system's multibyte encoding and may be null or empty.
  Error(std::int32_t transferCode, const char* additionalText);
  // From a multi result code (CURLMcode).
  static Error FromMultiCode(std::int32_t multiCode);

  std::int32_t TransferCode() const { return transferCode_; }
  std::int32_t MultiCode() const { return multiCode_; }
  // The transfer code when it is not 0, else the multi code.
  std::int32_t Code() const { return transferCode_ != 0 ? transferCode_ : multiCode_; }

 private:
  Error(UStringRef<UTF8> message, std::int32_t transferCode, std::int32_t multiCode)
      : ExceptionPL(message), transferCode_(transferCode), multiCode_(multiCode) {}

  std::int32_t transferCode_ = 0;
  std::int32_t multiCode_ = 0;
};

// Handles or header lists that could not be created, and an empty message
// queue where a message was expected.
class easy_init_Failed : public DebuggableException {};
class multi_init_Failed : public DebuggableException {};
class curl_slist_append_Failed : public DebuggableException {};
class multi_info_read_Failed : public DebuggableException {};

}  // namespace curl

// The system's texts of transfer and multi result codes ("Unknown error" for
// codes without an entry).
CopiedUString<UTF8> TransferCodeText(std::int32_t transferCode);
CopiedUString<UTF8> MultiCodeText(std::int32_t multiCode);
// "HTTP Error {code}: {error}[: {more_error}]"; code 18 reads as an unknown
// data transfer error. additionalText is in the system's multibyte encoding.
CopiedUString<UTF8> TransferErrorMessage(std::int32_t code, UStringRef<UTF8> codeText, const char* additionalText);
