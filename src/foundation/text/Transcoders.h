#pragma once
// Streaming converters between the Unicode encodings, and from Latin-1 and
// US-ASCII to UTF-8. A StreamTranscoder<To, From> is a UTextReceiver<From> that
// hands converted text to a UTextReceiver<To> it does not own. Blocks may cut a
// character anywhere: the transcoder keeps the cut-off units (at most three)
// until the rest arrives.
//
//   UStringBuilder<UTF8> out(4 * text.Length());
//   StreamTranscoder<UTF8, UTF16> toUTF8(out);
//   toUTF8.Begin(UTF16{}); toUTF8.ReceiveText(text); toUTF8.End();
//
// Malformed input is never replaced: it throws InvalidTextEncoding, from
// ReceiveText or, for a character left incomplete, from End. Output handed on
// before the throw stays with the target; a new Begin makes both usable again.
//
// Caveat: UTF-8 input is decoded as the relay always has: overlong two- and
// three-byte forms are accepted (0xC0 0x80 is U+0000), so a check made on the
// UTF-8 bytes does not cover the decoded text. Four-byte forms outside
// U+10000..U+10FFFF are refused.
#include <cstdint>
#include <type_traits>

#include "foundation/text/Encodings.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/text/TextReceivers.h"

// Text that is not valid in its encoding.
VLT_DECLARE_EXCEPTION(InvalidTextEncoding, DebuggableException);

namespace transcoding_detail {

template <class E> inline constexpr bool IsUnicodeOutput =
    std::is_same_v<E, UTF8> || std::is_same_v<E, UTF16> || std::is_same_v<E, UTF32>;

// Largest number of units one character takes in an output encoding.
template <class E> inline constexpr unsigned MaxUnitsPerCharacter = 1;
template <> inline constexpr unsigned MaxUnitsPerCharacter<UTF8> = 4;
template <> inline constexpr unsigned MaxUnitsPerCharacter<UTF16> = 2;

}  // namespace transcoding_detail

// What every transcoder shares: the target and the units of a character cut
// off at the end of the previous block.
template <class To, class From>
class GenericTranscoder : public UTextReceiver<From> {
 public:
  using ToUnit = CodeUnit<To>;
  using FromUnit = CodeUnit<From>;

  GenericTranscoder() = default;
  explicit GenericTranscoder(UTextReceiver<To>& target) : target_(&target) {}
  void SetTarget(UTextReceiver<To>& target) { target_ = &target; }
  UTextReceiver<To>* Target() const { return target_; }
  std::uint64_t PendingCount() const { return pending_count_; }

 protected:
  UTextReceiver<To>* target_ = nullptr;
  std::uint64_t pending_count_ = 0;
  FromUnit pending_[3] = {};
};

// The converter between two encodings. Instances: (UTF16, UTF8), (UTF32, UTF8),
// (UTF8, UTF16), (UTF32, UTF16), (UTF8, UTF32), (UTF16, UTF32), (UTF8, Latin1),
// (UTF8, USAscii). Each ReceiveText converts into a 4,096-byte buffer of its
// own and hands it on whenever the room left might not hold one more
// character, and once more at the end of the call; nothing is allocated.
template <class To, class From>
class StreamTranscoder : public GenericTranscoder<To, From> {
  static_assert(transcoding_detail::IsUnicodeOutput<To>, "transcoders write UTF-8, UTF-16 or UTF-32");
  static_assert(!std::is_same_v<To, From>, "nothing to convert");

 public:
  using ToUnit = CodeUnit<To>;
  using FromUnit = CodeUnit<From>;
  static constexpr std::uint64_t BufferUnits = 4096 / sizeof(ToUnit);

  using GenericTranscoder<To, From>::GenericTranscoder;

  void Begin(const From&) override {
    this->pending_count_ = 0;
    this->target_->Begin(To{});
  }
  using UTextReceiver<From>::ReceiveText;
  void ReceiveText(const FromUnit* begin, const FromUnit* end) override;
  void End() override {
    if (this->pending_count_ != 0) throw InvalidTextEncoding();
    this->target_->End();
  }
};

// Text in a character set named at run time is another kind of transcoder,
// defined in NamedText.h.
template <>
class StreamTranscoder<UTF8, IANANamedTextEncoding>;

// The instances are compiled once, in Transcoders.cpp.
extern template class StreamTranscoder<UTF16, UTF8>;
extern template class StreamTranscoder<UTF32, UTF8>;
extern template class StreamTranscoder<UTF8, UTF16>;
extern template class StreamTranscoder<UTF32, UTF16>;
extern template class StreamTranscoder<UTF8, UTF32>;
extern template class StreamTranscoder<UTF16, UTF32>;
extern template class StreamTranscoder<UTF8, Latin1>;
extern template class StreamTranscoder<UTF8, USAscii>;

