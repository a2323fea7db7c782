#include "foundation/errors/Exceptions.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/text/Format.h"
#include "foundation/text/LocaleText.h"
#include "foundation/errors/LogSeam.h"

namespace {

UStringRef<Local8Bit> LocalRef(const char* text) {
  return text == nullptr ? UStringRef<Local8Bit>() : MakeRef<Local8Bit>(text);
}

// The part of a source path after its last '/' or '\'.
const char* FileNameOf(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

[[noreturn]] void ThrowMemoryFull() { throw MemoryFullError(); }

// A class at namespace scope is encoded as its name's length and the name
// ("11NotANumeral"): the name is the tail, nothing to allocate.
const char* PlainClassName(const char* encoded) noexcept {
  std::size_t length = 0;
  const char* p = encoded;
  if (*p < '1' || *p > '9') return nullptr;
  while (*p >= '0' && *p <= '9') {
    length = length * 10 + static_cast<std::size_t>(*p - '0');
    if (length > 4096) return nullptr;
    ++p;
  }
  return std::strlen(p) == length ? p : nullptr;
}

// Decoded names of the other classes (nested, templates), kept for the life
// of the program because callers hold on to the text; a handful of classes.
struct DecodedNames {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> names;  // guarded by mutex
};

DecodedNames& DecodedNameTable() {
  static DecodedNames* decoded = new DecodedNames;  // exceptions may be described during exit
  return *decoded;
}

}  // namespace

const char* ReadableTypeName(const std::type_info& type) noexcept {
  const char* encoded = type.name();
  if (*encoded == '*') ++encoded;
  if (const char* plain = PlainClassName(encoded)) return plain;
  try {
    DecodedNames& decoded = DecodedNameTable();
    std::lock_guard<std::mutex> hold(decoded.mutex);
    const auto found = decoded.names.find(std::string_view(encoded));
    if (found != decoded.names.end()) return found->second.c_str();
    int status = 0;
    char* text = abi::__cxa_demangle(encoded, nullptr, nullptr, &status);
    if (status != 0 || text == nullptr) {
      std::free(text);
      return encoded;
    }
    std::string name(text);
    std::free(text);
    return decoded.names.emplace(encoded, std::move(name)).first->second.c_str();
  } catch (...) {
    return encoded;  // no memory for the decoded text
  }
}

ExceptionPL::ExceptionPL(const char* localText) : message_(Local8BitToUTF8(LocalRef(localText))) {}

ExceptionPL::ExceptionPL(const std::string& localText) : message_(Local8BitToUTF8(MakeRef<Local8Bit>(localText))) {}

UStringRef<UTF8> ExceptionPL::Description() const noexcept {
  if (!message_.IsEmpty()) return message_.Ref();
  return DebuggableException::Description();
}

const char* ExceptionPL::what() const noexcept {
  try {
    CopiedUString<Local8Bit> local = UTF8ToLocal8Bit(Description());
    narrow_.assign(reinterpret_cast<const char*>(local.Begin()), local.Length());
    return narrow_.c_str();
  } catch (...) {
    return TypeName();
  }
}

void LogRequirementFailure(const char* sourcePath, std::uint32_t line, const char* condition) noexcept {
  if (!IsLogCategoryEnabled(MakeRef("critical"))) return;
  try {
    LogMessage(MakeRef("critical")) << "REQUIREMENT FAILURE: " << condition << " (" << FileNameOf(sourcePath) << ":"
                                    << line << ")";
  } catch (...) {
    // Building the line failed (no memory); the exception still follows.
  }
}

void ThrowRequirementFailure(const char* sourcePath, std::uint32_t line, const char* condition) {
  LogRequirementFailure(sourcePath, line, condition);
  const CopiedUString<UTF8> file = Local8BitToUTF8(LocalRef(FileNameOf(sourcePath)));
  const CopiedUString<UTF8> text = Local8BitToUTF8(LocalRef(condition));
  throw RequirementFailure(
      RenderFormatText(MakeRef("Requirement failure at {f}: {n} ({s})"), file, DecimalText(line), text).Ref());
}

void InstallMemoryFullHandler() { std::set_new_handler(ThrowMemoryFull); }

CopiedUString<UTF8> CurrentExceptionMessage() noexcept {
  try {
    // Outside a handler there is nothing to rethrow (a bare rethrow would end the process).
    if (!std::current_exception()) return CopiedUString<UTF8>(MakeRef("No diagnostic message available"));
    try {
      throw;
    } catch (const DebuggableException& e) {
      return CopiedUString<UTF8>(e.Description());
    } catch (const std::exception& e) {
      try {
        return Local8BitToUTF8(LocalRef(e.what()));
      } catch (...) {
        // Not text in the locale's character set: the bytes as they are.
        return CopiedUString<UTF8>(MakeRef(std::string_view(e.what())));
      }
    } catch (...) {
      return CopiedUString<UTF8>(MakeRef("No diagnostic message available"));
    }
  } catch (...) {
    return CopiedUString<UTF8>();
  }
}

UnexpectedHTTPResponse::UnexpectedHTTPResponse(std::int32_t statusCode, UStringRef<UTF8> reasonPhrase)
    : ExceptionPL(RenderFormatText(MakeRef("Unexpected HTTP response: {statusCode} {reasonPhrase}"),
                                   DecimalText(static_cast<std::uint32_t>(statusCode)), reasonPhrase)
                      .Ref()),
      statusCode_(statusCode),
      reasonPhrase_(reasonPhrase) {}
