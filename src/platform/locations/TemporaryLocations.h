#pragma once
// Temporary and unique locations: files and directories under names nobody
// else uses (made atomically by mkstemp/mkdtemp, so concurrent callers never
// collide), and two owners that delete what they made unless told to keep it.
//
//   TemporaryDirectoryLocation work(GetTemporaryDirectory());
//   ... fill work.Location() ...
//   work.ReplaceDestination(finalDirectory);   // or let it go: the tree is deleted
//
// The temporary directory is "/tmp" (under VLT_ROOT when that is set).
#include <cstddef>
#include <memory>

#include "foundation/text/UStringRef.h"
#include "platform/locations/FileLocation.h"

// A copy of the process-wide temporary directory's location; the directory
// is created (with its ancestors) on first use.
FileLocation GetTemporaryDirectory();
void EnsureTemporaryDirectory();

// A new empty file (mode 0600) named prefix + six random characters in the
// directory. CreateUniqueFileLocationFailed when none can be made.
FileLocation CreateUniqueFile(const FileLocation& directory, UStringRef<UTF8> prefix);
// A new directory (mode 0700) named the same way.
FileLocation CreateUniqueDirectory(const FileLocation& directory, UStringRef<UTF8> prefix);
// CreateUniqueFile in the location when it is a directory, else in its parent.
FileLocation CreateUniqueFileNear(const FileLocation& location, UStringRef<UTF8> prefix);
FileLocation CreateUniqueFileInTemporaryDirectory(UStringRef<UTF8> prefix);
// A FIFO (mode 0666 less the umask) under a unique name. The name is free for
// an instant between reserving and using it.
FileLocation CreateUniqueFifo(const FileLocation& location, UStringRef<UTF8> prefix);
FileLocation CreateUniqueFifoInTemporaryDirectory(UStringRef<UTF8> prefix);
// A location in the temporary directory (or near the location) where nothing
// is and whose name was unused a moment before; another process could take
// the name in between.
FileLocation UniqueTemporaryName();
FileLocation UniqueNameNear(const FileLocation& location);
// A unique file in the temporary directory (prefix "veltro" when empty);
// false instead of an exception on failure.
bool TryCreateTemporaryFile(FileLocation& out, UStringRef<UTF8> prefix);
// Removes the temporary files that processes of this program killed before
// they could clean up left in a directory (normally the temporary
// directory): regular files named "veltro" and six letters or digits, owned
// by the effective user, directly in the directory. Nothing else is touched:
// no link, directory or other name, nothing below. Call it only while no
// other process of the program can be using such files (the relay holds its
// single-instance lock). Returns how many went; failures only leave a file.
std::size_t RemoveLeftoverTemporaryFiles(const FileLocation& directory) noexcept;
// "VLT/ClientUI" in the temporary directory, or "VLT/ClientUI/." + name.
FileLocation ClientUILocation(UStringRef<UTF8> name);

// A uniquely named directory ("temp" + six characters) that is deleted with
// everything in it when the object goes, unless it was moved into place.
class TemporaryDirectoryLocation {
 public:
  explicit TemporaryDirectoryLocation(const FileLocation& parent);
  ~TemporaryDirectoryLocation();
  TemporaryDirectoryLocation(const TemporaryDirectoryLocation&) = delete;
  TemporaryDirectoryLocation& operator=(const TemporaryDirectoryLocation&) = delete;

  const FileLocation& Location() const { return location_; }
  // Moves the directory to the destination (retried); from then on it is kept.
  void MoveTo(const FileLocation& destination);
  // Deletes whatever is at the destination, then MoveTo.
  void ReplaceDestination(const FileLocation& destination);

 private:
  FileLocation location_;
  bool kept_ = false;
};

// A uniquely named file ("veltro" + six characters) shared by its copies and
// removed when the last of them goes or is assigned another file. Copies must
// stay on one thread or be guarded by their owner.
class TemporaryFileLocation {
 public:
  // In the temporary directory.
  TemporaryFileLocation();
  explicit TemporaryFileLocation(const FileLocation& directory);
  TemporaryFileLocation(const TemporaryFileLocation&) = default;
  TemporaryFileLocation& operator=(const TemporaryFileLocation&) = default;
  ~TemporaryFileLocation() = default;

  const FileLocation& Location() const { return holder_->location; }

 private:
  // The one record the copies share; it removes the file when it goes.
  struct Holder {
    explicit Holder(FileLocation l) : location(std::move(l)) {}
    ~Holder();
    FileLocation location;
  };
  std::shared_ptr<Holder> holder_;
};
