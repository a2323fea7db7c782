/*
 * Reads the tab-separated registration list into a map keyed by computer ID. The file is loaded
 * whole and cut at line feeds, and one cursor then walks each line, handing out fields from left
 * to right, so the order of the reads in the parser is the file format. A bad field throws, and
 * the file reader catches that around each line, while a failed read of the file itself ends the
 * call.
 */
#include "registration/LegacyRegistrationList.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "foundation/errors/LogSeam.h"
#include "foundation/net/MACAddress.h"
#include "foundation/numbers/Numerals.h"
#include "platform/locations/FileLocation.h"
#include "platform/files/FileReaders.h"

namespace {

// Splits the next field off the cursor: up to the next TAB, CR or LF, or the
// end. Past the end every field is empty.
UStringRef<UTF8> NextRegistrationListField(const std::uint8_t*& p, const std::uint8_t* end) {
  const std::uint8_t* start = p;
  while (p != end && *p != '\t' && *p != '\r' && *p != '\n') ++p;
  // The field points into the line's own bytes, so the line must outlive it. Two TABs in a row
  // give an empty field: "7, TAB, TAB, 3" yields "7", "" and "3".
  UStringRef<UTF8> field(start, p);
  if (p != end) {
    // A line ending ends the line: later fields are empty.
    if (*p == '\t')
      ++p;
    else
      p = end;
  }
  return field;
}

// An empty field is false and a non-zero number is true; text that is no number still throws and
// rejects the line.
bool Flag(UStringRef<UTF8> field) { return !field.IsEmpty() && NumeralToUInt32(field) != 0; }
std::uint32_t Optional32(UStringRef<UTF8> field) { return field.IsEmpty() ? 0 : NumeralToUInt32(field); }
std::uint64_t Optional64(UStringRef<UTF8> field) { return field.IsEmpty() ? 0 : NumeralToUInt64(field); }

UStringRef<UTF8> Required(UStringRef<UTF8> field) {
  if (field.IsEmpty()) throw NotANumeral();
  return field;
}

std::string ReadWholeFile(const FileLocation& file) {
  UnixPlatform::FileReadingPath path(file);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(path.Descriptor(), buffer, sizeof buffer);
    if (n == 0) break;
    // A read interrupted by a signal is tried again; other failures throw with the system's error
    // number.
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "reading the registration list file");
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

LegacyRegistration ParseRegistrationListLine(UStringRef<UTF8> line) {
  const std::uint8_t* p = line.Begin();
  const std::uint8_t* end = line.End();
  // Each call moves the shared cursor, so a field nobody needs must still be read or the later
  // ones shift.
  auto next = [&] { return NextRegistrationListField(p, end); };
  LegacyRegistration r;
  r.ComputerID = NumeralToUInt64(Required(next()));
  UStringRef<UTF8> address = next();
  if (address.IsEmpty()) throw NotAnIPAddress();
  const std::string_view prefix = "Relay:";
  if (AsStringView(address).substr(0, prefix.size()) == prefix) {
    r.RelayPrefix = true;
    address = UStringRef<UTF8>(address.Begin() + prefix.size(), address.End());
  }
  r.Address = IPAddress::ParseText(address);
  r.Field3 = NumeralToUInt32(Required(next()));
  r.RegistrationTime = NumeralToUInt32(Required(next()));
  r.Field5 = Optional32(next());
  r.Field6 = Flag(next());
  r.Field7 = Optional32(next());
  r.IsRelay = Flag(next());
  r.ParentID = Optional64(next());
  r.Field10 = Optional32(next());
  r.Field11 = Optional64(next());
  r.Field12 = Flag(next());
  r.Field13 = Optional32(next());
  if (const UStringRef<UTF8> subnet = next(); !subnet.IsEmpty()) r.Subnet = IPSubnet::Parse(subnet);
  if (const UStringRef<UTF8> mac = next(); !mac.IsEmpty()) r.MACAddress = MACAddress::Parse(mac, false);
  r.IsWakeOnLANForwarder = Flag(next());
  r.IsProxyDevice = Flag(next());
  return r;
}

std::map<std::uint64_t, LegacyRegistration> ReadRegistrationListFile(const FileLocation& file) {
  const std::string bytes = ReadWholeFile(file);
  std::map<std::uint64_t, LegacyRegistration> entries;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    // A last line without a line feed runs to the end of the bytes; start then passes the size and
    // the loop ends.
    if (end == std::string::npos) end = bytes.size();
    std::string_view line(bytes.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    try {
      LegacyRegistration entry = ParseRegistrationListLine(MakeRef(line));
      entries[entry.ComputerID] = entry;
    } catch (const std::exception&) {
      if (IsLogCategoryEnabled("critical"))
        LogMessage("critical") << "Invalid line in registration list file " << file.ToText().Ref() << ": "
                               << MakeRef(line);
    }
  }
  return entries;
}
