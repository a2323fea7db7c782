#include "foundation/LocaleText.h"

#include <langinfo.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

static_assert(sizeof(wchar_t) == sizeof(std::uint32_t), "wide characters hold one UTF-32 code point");

namespace {

bool EqualsIgnoringAsciiCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return *a == *b;
}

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

// Appends the UTF-8 form of one code point. Wide characters from the C
// library are always Unicode scalar values; anything else is refused as
// untranslatable local text.
void AppendUTF8(AutoUString<UTF8>& out, std::uint32_t c) {
  std::uint8_t b[4];
  std::uint64_t n;
  if (c < 0x80) {
    b[0] = static_cast<std::uint8_t>(c);
    n = 1;
  } else if (c < 0x800) {
    b[0] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
    b[1] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    if (c >= 0xD800 && c <= 0xDFFF) throw UnixPlatform::MultiByteToWideConvertError();
    b[0] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
    b[1] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    b[2] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    n = 3;
  } else if (c <= 0x10FFFF) {
    b[0] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
    b[1] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
    b[2] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    b[3] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    n = 4;
  } else {
    throw UnixPlatform::MultiByteToWideConvertError();
  }
  out.AppendText(UStringRef<UTF8>(b, b + n));
}

// Decodes UTF-8 into code points, refusing malformed input (overlong forms,
// surrogates, values above U+10FFFF, cut-off sequences): such text has no
// representation in any locale.
// TODO: go through StreamTranscoder<UTF32, UTF8> (and report malformed input
// as its InvalidTextEncoding) once the Unicode transcoders are in the tree.
CopiedUString<UTF32> DecodeUTF8(UStringRef<UTF8> text) {
  AutoUString<UTF32> out(AutoUString<UTF32>::SizedTag{}, 0, text.Length());
  const std::uint8_t* p = text.Begin();
  const std::uint8_t* end = p + text.Length();
  while (p < end) {
    std::uint32_t c = *p++;
    int more;
    std::uint32_t min;
    if (c < 0x80) {
      more = 0, min = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      more = 1, min = 0x80, c &= 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2, min = 0x800, c &= 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3, min = 0x10000, c &= 0x07;
    } else {
      throw UnixPlatform::WideToMultiByteConvertError();
    }
    if (end - p < more) throw UnixPlatform::WideToMultiByteConvertError();
    for (int i = 0; i < more; ++i) {
      std::uint8_t u = *p++;
      if ((u & 0xC0) != 0x80) throw UnixPlatform::WideToMultiByteConvertError();
      c = (c << 6) | (u & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) throw UnixPlatform::WideToMultiByteConvertError();
    out.AppendText(c);
  }
  return CopiedUString<UTF32>(std::move(out));
}

}  // namespace

bool IsLocaleUTF8() {
  const char* name = ::nl_langinfo(CODESET);
  if (name == nullptr) return false;
  return EqualsIgnoringAsciiCase(name, "UTF-8") || EqualsIgnoringAsciiCase(name, "UTF8");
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
  CopiedUString<UTF32> wide = MultiByteToWide(text);
  AutoUString<UTF8> out(AutoUString<UTF8>::SizedTag{}, 0, wide.Length() * 4);
  for (std::uint64_t i = 0; i < wide.Length(); ++i) AppendUTF8(out, wide[i]);
  return CopiedUString<UTF8>(std::move(out));
}

CopiedUString<Local8Bit> UTF8ToLocal8Bit(UStringRef<UTF8> text) {
  if (IsLocaleUTF8()) return CopiedUString<Local8Bit>(text.Begin(), text.Begin() + text.Length());
  return WideToMultiByte(DecodeUTF8(text));
}
