#include "registration/VersionNumber.h"

#include <algorithm>
#include <string>

bool VersionNumber::Parse(UStringRef<UTF8> text, VersionNumber& out) {
  out = VersionNumber();
  const std::uint8_t* p = text.Begin();
  const std::uint8_t* end = text.End();
  if (p == end) return true;
  VersionNumber parsed;
  parsed.count_ = 0;
  std::uint32_t value = 0;
  std::uint32_t index = 0;
  for (;; ++p) {
    if (p != end && *p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<std::uint32_t>(*p - '0');
      if (value > 65535) return false;
      continue;
    }
    if (p != end && *p != '.' && *p != ',') return false;
    parsed.components_[index] = value;
    parsed.count_ = index + 1;
    if (p == end) break;
    if (index == 3) return false;  // a separator after the fourth part
    ++index;
    value = 0;
  }
  out = parsed;
  return true;
}

std::optional<VersionNumber> VersionNumber::TryParse(UStringRef<UTF8> text) {
  VersionNumber v;
  if (!Parse(text, v)) return std::nullopt;
  return v;
}

bool VersionNumber::IsZero() const {
  for (std::uint32_t i = 0; i < count_; ++i)
    if (components_[i] != 0) return false;
  return true;
}

CopiedUString<UTF8> VersionNumber::ToText() const {
  std::string text;
  for (std::uint32_t i = 0; i < count_; ++i) {
    if (i != 0) text.push_back('.');
    text += std::to_string(components_[i]);
  }
  return CopiedUString<UTF8>(MakeRef(text));
}

bool operator==(const VersionNumber& a, const VersionNumber& b) {
  const std::uint32_t m = std::min(a.count_, b.count_);
  for (std::uint32_t i = 0; i < m; ++i)
    if (a.components_[i] != b.components_[i]) return false;
  return true;
}

bool operator<=(const VersionNumber& a, const VersionNumber& b) {
  const std::uint32_t m = std::min(a.count_, b.count_);
  for (std::uint32_t i = 0; i < m; ++i)
    if (a.components_[i] != b.components_[i]) return a.components_[i] < b.components_[i];
  return true;
}
