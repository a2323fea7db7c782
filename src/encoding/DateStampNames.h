#pragma once
// The date-stamped names of the well-known locations (platform/
// WellKnownLocations.h) for a calendar Date: the daily log of 5 March 2024 is
// LogsDirectory()/20240305.log.
//
//   FileLocation today = DailyLogLocation(Date(5, 3, 2024));
#include "encoding/DateTime.h"
#include "platform/locations/WellKnownLocations.h"

inline CopiedUString<UTF8> DateStampName(const Date& date) { return DateStampName(date.year, date.month, date.day); }
inline FileLocation DailyLogLocation(const Date& date) { return DailyLogLocation(date.year, date.month, date.day); }
inline FileLocation DailyLogBackupLocation(const Date& date) {
  return DailyLogBackupLocation(date.year, date.month, date.day);
}
