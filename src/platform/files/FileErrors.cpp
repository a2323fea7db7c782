#include "platform/files/FileErrors.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/text/Format.h"
#include "foundation/text/LocaleText.h"
#include "foundation/numbers/Numerals.h"
#include "platform/locations/FileLocation.h"

struct FileIOError::Detail {
  std::int32_t errorNumber = 0;
  CopiedUString<UTF8> location;
  CopiedUString<UTF8> second;
  CopiedUString<UTF8> description;
  std::string narrow;
};

FileIOError::FileIOError(std::int32_t errorNumber) : detail_(std::make_unique<Detail>()) {
  detail_->errorNumber = errorNumber;
}

FileIOError::FileIOError(const FileLocation& location, std::int32_t errorNumber) : detail_(std::make_unique<Detail>()) {
  detail_->errorNumber = errorNumber;
  detail_->location = location.ToText();
}

FileIOError::FileIOError(const FileLocation& location, const FileLocation& second, std::int32_t errorNumber)
    : detail_(std::make_unique<Detail>()) {
  detail_->errorNumber = errorNumber;
  detail_->location = location.ToText();
  detail_->second = second.ToText();
}

FileIOError::FileIOError(const FileIOError& other) : DebuggableException(other), detail_(std::make_unique<Detail>()) {
  detail_->errorNumber = other.detail_->errorNumber;
  detail_->location = other.detail_->location;
  detail_->second = other.detail_->second;
}

FileIOError& FileIOError::operator=(const FileIOError& other) {
  if (this != &other) {
    auto fresh = std::make_unique<Detail>();
    fresh->errorNumber = other.detail_->errorNumber;
    fresh->location = other.detail_->location;
    fresh->second = other.detail_->second;
    detail_ = std::move(fresh);
  }
  return *this;
}

FileIOError::~FileIOError() = default;

std::int32_t FileIOError::ErrorNumber() const { return detail_->errorNumber; }
UStringRef<UTF8> FileIOError::LocationText() const { return detail_->location.Ref(); }
UStringRef<UTF8> FileIOError::SecondLocationText() const { return detail_->second.Ref(); }

void FileIOError::BuildText() const {
  const char* type = TypeName();
  const auto* tb = reinterpret_cast<const std::uint8_t*>(type);
  const CopiedUString<UTF8> typeText = Local8BitToUTF8(UStringRef<Local8Bit>(tb, tb + std::strlen(type)));
  CopiedUString<UTF8> text = RenderFormatTextOneArgument(MakeRef("File error \"{e}\""), typeText.Ref());
  if (!detail_->location.IsEmpty()) {
    text = RenderFormatTextTwoArguments(MakeRef("{s} on \"{p}\""), text.Ref(), detail_->location.Ref());
  }
  if (!detail_->second.IsEmpty()) {
    text = RenderFormatTextTwoArguments(MakeRef("{s} and \"{p}\""), text.Ref(), detail_->second.Ref());
  }
  if (detail_->errorNumber != 0) {
    const CopiedUString<UTF8> err = SystemErrorText(detail_->errorNumber);
    text = RenderFormatTextTwoArguments(MakeRef("{s} : \"{e}\""), text.Ref(), err.Ref());
  }
  detail_->description = std::move(text);
}

const char* FileIOError::what() const noexcept {
  try {
    BuildText();
    // Only what() needs the locale's encoding; Description() stays useful
    // when the locale cannot show a character of the path.
    const CopiedUString<Local8Bit> narrow = UTF8ToLocal8Bit(detail_->description.Ref());
    detail_->narrow.assign(reinterpret_cast<const char*>(narrow.Begin()), narrow.Length());
    return detail_->narrow.c_str();
  } catch (...) {
    return TypeName();
  }
}

UStringRef<UTF8> FileIOError::Description() const noexcept {
  try {
    BuildText();
    return detail_->description.Ref();
  } catch (...) {
    return DebuggableException::Description();
  }
}

void FileIOError::FromErrno(const FileLocation& location, std::int32_t errorNumber) {
  switch (errorNumber) {
    case 0:
      return;
    case EPERM:
    case EACCES:
      throw FilePermissionError(location, errorNumber);
    case ENOENT:
      throw FileNotFoundError(location, errorNumber);
    case EAGAIN:
      throw FileLockError(location, errorNumber);
    case ENOMEM:
    case ENFILE:
    case EMFILE:
      throw FileResourceError(location, errorNumber);
    case ENOTDIR:
    case ENAMETOOLONG:
      throw DirectoryNotFoundError(location, errorNumber);
    default:
      throw FileIOError(location, errorNumber);
  }
}

CopiedUString<UTF8> SystemErrorText(std::int32_t errorNumber) {
  const auto hex = HexNumeral32(static_cast<std::uint32_t>(errorNumber), 1);
  char buffer[256];
  buffer[0] = '\0';
  // The GNU strerror_r returns a pointer to the message, which may or may not
  // be the buffer.
  const char* message = ::strerror_r(errorNumber, buffer, sizeof buffer);
  CopiedUString<UTF8> text;
  if (message != nullptr) {
    try {
      const auto* mb = reinterpret_cast<const std::uint8_t*>(message);
      text = Local8BitToUTF8(UStringRef<Local8Bit>(mb, mb + std::strlen(message)));
    } catch (...) {
      text.Clear();
    }
  }
  if (text.IsEmpty()) text = CopiedUString<UTF8>(MakeRef("Unknown"));
  return RenderFormatTextTwoArguments(MakeRef("Error 0x{e}%: {s}"), hex.Text(), text.Ref());
}
