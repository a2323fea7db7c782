#include "sites/filelists/SitePaths.h"

#include <string_view>
#include <vector>

#include "crypto/digests/HashValue.h"

std::string FormatNumberList(const ManyVersion& version) {
  return std::string(AsStringView(ManyVersionText(version.Components()).Text()));
}

std::string HashNumberList(const ManyVersion& version) {
  return SHA1HexOfText(FormatNumberList(version));
}

FileLocation JoinRelativePath(const FileLocation& base, UStringRef<UTF8> relative) {
  std::string_view text = AsStringView(relative);
  text = text.substr(0, text.find('\0'));
  std::vector<std::string_view> stack;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t stop = text.find_first_of("/\\", start);
    if (stop == std::string_view::npos) stop = text.size();
    const std::string_view component = text.substr(start, stop - start);
    if (component == "..") {
      if (!stack.empty()) stack.pop_back();
    } else if (!component.empty() && component != ".") {
      stack.push_back(component);
    }
    start = stop + 1;
  }
  FileLocation result = base;
  for (const std::string_view c : stack) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(c.data());
    result = FileLocation::Child(result, UStringRef<UTF8>(b, b + c.size()));
  }
  return result;
}
