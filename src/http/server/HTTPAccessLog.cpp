/*
 * Writes one redacted line per request into a file named after the local day, and removes old day
 * files on the way. LogHTTPRequest parses the URL, takes a process-wide lock and hands the current
 * time and zone to Write. Write runs Clean first, then renders the line and gives it to
 * AppendLine, which opens and closes the file for that one line. The state kept between requests
 * is the time of the last cleanup. Failures end quietly in early returns or catch blocks.
 */
#include "http/server/HTTPAccessLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "encoding/TimeText.h"
#include "formats/url/URLInfo.h"
#include "foundation/text/Format.h"
#include "foundation/numbers/Numerals.h"
#include "http/server/QueryParameters.h"
#include "platform/files/FileLoop.h"
#include "platform/files/FileOperations.h"
#include "platform/files/FileStats.h"
#include "platform/net/HTTPServerConfiguration.h"

namespace {

// Values fill the placeholders by position, so a change of order here must be matched in the call
// in Write.
constexpr const char* LineFormat = "{timestamp} -- {addr} {method} {url}{_lf}";
constexpr const char* TimestampFormat = "{year}-{month}-{day} {hour}:{minute}:{second} {zone}";
// Clean recognises day files by the shape this gives: 8 digits plus ".log", 12 characters in all.
// Its length test and slices must change along with it.
constexpr const char* FileNameFormat = "{year}{month}{day}.log";

CopiedUString<UTF8> DayFileName(const Date& date) {
  const auto year = UnsignedNumeral32(date.year, 4);
  const auto month = UnsignedNumeral32(date.month, 2);
  const auto day = UnsignedNumeral32(date.day, 2);
  return RenderFormatText(MakeRef(FileNameFormat), year.Text(), month.Text(), day.Text());
}

CopiedUString<UTF8> Timestamp(const DateTime& local) {
  const auto year = UnsignedNumeral32(local.date.year, 4);
  const auto month = UnsignedNumeral32(local.date.month, 2);
  const auto day = UnsignedNumeral32(local.date.day, 2);
  const auto hour = UnsignedNumeral32(local.time.hour, 2);
  const auto minute = UnsignedNumeral32(local.time.minute, 2);
  const auto second = UnsignedNumeral32(local.time.second, 2);
  const auto zone = ZoneText(local.zoneOffset, local.zoneInterval);
  return RenderFormatText(MakeRef(TimestampFormat), year.Text(), month.Text(), day.Text(), hour.Text(),
                          minute.Text(), second.Text(), zone.Text());
}

// Appends the whole line at the end of the file in one write, so lines of
// two processes sharing a directory never interleave inside a line.
void AppendLine(const FileLocation& file, UStringRef<UTF8> line) {
  const auto path = file.ToPathString();
  // O_APPEND moves to the current end of the file at each write, so writers do not overwrite one
  // another; O_CREAT makes the file with the day's first line.
  const int fd = ::open(path.CStr(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::uint8_t* p = line.Begin();
  const std::uint8_t* const end = line.End();
  // Goes round again only after a short write, from the first byte not yet taken; an error or a
  // zero count drops the rest.
  while (p < end) {
    const ssize_t n = ::write(fd, p, static_cast<std::size_t>(end - p));
    if (n <= 0) break;
    p += n;
  }
  ::close(fd);
}

bool ParseDigits(UStringRef<UTF8> text, std::uint32_t& value) {
  return ParseUnsignedNumeral32(text, value) == NumeralValid;
}

}  // namespace

TimePoint CurrentTimePoint() noexcept {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

void HTTPAccessLog::Write(const HTTPServerConfiguration& configuration, HTTPMethod method, const URLInfo& url,
                          UStringRef<UTF8> address, TimePoint now, ZoneOffset zone) noexcept {
  try {
    // No configured path means logging is off, and then no cleanup runs either.
    if (!configuration.HttpLogDirectoryPath) return;
    const FileLocation& directory = *configuration.HttpLogDirectoryPath;
    FileStats stats;
    // A missing directory is not created here; the line is dropped.
    if (FileStats::Query(stats, directory) != 0 || !stats.IsDirectory()) return;
    Clean(configuration, directory, now, zone);
    // One local time gives both the timestamp and the file name, so a line lies in the file of its
    // own date: 23:30 UTC on 4 January at +0100 is 00:30 on the 5th and goes to 20250105.log.
    const DateTime local = DateTime::FromTimePoint(now, zone);
    const CopiedUString<UTF8> timestamp = Timestamp(local);
    const CopiedUString<UTF8> redacted = RedactURLForLog(url);
    const CopiedUString<UTF8> line = RenderFormatText(MakeRef(LineFormat), timestamp, address,
                                                      HTTPMethodText(method), redacted);
    const CopiedUString<UTF8> name = DayFileName(local.date);
    AppendLine(FileLocation::Child(directory, name.Ref()), line.Ref());
  } catch (...) {
    // The access log never fails a request; this line is lost.
  }
}

void HTTPAccessLog::Clean(const HTTPServerConfiguration& configuration, const FileLocation& directory,
                          TimePoint now, ZoneOffset zone) noexcept {
  try {
    if (now - lastCleanup_ <= OneDay) return;
    lastCleanup_ = now;
    const std::uint32_t keepDays = configuration.HttpLogExpirationDays;
    // 0 keeps the files forever. The pass time is already set by now, so this setting is not
    // looked at again for a day.
    if (keepDays == 0) return;
    const Date today = DateTime::FromTimePoint(now, zone).date;
    for (UnixPlatform::FileLoop loop(directory); loop.HasEntry(); loop.Next()) {
      const FileStats& entry = loop.GetCurrent();
      if (entry.RawKind() == FileStats::kDanglingLink || !entry.IsRegularFile()) continue;
      const CopiedUString<UTF8> path = entry.Location().ToText();
      const UStringRef<UTF8> whole = path.Ref();
      // The last path component.
      std::uint64_t slash = whole.Length();
      while (slash > 0 && whole[slash - 1] != '/') --slash;
      const UStringRef<UTF8> name = whole.Slice(slash, whole.Length());
      if (name.Length() != 12 || !name.EndsWith(MakeRef(".log"))) continue;
      std::uint32_t year = 0, month = 0, day = 0;
      // A name with other characters than digits in its date ends the pass.
      if (!ParseDigits(name.Slice(0, 4), year) || !ParseDigits(name.Slice(4, 6), month) ||
          !ParseDigits(name.Slice(6, 8), day)) {
        return;
      }
      // Digits alone do not make a date: 20250230.log gets through the parsing but is left in
      // place here, before a Date is built from it.
      if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(month, IsLeapYear(year))) continue;
      const Date fileDate(static_cast<std::uint8_t>(day), month, year);
      // Signed arithmetic lets a future date come out negative instead of wrapping. With keepDays
      // 7 on 10 January, the file of the 3rd has age 7 and stays, that of the 2nd has age 8 and
      // goes, and that of the 11th has age -1 and goes.
      const std::int64_t age = static_cast<std::int64_t>(today.DayNumber()) - fileDate.DayNumber();
      if (age > static_cast<std::int64_t>(keepDays) || age < 0) DeleteFile(entry.Location());
    }
  } catch (...) {
    // A failing pass is given up until the next day.
  }
}

void LogHTTPRequest(const HTTPServerConfiguration& configuration, HTTPMethod method, UStringRef<UTF8> url,
                    const IPAddress& client) noexcept {
  // Requests are logged from the one dispatching server thread; the lock
  // only keeps a second server in the same process (tests) from racing on
  // the time of the last cleanup pass.
  static std::mutex lock;
  static HTTPAccessLog log;
  try {
    // Tested before the URL is parsed, so a server without a log does not pay for the parsing.
    if (!configuration.HttpLogDirectoryPath) return;
    const URLInfo parsed(url);
    const auto address = client.ToText();
    // Held through the file work in Write, because Clean reads and sets lastCleanup_; the parsing
    // stays outside.
    std::lock_guard<std::mutex> hold(lock);
    log.Write(configuration, method, parsed, address.Text(), CurrentTimePoint(), LocalZoneOffset());
  } catch (...) {
    // The access log never fails a request.
  }
}
