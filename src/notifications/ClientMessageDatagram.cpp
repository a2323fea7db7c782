#include "notifications/ClientMessageDatagram.h"

#include <algorithm>
#include <cstring>

#include "foundation/errors/LogSeam.h"
#include "foundation/streams/Codecs.h"
#include "foundation/system/ArrivalTime.h"

namespace {

constexpr std::size_t WakeOnLanArea = 120;

// Variable parts are copied as far as they fit: an over-long datagram is cut
// at the buffer's end rather than refused.
void PutBytes(std::uint8_t*& position, std::uint8_t* end, const void* bytes, std::size_t length) {
  const std::size_t room = position < end ? static_cast<std::size_t>(end - position) : 0;
  const std::size_t count = std::min(room, length);
  if (count != 0) std::memcpy(position, bytes, count);
  position += count;
}

void PutText(std::uint8_t*& position, std::uint8_t* end, const char* text) {
  PutBytes(position, end, text, std::strlen(text));
}

void Require(std::uint8_t* position, std::uint8_t* end, std::size_t width) {
  if (!(position < end) || static_cast<std::size_t>(end - position) < width) throw DataTooSmall();
}

void PutNumber(std::uint8_t*& position, std::uint8_t* end, std::uint32_t value) {
  Require(position, end, 4);
  *position++ = static_cast<std::uint8_t>(value >> 24);
  *position++ = static_cast<std::uint8_t>(value >> 16);
  *position++ = static_cast<std::uint8_t>(value >> 8);
  *position++ = static_cast<std::uint8_t>(value);
}

std::uint32_t TextLength(const std::optional<CopiedUString<UTF8>>& text) {
  return text ? static_cast<std::uint32_t>(text->Ref().Length()) : 0;
}

void PutOptionalText(std::uint8_t*& position, std::uint8_t* end, const std::optional<CopiedUString<UTF8>>& text) {
  if (text) PutBytes(position, end, text->Ref().Begin(), text->Ref().Length());
}

enum class Layout { Plain, TwoArguments, WakeOnLan, Push, PeerShare };

Layout LayoutOf(std::uint32_t command) {
  switch (command) {
    case 20: return Layout::WakeOnLan;
    case 24: return Layout::Push;
    case 30:
    case 31: return Layout::PeerShare;
    case 9:
    case 16:
    case 23: return Layout::TwoArguments;
    default: return Layout::Plain;
  }
}

const char* TagOf(Layout layout) {
  switch (layout) {
    case Layout::TwoArguments: return "VLT11";
    case Layout::WakeOnLan: return "VLT12";
    case Layout::Push: return "VLT13";
    case Layout::PeerShare: return "VLTPN";
    case Layout::Plain: break;
  }
  return "VLT10";
}

bool PutWakeOnLan(std::uint8_t*& position, std::uint8_t* end, const ClientMessage& message) {
  const IPAddress& network = message.subnet->Network();
  const std::uint8_t* address = network.Bytes();
  if (network.IsIPv4()) {
    PutBytes(position, end, address + 12, 4);
  } else {
    PutBytes(position, end, address, 16);
  }
  Require(position, end, 1);
  *position++ = message.subnet->PrefixLength();

  // The area holds exactly 20 addresses; any text left once it is full
  // (even padding or a line end) means the payload was too long.
  std::uint8_t area[WakeOnLanArea];
  const UStringRef<UTF8> payload = message.payload->Ref();
  ByteCursor input = ByteCursor::Input(payload.Begin(), payload.Begin() + payload.Length());
  ByteCursor output(area, area + WakeOnLanArea);
  Base64Decoder decoder;
  decoder.Filter(input, output);
  if (!input.IsFull()) return false;
  const std::size_t decoded = static_cast<std::size_t>(output.current - area);
  if (decoded % 6 != 0) return false;

  PutNumber(position, end, static_cast<std::uint32_t>(decoded / 6));
  PutBytes(position, end, area, decoded);
  static constexpr std::uint8_t Zeros[6] = {};
  for (std::size_t slot = decoded / 6; slot < WakeOnLanArea / 6; ++slot) {
    Require(position, end, 6);
    PutBytes(position, end, Zeros, 6);
  }
  return true;
}

}  // namespace

bool EncodeClientMessage(std::uint8_t*& position, std::uint8_t* end, const ClientMessage& message,
                         std::uint32_t sequence) {
  const Layout layout = LayoutOf(message.command);
  if (layout == Layout::WakeOnLan && (!message.subnet || !message.payload)) {
    LogLine("critical", std::string("WakeOnLanForward request without payload discarded."));
    return false;
  }
  PutText(position, end, TagOf(layout));
  PutNumber(position, end, sequence);
  PutNumber(position, end, message.command);
  switch (layout) {
    case Layout::Plain:
      PutNumber(position, end, message.arg1.value_or(0));
      break;
    case Layout::TwoArguments:
      PutNumber(position, end, message.arg1.value_or(0));
      PutNumber(position, end, message.arg2.value_or(0));
      break;
    case Layout::WakeOnLan:
      if (!PutWakeOnLan(position, end, message)) return false;
      break;
    case Layout::Push:
      PutNumber(position, end, TextLength(message.pushNotifyType));
      PutNumber(position, end, TextLength(message.pushNotifyPayload));
      PutOptionalText(position, end, message.pushNotifyType);
      PutOptionalText(position, end, message.pushNotifyPayload);
      break;
    case Layout::PeerShare: {
      // The answer format's version, written as its decimal numeral.
      const char* version = "0";
      PutNumber(position, end, static_cast<std::uint32_t>(std::strlen(version)));
      PutNumber(position, end,
                message.binaryPayload ? static_cast<std::uint32_t>(message.binaryPayload->size()) : 0);
      PutText(position, end, version);
      if (message.binaryPayload) {
        PutBytes(position, end, message.binaryPayload->data(), message.binaryPayload->size());
      }
      break;
    }
  }
  PutText(position, end, "DONE");
  return true;
}
