#pragma once
// The FileIOError family: every failing file-system operation throws one. The
// class tells a handler what went wrong (not found, no permission, locked, out
// of resources, already there...); the object carries the error number and the
// location(s) involved and builds one readable text from them for the log:
//
//   File error "17FileNotFoundError" on "/var/x" : "Error 0x2%: No such file or directory"
//
// The text is built only when what() or Description() is asked, so throwing
// and copying stays cheap. Copies never share their detail record.
#include <cstdint>
#include <memory>

#include "foundation/errors/Exceptions.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"

class FileLocation;

class FileIOError : public DebuggableException {
 public:
  explicit FileIOError(std::int32_t errorNumber = 0);
  FileIOError(const FileLocation& location, std::int32_t errorNumber);
  FileIOError(const FileLocation& location, const FileLocation& second, std::int32_t errorNumber);
  FileIOError(const FileIOError& other);
  FileIOError& operator=(const FileIOError& other);
  ~FileIOError() override;

  std::int32_t ErrorNumber() const;
  // The texts of the locations given at construction (empty when none).
  UStringRef<UTF8> LocationText() const;
  UStringRef<UTF8> SecondLocationText() const;

  // The text above in the locale's encoding; the type name if it cannot be built.
  const char* what() const noexcept override;
  // The text above as UTF-8; valid until the next what() or Description().
  UStringRef<UTF8> Description() const noexcept override;

  // Throws the class that the error number selects, carrying the location and
  // the number: EPERM/EACCES FilePermissionError, ENOENT FileNotFoundError,
  // EAGAIN FileLockError, ENOMEM/ENFILE/EMFILE FileResourceError,
  // ENOTDIR/ENAMETOOLONG DirectoryNotFoundError, any other FileIOError.
  // Returns without throwing for 0.
  static void FromErrno(const FileLocation& location, std::int32_t errorNumber);

 private:
  struct Detail;
  void BuildText() const;
  std::unique_ptr<Detail> detail_;
};

VLT_DECLARE_EXCEPTION(FileNotFoundError, FileIOError);
VLT_DECLARE_EXCEPTION(DirectoryNotFoundError, FileIOError);
VLT_DECLARE_EXCEPTION(FilePermissionError, FileIOError);
VLT_DECLARE_EXCEPTION(FileLockError, FileIOError);
VLT_DECLARE_EXCEPTION(FileResourceError, FileIOError);
VLT_DECLARE_EXCEPTION(FileFoundError, FileIOError);
VLT_DECLARE_EXCEPTION(DirectoryFoundError, FileIOError);
VLT_DECLARE_EXCEPTION(FileExistsError, FileIOError);
VLT_DECLARE_EXCEPTION(FileCreateFailed, FileIOError);
VLT_DECLARE_EXCEPTION(DirectoryCreateFailed, FileIOError);
VLT_DECLARE_EXCEPTION(CreateUniqueFileLocationFailed, FileIOError);
VLT_DECLARE_EXCEPTION(FileMoveError, FileIOError);
VLT_DECLARE_EXCEPTION(FileNotOpenError, FileIOError);
VLT_DECLARE_EXCEPTION(FileSeekError, FileIOError);
VLT_DECLARE_EXCEPTION(EndOfFileError, FileIOError);
VLT_DECLARE_EXCEPTION(FileDiskFullError, FileIOError);
VLT_DECLARE_EXCEPTION(FileItemError, FileIOError);
VLT_DECLARE_EXCEPTION(InvalidFileLocation, FileIOError);
VLT_DECLARE_EXCEPTION(RootHasNoParent, FileIOError);
VLT_DECLARE_EXCEPTION(EmptyFileLocationError, FileIOError);
VLT_DECLARE_EXCEPTION(InvalidStats, FileIOError);

// "Error 0x{e}%: {s}": the error number in lower-case hexadecimal (as an
// unsigned 32-bit value, no leading zeros) and the C library's message for it
// ("Unknown" when it gives none). Safe from any thread.
CopiedUString<UTF8> SystemErrorText(std::int32_t errorNumber);
