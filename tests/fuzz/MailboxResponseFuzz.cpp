// Mailbox responses a parent sends: a message that reads writes back to bytes
// that read to the same message, and no count or length in it makes the
// reader take memory the bytes present cannot fill.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/errors/Exceptions.h"
#include "fuzz/support/FuzzSupport.h"
#include "mailbox/MailboxMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MailboxResponse response;
  try {
    response = ReadMailboxResponse(ByteRange(data, data + size));
  } catch (const DebuggableException&) {
    return 0;
  }
  std::string written;
  try {
    written = MailboxResponseBytes(response);
  } catch (const OpenSSLNoAlgorithm&) {
    return 0;  // an empty digest reads without an algorithm and has no written form
  }
  MailboxResponse again;
  try {
    again = ReadMailboxResponse(ByteRange(std::string_view(written)));
  } catch (const DebuggableException&) {
    FuzzFailure("a written mailbox response does not read back");
  }
  if (MailboxResponseBytes(again) != written) FuzzFailure("a written mailbox response reads back differently");
  return 0;
}
