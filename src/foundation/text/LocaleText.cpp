#include "foundation/text/LocaleText.h"

#include <langinfo.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

#include "foundation/text/AsciiText.h"
#include "foundation/text/TextReceivers.h"
#include "foundation/text/Transcoders.h"

static_assert(sizeof(wchar_t) == sizeof(std::uint32_t), "wide characters hold one UTF-32 code point");

namespace {

// A zero-terminated copy of n units: on the stack for short texts, else on
// the heap, because the C conversion functions need the terminator.
template <class T>
class TerminatedBuffer {
 public:
  explicit TerminatedBuffer(const T* units, std::size_t n) {
    if (n + 1 > kInline) {
      heap_.reset(new T[n + 1]);
      data_ = heap_.get();
    }
    if (n) std::memcpy(data_, units, n * sizeof(T));
    data_[n] = T{};
  }
  const T* Get() const { return data_; }

 private:
  static constexpr std::size_t kInline = 64;
  T inline_[kInline];
  std::unique_ptr<T[]> heap_;
  T* data_ = inline_;
};

// Sends a whole text through a transcoder into a builder and returns the
// built text; nothing is returned half-converted.
template <class To, class From>
CopiedUString<To> Transcode(UStringRef<From> text, std::uint64_t sizeHint) {
  UStringBuilder<To> built(sizeHint);
  StreamTranscoder<To, From> transcoder(built);
  transcoder.Begin(From{});
  transcoder.ReceiveText(text);
  transcoder.End();
  return built.TakeText();
}

}  // namespace

IANANamedTextEncoding LocaleCodesetName() {
  const char* name = ::nl_langinfo(CODESET);
  return IANANamedTextEncoding(MakeRef(name == nullptr ? "" : name));
}

bool IsLocaleUTF8() {
  const char* name = ::nl_langinfo(CODESET);
  if (name == nullptr) return false;
  const UStringRef<UTF8> codeset = MakeRef(name);
  return Ascii::EqualIgnoringCase(codeset, MakeRef("UTF-8")) || Ascii::EqualIgnoringCase(codeset, MakeRef("UTF8"));
}

CopiedUString<UTF32> MultiByteToWide(UStringRef<Local8Bit> text) {
  TerminatedBuffer<char> source(reinterpret_cast<const char*>(text.Begin()), text.Length());
  const std::size_t count = std::mbstowcs(nullptr, source.Get(), 0);
  if (count == static_cast<std::size_t>(-1)) throw UnixPlatform::MultiByteToWideConvertError();
  AutoUString<UTF32> result(AutoUString<UTF32>::SizedTag{}, count, count);
  if (count == 0) return CopiedUString<UTF32>(std::move(result));
  // mbstowcs writes wchar_t; the result holds uint32_t, so convert through a
  // wide buffer of the same size rather than aliasing the two types.
  std::unique_ptr<wchar_t[]> heap;
  wchar_t small[64];
  wchar_t* wide = small;
  if (count > 64) {
    heap.reset(new wchar_t[count]);
    wide = heap.get();
  }
  if (std::mbstowcs(wide, source.Get(), count) == static_cast<std::size_t>(-1)) {
    throw UnixPlatform::MultiByteToWideConvertError();
  }
  std::memcpy(result.Data(), wide, count * sizeof(wchar_t));
  return CopiedUString<UTF32>(std::move(result));
}

CopiedUString<Local8Bit> WideToMultiByte(UStringRef<UTF32> text) {
  TerminatedBuffer<wchar_t> source(reinterpret_cast<const wchar_t*>(text.Begin()), text.Length());
  const std::size_t count = std::wcstombs(nullptr, source.Get(), 0);
  if (count == static_cast<std::size_t>(-1)) throw UnixPlatform::WideToMultiByteConvertError();
  AutoUString<Local8Bit> result(AutoUString<Local8Bit>::SizedTag{}, count, count);
  if (count != 0 &&
      std::wcstombs(reinterpret_cast<char*>(result.Data()), source.Get(), count) == static_cast<std::size_t>(-1)) {
    throw UnixPlatform::WideToMultiByteConvertError();
  }
  return CopiedUString<Local8Bit>(std::move(result));
}

CopiedUString<UTF8> Local8BitToUTF8(UStringRef<Local8Bit> text) {
  if (IsLocaleUTF8()) return CopiedUString<UTF8>(text.Begin(), text.Begin() + text.Length());
  const CopiedUString<UTF32> wide = MultiByteToWide(text);
  return Transcode<UTF8, UTF32>(wide.Ref(), 4 * wide.Length());
}

namespace {

// ASCII without a zero byte: the wide road would stop at a zero byte.
bool IsPlainASCII(UStringRef<UTF8> text) {
  for (const std::uint8_t* p = text.Begin(); p != text.End(); ++p) {
    if (*p == 0 || *p >= 0x80) return false;
  }
  return true;
}

}  // namespace

CopiedUString<Local8Bit> UTF8ToLocal8Bit(UStringRef<UTF8> text) {
  // Every character set a locale can have keeps ASCII as it is, so a path of
  // ASCII only (nearly every one) needs no round trip through wide characters.
  if (IsPlainASCII(text) || IsLocaleUTF8()) return CopiedUString<Local8Bit>(text.Begin(), text.Begin() + text.Length());
  return WideToMultiByte(Transcode<UTF32, UTF8>(text, text.Length()).Ref());
}

CopiedUString<Local8Bit> UTF16ToLocal8Bit(UStringRef<UTF16> text) {
  if (IsLocaleUTF8()) {
    const CopiedUString<UTF8> utf8 = Transcode<UTF8, UTF16>(text, 4 * text.Length());
    return CopiedUString<Local8Bit>(utf8.Begin(), utf8.End());
  }
  return WideToMultiByte(Transcode<UTF32, UTF16>(text, text.Length()).Ref());
}
