#include "notifications/ForwardedClientMessage.h"

#include <algorithm>

#include "formats/json/JSONValue.h"
#include "formats/json/JSONWriter.h"
#include "foundation/net/ClientCommands.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/text/TextOperations.h"
#include "http/server/CGIParameterMgr.h"

namespace {

constexpr std::uint64_t LargestJSONInteger = 0x7FFFFFFFFFFFFFFFull;

bool EqualsIgnoringCase(UStringRef<UTF8> a, const char* b) {
  const std::string_view x = AsStringView(a), y(b);
  return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(p) == lower(q);
  });
}

void WriteLargeUnsigned(JSONWriter& writer, std::uint64_t value) {
  if (value > LargestJSONInteger) throw NumeralTooLarge();
  writer.WriteUnsigned(static_cast<std::int64_t>(value));
}

void WriteOptionalText(JSONWriter& writer, const char* name, const std::optional<CopiedUString<UTF8>>& text) {
  if (!text) return;
  writer.WriteKey(MakeRef(name));
  writer.WriteString(text->Ref());
}

// The member, or null when it is absent.
const SharingPtr<JSONValue>* Member(const JSONObject& object, const char* name) {
  return object.Find(MakeRef(name));
}

bool IsNull(const SharingPtr<JSONValue>& value) { return value.Get() && value->IsNull(); }

template <class T>
void ReadNumber(const SharingPtr<JSONValue>& value, const char* name, T& out) {
  try {
    ReadJSONValue(value, out);
  } catch (const JSONTypeMismatch& e) {
    throw JSONValueFieldTypeMismatch(e.ExpectedType(), MakeRef(name));
  }
}

void ReadOptionalText(const JSONObject& object, const char* name, std::optional<CopiedUString<UTF8>>& out) {
  const SharingPtr<JSONValue>* member = Member(object, name);
  if (!member) return;
  if (IsNull(*member)) {
    out.reset();
    return;
  }
  CopiedUString<UTF8> text;
  try {
    ReadJSONValue(*member, text);
  } catch (const JSONTypeMismatch& e) {
    throw JSONValueFieldTypeMismatch(e.ExpectedType(), MakeRef(name));
  }
  out = std::move(text);
}

void ReadOptionalArgument(const JSONObject& object, const char* name, std::optional<std::uint32_t>& out) {
  const SharingPtr<JSONValue>* member = Member(object, name);
  if (!member) return;
  if (IsNull(*member)) {
    out.reset();
    return;
  }
  std::uint32_t value = 0;
  ReadNumber(*member, name, value);
  out = value;
}

}  // namespace

ForwardedClientMessage ForwardedClientMessage::FromRequestParameters(const CGIParameterMgr& parameters) {
  ForwardedClientMessage result;
  if (EqualsIgnoringCase(parameters.GetValue(MakeRef("RequestType")), "NotifyClient")) {
    // A negative id keeps its 64-bit two's complement, as parents have sent it.
    result.dest = static_cast<std::uint64_t>(NumeralToInt64(parameters.GetValue(MakeRef("ComputerID"))));
  }
  if (parameters.HasParameter(MakeRef("RelayPath"))) {
    // Pieces that are not relay ids are skipped: the path only prevents loops.
    for (const UStringRef<UTF8> piece :
         SplitUString(parameters.GetValue(MakeRef("RelayPath")), MakeRef("!"), true, true)) {
      std::uint32_t id = 0;
      if (ParseUnsignedNumeral32(piece, id) == NumeralValid) result.path.push_back(id);
    }
  }
  ClientMessage& message = result.message;
  message.command = ClientCommandCode(parameters.GetValue(MakeRef("Body")));
  if (message.command == 20) {
    message.subnet = IPSubnet::Parse(parameters.GetValue(MakeRef("WOLSubnet")));
    message.payload = CopiedUString<UTF8>(parameters.GetValue(MakeRef("WOLPayload")));
    return result;
  }
  if ((message.command == 2 || message.command == 9) && parameters.HasParameter(MakeRef("Argument1MV"))) {
    message.command = message.command == 2 ? 13 : 16;
    message.arg1 = NumeralToUInt32(parameters.GetValue(MakeRef("Argument1MV")));
  } else if (parameters.HasParameter(MakeRef("Argument"))) {
    message.arg1 = NumeralToUInt32(parameters.GetValue(MakeRef("Argument")));
  }
  if (parameters.HasParameter(MakeRef("Argument2"))) {
    message.arg2 = NumeralToUInt32(parameters.GetValue(MakeRef("Argument2")));
  }
  if (message.command == 24) {
    message.pushNotifyType = CopiedUString<UTF8>(parameters.GetValue(MakeRef("PushNotifyType")));
    message.pushNotifyPayload = CopiedUString<UTF8>(parameters.GetValue(MakeRef("PushNotifyPayload")));
    message.arg1 = static_cast<std::uint32_t>(message.pushNotifyType->Ref().Length());
    message.arg2 = static_cast<std::uint32_t>(message.pushNotifyPayload->Ref().Length());
  }
  return result;
}

