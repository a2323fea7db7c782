#pragma once
// The well-known locations of the process: three base locations (the
// installation, the storage directory and the library directory) and a fixed
// tree derived from them, each derived location computed on first use and
// kept until the process ends. With a storage location S:
//
//   DataDirectory()     S/__VLTData
//   GlobalDirectory()   S/__VLTData/__Global
//   LogsDirectory()     S/__VLTData/__Global/Logs
//
// The relay sets only the storage location, at start-up, from the server's
// storage path setting, before it takes the single-instance lock there. The
// setters run before other threads start; the getters may be called from any
// thread (the process-wide slots are guarded by one lock) and return copies.
// A derived location keeps the value it was first computed from, even when
// its base is set again later.
//
// The same unit names the files kept in these directories: date-stamped log
// names, sibling names with a changed extension, reserved "__" names.
#include <cstdint>
#include <optional>

#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"
#include "platform/locations/FileLocation.h"

// StorageLocation, LibLocation, or a location derived from them, was asked
// for before its setter ran.
VLT_DECLARE_EXCEPTION(UnsetStorageLocation, DebuggableException);
VLT_DECLARE_EXCEPTION(UnsetLibLocation, DebuggableException);

// ---- base locations --------------------------------------------------------

void SetInstallLocation(const FileLocation& location);
void SetStorageLocation(const FileLocation& location);
void SetLibLocation(const FileLocation& location);
// Absent until set; the relay never sets it.
std::optional<FileLocation> InstallLocation();
FileLocation StorageLocation();
FileLocation LibLocation();

// ---- derived locations -----------------------------------------------------

// The two program locations sit beside the installation; without an
// installation location they raise UnsetInstallLocation.
VLT_DECLARE_EXCEPTION(UnsetInstallLocation, DebuggableException);
FileLocation ClientUIProgramLocation();         // install/../XVLTClientUI
FileLocation TriggerClientUIProgramLocation();  // install/../TriggerClientUI
FileLocation DataDirectory();                   // storage/__VLTData
FileLocation GlobalDirectory();                 // data/__Global
FileLocation ReferenceDirectory();              // lib/Reference
FileLocation UISupportDirectory();              // data/__UISupport
FileLocation UICacheDirectory();                // data/__UICache
FileLocation UISessionDirectory();              // data/__UISession
FileLocation OptionsLocation();                 // global/Options
FileLocation AddSiteBitmapLocation();           // global/addsite.bmp
FileLocation LogsDirectory();                   // global/Logs
FileLocation ActionHistoryDatabaseLocation();   // global/ActionHistory.db
FileLocation PowerHistoryDatabaseLocation();    // global/PowerHistory.db
FileLocation UserSettingsDatabaseLocation();    // global/UserSettings.db
FileLocation RelayChainDirectory();             // global/RelayChain

// Each: the directory, created (mode 0777 less the umask, retried) when
// nothing is there yet; the creation's file errors pass on.
FileLocation EnsureDataDirectory();
FileLocation EnsureGlobalDirectory();
FileLocation EnsureLogsDirectory();
FileLocation EnsureRelayChainDirectory();
// The four above in that order; false as soon as one fails (the error is
// swallowed and the rest are not attempted).
[[nodiscard]] bool EnsureStorageDirectories();

// ---- locations inside the tree and names -----------------------------------

// Deletes the location and everything below it, but only when it lies inside
// the data directory (or is the data directory) along a path of real
// directories: a location given with "." or ".." components below the data
// directory, or one reached through a symbolic link below it, is left alone,
// since the deletion could then land outside. A symbolic link at the
// location itself is removed, never followed. Nothing happens when nothing is
// there.
void DeleteInsideDataDirectory(const FileLocation& location);

// data/name/_clientui.ico
FileLocation ClientUIIconLocation(UStringRef<UTF8> name);

// The date as eight digits YYYYMMDD (year zero-padded to four digits, month
// and day to two): 31 January 2024 gives "20240131".
CopiedUString<UTF8> DateStampName(std::uint32_t year, std::uint32_t month, std::uint32_t day);
// logs/YYYYMMDD.log and logs/YYYYMMDD.bkg.
FileLocation DailyLogLocation(std::uint32_t year, std::uint32_t month, std::uint32_t day);
FileLocation DailyLogBackupLocation(std::uint32_t year, std::uint32_t month, std::uint32_t day);
// Reads the location's name, without its last extension, as one unsigned
// number N: year N / 10,000, month (N mod 10,000) / 100, day N mod 100, with
// no range check ("20241399.log" gives 2024, 13, 99). False when the name is
// not a number.
[[nodiscard]] bool ParseDateStampName(const FileLocation& location, std::int32_t& year, std::int32_t& month,
                                      std::int32_t& day);

// directory / (the location's name without its last extension + ".tmp" or ".dat").
FileLocation LocationWithTmpExtension(const FileLocation& directory, const FileLocation& location);
FileLocation LocationWithDatExtension(const FileLocation& directory, const FileLocation& location);
// directory/__ofile.htm
FileLocation OFileLocation(const FileLocation& directory);
// directory/__text
FileLocation DoubleUnderscoreLocation(const FileLocation& directory, UStringRef<UTF8> text);
// directory/name; a raw name must be valid UTF-8 (UnrepresentableBinaryStringU8).
FileLocation ChildFromFileName(const FileLocation& directory, const FileName& name);
// Drops one final NUL byte; then the part after the first '/' or '\', or the
// whole text when it holds neither. Borrows the caller's text.
UStringRef<UTF8> TextAfterFirstSeparator(UStringRef<UTF8> text);

// The name begins with "__" but not with "__ok" (both ignoring ASCII case).
[[nodiscard]] bool IsReservedName(const FileLocation& location);
// IsReservedName, except for the exact name "__metadata". The mirror
// directory listing of site gathering leaves these entries out.
[[nodiscard]] bool IsSkippedReservedName(const FileLocation& location);

// The process's working directory; the empty location when it cannot be told.
FileLocation CurrentDirectoryLocation();

// Releases every slot (the relay registers this to run at exit; tests use it
// to start over).
void ReleaseWellKnownLocations();
