#include "foundation/text/Transcoders.h"

#include <algorithm>

namespace {

// One decoded character and the number of input units it took; units == 0
// means the input ended inside the character.
struct Decoded {
  unsigned units;
  std::uint32_t value;
};

constexpr Decoded Incomplete{0, 0};

inline bool IsContinuation(std::uint8_t u) { return (u & 0xC0) == 0x80; }

// UTF-8, tried in the order one-, two-, three-, four-unit form. Each test
// needs only the units up to the one it looks at, so a block that ends early
// leaves the units read so far pending and an ill-formed sequence is refused
// as soon as the failing unit is there. A UTF-16 output cannot carry a
// surrogate value, so that instance refuses the encoded surrogates (0xED with
// a second unit above 0x9F); the UTF-32 output passes them on.
template <bool RefuseEncodedSurrogates>
inline Decoded DecodeUTF8(const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint32_t b = p[0];
  if (b < 0x80) return {1, b};
  const auto n = end - p;
  if ((b & 0xE0) == 0xC0) {
    if (n < 2) return Incomplete;
    if (!IsContinuation(p[1])) throw InvalidTextEncoding();
    return {2, ((b & 0x1F) << 6) | (p[1] & 0x3Fu)};
  }
  if ((b & 0xF0) == 0xE0) {
    if (n < 2) return Incomplete;
    if (!IsContinuation(p[1])) throw InvalidTextEncoding();
    if (RefuseEncodedSurrogates && b == 0xED && p[1] > 0x9F) throw InvalidTextEncoding();
    if (n < 3) return Incomplete;
    if (!IsContinuation(p[2])) throw InvalidTextEncoding();
    return {3, ((b & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu)};
  }
  if ((b & 0xF8) == 0xF0) {
    for (int k = 1; k < 4; ++k) {
      if (n <= k) return Incomplete;
      if (!IsContinuation(p[k])) throw InvalidTextEncoding();
    }
    const std::uint32_t v =
        ((b & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    // The four-unit pattern also fits values below U+10000 and above
    // U+10FFFF, which are no characters and would give broken surrogates.
    if (v < 0x10000 || v > 0x10FFFF) throw InvalidTextEncoding();
    return {4, v};
  }
  throw InvalidTextEncoding();
}

// UTF-16: a surrogate that is the last unit of the block waits for the next
// one; only a leading surrogate followed by a trailing one makes a character.
inline Decoded DecodeUTF16(const std::uint16_t* p, const std::uint16_t* end) {
  const std::uint32_t u = p[0];
  if (u < 0xD800 || u > 0xDFFF) return {1, u};
  if (end - p < 2) return Incomplete;
  const std::uint32_t t = p[1];
  if (u < 0xDC00 && t >= 0xDC00 && t <= 0xDFFF) return {2, (((u & 0x3FF) << 10) | (t & 0x3FF)) + 0x10000};
  throw InvalidTextEncoding();
}

inline Decoded DecodeUTF32(const std::uint32_t* p) {
  const std::uint32_t v = p[0];
  if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) throw InvalidTextEncoding();
  return {1, v};
}

template <class To, class From>
inline Decoded Decode(const CodeUnit<From>* p, const CodeUnit<From>* end) {
  if constexpr (std::is_same_v<From, UTF8>) {
    return DecodeUTF8<std::is_same_v<To, UTF16>>(p, end);
  } else if constexpr (std::is_same_v<From, UTF16>) {
    return DecodeUTF16(p, end);
  } else if constexpr (std::is_same_v<From, UTF32>) {
    return DecodeUTF32(p);
  } else if constexpr (std::is_same_v<From, Latin1>) {
    return {1, p[0]};
  } else {
    static_assert(std::is_same_v<From, USAscii>);
    if (p[0] >= 0x80) throw InvalidTextEncoding();
    return {1, p[0]};
  }
}

template <class To>
inline CodeUnit<To>* Encode(std::uint32_t v, CodeUnit<To>* out) {
  if constexpr (std::is_same_v<To, UTF8>) {
    if (v < 0x80) {
      *out++ = static_cast<std::uint8_t>(v);
    } else if (v < 0x800) {
      *out++ = static_cast<std::uint8_t>(0xC0 | (v >> 6));
      *out++ = static_cast<std::uint8_t>(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
      *out++ = static_cast<std::uint8_t>(0xE0 | (v >> 12));
      *out++ = static_cast<std::uint8_t>(0x80 | ((v >> 6) & 0x3F));
      *out++ = static_cast<std::uint8_t>(0x80 | (v & 0x3F));
    } else {
      *out++ = static_cast<std::uint8_t>(0xF0 | (v >> 18));
      *out++ = static_cast<std::uint8_t>(0x80 | ((v >> 12) & 0x3F));
      *out++ = static_cast<std::uint8_t>(0x80 | ((v >> 6) & 0x3F));
      *out++ = static_cast<std::uint8_t>(0x80 | (v & 0x3F));
    }
  } else if constexpr (std::is_same_v<To, UTF16>) {
    if (v < 0x10000) {
      *out++ = static_cast<std::uint16_t>(v);
    } else {
      *out++ = static_cast<std::uint16_t>(0xD800 | ((v >> 10) - 0x40));
      *out++ = static_cast<std::uint16_t>(0xDC00 | (v & 0x3FF));
    }
  } else {
    *out++ = v;
  }
  return out;
}

// Units of one character at most, for the input encodings that can cut one.
template <class From> inline constexpr std::size_t LongestInput = 1;
template <> inline constexpr std::size_t LongestInput<UTF8> = 4;
template <> inline constexpr std::size_t LongestInput<UTF16> = 2;

}  // namespace

template <class To, class From>
void StreamTranscoder<To, From>::ReceiveText(const FromUnit* begin, const FromUnit* end) {
  if (!(begin < end)) return;
  ToUnit buffer[BufferUnits];
  ToUnit* out = buffer;
  // Hand the buffer on before a character when the room left might not hold
  // the longest output of one character.
  ToUnit* const flushAt = buffer + BufferUnits - transcoding_detail::MaxUnitsPerCharacter<To> + 1;
  const FromUnit* p = begin;

  if (this->pending_count_ != 0) {
    // Finish the character cut off by the previous block: its units in front,
    // then as many of this block's as the longest character can still take.
    FromUnit joined[LongestInput<From> + 3];
    const std::size_t kept = this->pending_count_;
    std::copy(this->pending_, this->pending_ + kept, joined);
    const std::size_t take =
        std::min<std::size_t>(LongestInput<From> - kept, static_cast<std::size_t>(end - p));
    std::copy(p, p + take, joined + kept);
    const Decoded d = Decode<To, From>(joined, joined + kept + take);
    if (d.units == 0) {
      // Still cut off: the whole (short) block joins the pending units.
      std::copy(p, p + take, this->pending_ + kept);
      this->pending_count_ = kept + take;
      return;
    }
    this->pending_count_ = 0;
    p += d.units - kept;
    out = Encode<To>(d.value, out);
  }

  while (p < end) {
    if (out >= flushAt) {
      this->target_->ReceiveText(buffer, out);
      out = buffer;
    }
    if constexpr (sizeof(FromUnit) == 1 && std::is_same_v<To, UTF8>) {
      // Runs of ASCII go through as they are.
      while (p < end && out < flushAt && *p < 0x80) *out++ = *p++;
      if (p == end) break;
      if (out >= flushAt) continue;
    }
    const Decoded d = Decode<To, From>(p, end);
    if (d.units == 0) {
      const auto left = static_cast<std::size_t>(end - p);
      std::copy(p, end, this->pending_);
      this->pending_count_ = left;
      break;
    }
    out = Encode<To>(d.value, out);
    p += d.units;
  }
  if (out != buffer) this->target_->ReceiveText(buffer, out);
}

template class StreamTranscoder<UTF16, UTF8>;
template class StreamTranscoder<UTF32, UTF8>;
template class StreamTranscoder<UTF8, UTF16>;
template class StreamTranscoder<UTF32, UTF16>;
template class StreamTranscoder<UTF8, UTF32>;
template class StreamTranscoder<UTF16, UTF32>;
template class StreamTranscoder<UTF8, Latin1>;
template class StreamTranscoder<UTF8, USAscii>;
