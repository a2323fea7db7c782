#pragma once
// Every fixed absolute path of the relay (/var/opt/..., /var/log/...) goes
// through RootedPath. When the environment variable VLT_ROOT is set, the path
// is placed under that directory, so tests and the demo deployment run against
// a private tree and never touch the machine's real /var. A path already
// under the root is returned as it is, so rooting twice (a default location
// rooted where it is made, then again by the file that opens it) is harmless.
#include <cstdlib>
#include <string>
#include <string_view>

namespace UnixPlatform {

inline std::string RootedPath(std::string_view absolute) {
  const char* root = std::getenv("VLT_ROOT");
  if (root == nullptr || *root == '\0') return std::string(absolute);
  std::string out(root);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (absolute.size() > out.size() && absolute.substr(0, out.size()) == out && absolute[out.size()] == '/') {
    return std::string(absolute);
  }
  if (absolute.empty() || absolute.front() != '/') out.push_back('/');
  out.append(absolute);
  return out;
}

}  // namespace UnixPlatform
