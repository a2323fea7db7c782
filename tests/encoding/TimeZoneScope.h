#pragma once
// Sets the process's TZ for one test and puts the old value back afterwards.
// POSIX zone strings are used so the tests need no zone database.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

class TimeZoneScope {
 public:
  explicit TimeZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZoneScope() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  TimeZoneScope(const TimeZoneScope&) = delete;
  TimeZoneScope& operator=(const TimeZoneScope&) = delete;

 private:
  std::optional<std::string> old_;
};

// Central European time with daylight saving from the last Sunday of March to
// the last Sunday of October.
inline constexpr const char* ZoneWithDaylightSaving = "CET-1CEST,M3.5.0,M10.5.0/3";
inline constexpr const char* ZoneUTC = "UTC0";