bool ForwardedClientMessage::PathContains(std::uint64_t computerID) const {
  return std::find(path.begin(), path.end(), computerID) != path.end();
}

bool operator<(const ForwardedClientMessage& a, const ForwardedClientMessage& b) {
  if (a.dest.has_value() != b.dest.has_value()) return a.dest.has_value();
  if (a.dest && *a.dest != *b.dest) return *a.dest < *b.dest;
  if (a.path != b.path) return a.path < b.path;
  return a.message < b.message;
}

void WriteForwardedClientMessage(JSONWriter& writer, const ForwardedClientMessage& forwarded) {
  const ClientMessage& message = forwarded.message;
  writer.BeginObject();
  writer.WriteKey(MakeRef("command"));
  writer.WriteUnsigned(static_cast<std::int64_t>(message.command));
  if (message.arg1) {
    writer.WriteKey(MakeRef("arg1"));
    writer.WriteUnsigned(static_cast<std::int64_t>(*message.arg1));
  }
  if (message.arg2) {
    writer.WriteKey(MakeRef("arg2"));
    writer.WriteUnsigned(static_cast<std::int64_t>(*message.arg2));
  }
  if (message.subnet) {
    writer.WriteKey(MakeRef("subnet"));
    // With its zone, as read: the message passes on unchanged.
    const auto text = message.subnet->ToText(false, IPAddress::Compressed, 0, true);
    writer.WriteString(text.Text());
  }
  WriteOptionalText(writer, "payload", message.payload);
  if (!forwarded.path.empty()) {
    writer.WriteKey(MakeRef("path"));
    writer.BeginArray();
    for (const std::uint64_t id : forwarded.path) WriteLargeUnsigned(writer, id);
    writer.EndArray();
  }
  if (forwarded.dest) {
    writer.WriteKey(MakeRef("dest"));
    WriteLargeUnsigned(writer, *forwarded.dest);
  }
  WriteOptionalText(writer, "pushNotifyType", message.pushNotifyType);
  WriteOptionalText(writer, "pushNotifyPayload", message.pushNotifyPayload);
  writer.EndObject();
}

void ReadForwardedClientMessage(const SharingPtr<JSONValue>& value, ForwardedClientMessage& out) {
  const JSONObject& object = AsJSONObject(value);
  ClientMessage& message = out.message;
  const SharingPtr<JSONValue>* command = Member(object, "command");
  if (!command) throw NoSuchJSONValue(MakeRef("command"));
  ReadNumber(*command, "command", message.command);
  ReadOptionalArgument(object, "arg1", message.arg1);
  ReadOptionalArgument(object, "arg2", message.arg2);
  if (const SharingPtr<JSONValue>* subnet = Member(object, "subnet")) {
    CopiedUString<UTF8> text;
    try {
      ReadJSONValue(*subnet, text);
    } catch (const JSONTypeMismatch& e) {
      throw JSONValueFieldTypeMismatch(e.ExpectedType(), MakeRef("subnet"));
    }
    message.subnet = IPSubnet::Parse(text.Ref());
  }
  ReadOptionalText(object, "payload", message.payload);
  if (const SharingPtr<JSONValue>* path = Member(object, "path")) {
    if (!path->Get() || !(*path)->IsArray()) throw JSONValueFieldTypeMismatch(MakeRef("array"), MakeRef("path"));
    for (const SharingPtr<JSONValue>& element : static_cast<const JSONArray&>(**path).Elements()) {
      std::uint64_t id = 0;
      ReadNumber(element, "path", id);
      out.path.push_back(id);
    }
  }
  if (const SharingPtr<JSONValue>* dest = Member(object, "dest")) {
    if (IsNull(*dest)) {
      out.dest.reset();
    } else {
      std::uint64_t id = 0;
      ReadNumber(*dest, "dest", id);
      out.dest = id;
    }
  }
  ReadOptionalText(object, "pushNotifyType", message.pushNotifyType);
  ReadOptionalText(object, "pushNotifyPayload", message.pushNotifyPayload);
}
