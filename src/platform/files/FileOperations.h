#pragma once
// Operations on entries of the file system: create, delete, move and copy
// files and directories, create a directory with its missing ancestors, empty
// or remove a tree, copy a tree, change modes and owners, ask for free space.
// Each either succeeds or throws a FileIOError (FileErrors.h); none returns an
// error code. Every one refuses the empty location with EmptyFileLocationError
// before it looks at the disk.
//
// Copies never leave a partial file under the destination's name: the bytes
// go into a hidden unique sibling that is synchronised and then renamed into
// place, and is removed again when anything fails. A file replacing another
// file is renamed over it in one step, so the old content stays until the new
// content is complete.
//
// Symbolic links are removed, never followed, by the deleting operations.
#include <sys/types.h>

#include <cstdint>

#include "platform/locations/FileLocation.h"

// ---- creating --------------------------------------------------------------

// An empty file with the mode (default 0666 less the umask; another mode is
// set exactly). FileFoundError when anything, a dangling link included, is there.
void CreateFile(const FileLocation& location, std::uint32_t mode = 0666);
// One directory. DirectoryFoundError when anything is there.
void CreateDirectory(const FileLocation& location, std::uint32_t mode = 0777);
// One level: creates the directory when nothing is there; nothing happens for
// a directory or a link to one; FileFoundError for anything else.
void ForceDirectoryExistence(const FileLocation& location, std::uint32_t mode = 0777);
// The directory and every missing ancestor, from the top down, mode 0777 less
// the umask. FileFoundError when an ancestor is not a directory.
void ForceDirectoryExistenceUnchecked(const FileLocation& location);
// A FIFO. FileFoundError when anything is there.
void CreateFifo(const FileLocation& location, std::uint32_t mode);

// ---- deleting --------------------------------------------------------------

// Unlinks the entry (a file, or a link itself). FileNotFoundError when missing.
void DeleteFile(const FileLocation& location);
// Removes an empty directory, or a link to a directory (the directory stays).
// DirectoryNotFoundError when nothing, a dangling link or no directory is there.
void DeleteDirectory(const FileLocation& location);
// Makes sure nothing is there: nothing happens for nothing; a file or link is
// deleted, an empty directory removed; a non-empty directory raises the
// FileIOError of ENOTEMPTY.
void ForceNonexistence(const FileLocation& location);
// Empties a directory tree (links inside are removed, never followed).
// DirectoryNotFoundError when no directory is there.
void DeleteContents(const FileLocation& location);
// DeleteContents, then removes the directory itself.
void DeleteRecursive(const FileLocation& location);
// The same, doing nothing when nothing is there.
void DeleteContentsIfExists(const FileLocation& location);
void DeleteRecursiveIfExists(const FileLocation& location);

// ---- moving and copying (source first) -------------------------------------

// Renames the source to the destination, which must not exist (FileFoundError).
// Across file systems a regular file is copied (keeping its modification time)
// and the source deleted after the copy; any other kind of entry raises
// FileMoveError (EXDEV). A directory tree is copied under a hidden sibling of
// the destination, links inside it recreated as links, and renamed into place
// only when complete; the source is deleted after that. An entry in the tree
// that cannot be carried over (a FIFO, a device, a socket) fails the move
// with a FileMoveError naming it, leaving the source whole and nothing at the
// destination.
void MoveFile(const FileLocation& source, const FileLocation& destination);
// MoveFile that replaces the destination: a regular file over a regular file
// is renamed over it in one step. A regular file and a directory do not
// replace each other (DirectoryFoundError carrying the directory side).
void ForceMoveFile(const FileLocation& source, const FileLocation& destination);
// Copies a regular file (a link is followed) to a destination where nothing
// is (FileExistsError otherwise). FileNotFoundError when the source is not a
// regular file.
void CopyFile(const FileLocation& source, const FileLocation& destination);
// CopyFile that replaces the destination.
void ForceCopyFile(const FileLocation& source, const FileLocation& destination);
// Copies the bytes into a new file at the destination (mode 0666 less the
// umask) with the source's modification time. FileExistsError when something
// appeared at the destination meanwhile; FileReadingLoopEndOfFileError when
// the source shrank during the copy. Nothing is left at the destination on
// failure.
void CopyBytes(const FileLocation& source, const FileLocation& destination);
// Copies a directory tree: files (and links to files, as files) with the
// retried CopyFile, real subdirectories recursively; links to directories are
// skipped. DirectoryNotFoundError when the source is no directory.
void CopyDirectoryRecursive(const FileLocation& source, const FileLocation& destination);

// ---- modes, owners and space -----------------------------------------------

void SetFileMode(const FileLocation& location, std::uint32_t mode);
void SetFileOwner(const FileLocation& location, uid_t user, gid_t group);
// Removes the write bits, or adds them as far as the umask allows.
void SetReadOnly(const FileLocation& location, bool readOnly);
// Adds the execute bits as far as the umask allows, or removes them.
void SetExecutable(const FileLocation& location, bool executable);
// True when writing is refused (EACCES, EROFS).
bool IsWriteProtected(const FileLocation& location);
// Free bytes of the file system holding the location (the superuser's
// reserve counts as free); -1 when it cannot be told.
std::int64_t GetFreeSpace(const FileLocation& location);

// The process's umask, read without changing it.
std::uint32_t ProcessUmask();
