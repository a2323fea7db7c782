#pragma once
// Small helpers shared by the test executables.
#include <string>

namespace testsupport {

// A private directory under /tmp, removed with everything in it when the
// object goes. Tests put every file they make inside one.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads a whole file into a string of bytes; throws std::runtime_error when it cannot.
std::string ReadFileBytes(const std::string& path);
// Writes bytes into a file, replacing it; throws std::runtime_error when it cannot.
void WriteFileBytes(const std::string& path, const std::string& bytes);

}  // namespace testsupport
