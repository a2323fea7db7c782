// Mailbox requests children post: a request that reads writes to JSON text
// that reads to a request that writes the same text again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "formats/json/JSONParser.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/numbers/Numerals.h"
#include "fuzz/support/FuzzSupport.h"
#include "mailbox/MailboxMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MailboxRequest request;
  try {
    request = ReadMailboxRequest(ParseJSON(data, data + size));
  } catch (const DebuggableException&) {
    return 0;
  }
  std::string text;
  try {
    text = WriteMailboxRequest(request, 1u << 30);
  } catch (const NumeralTooLarge&) {
    return 0;  // a computer ID of 2^63 or more has no JSON integer form
  }
  MailboxRequest again;
  try {
    again = ReadMailboxRequest(ParseJSON(MakeRef(text)));
  } catch (const DebuggableException&) {
    FuzzFailure("a written mailbox request does not read back");
  }
  if (WriteMailboxRequest(again, 1u << 30) != text) FuzzFailure("a written mailbox request reads back differently");
  return 0;
}
