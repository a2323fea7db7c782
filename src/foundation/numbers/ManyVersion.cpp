#include "foundation/numbers/ManyVersion.h"

#include <algorithm>
#include <limits>

#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/parsing/Lexer.h"
#include "foundation/streams/Serialization.h"

namespace {

// Component i of a range, 0 beyond its end.
std::uint32_t At(ManyVersionRange r, std::size_t i) { return i < r.size() ? r[i] : 0; }

bool AllZeroFrom(ManyVersionRange r, std::size_t i) {
  for (; i < r.size(); ++i) {
    if (r[i] != 0) return false;
  }
  return true;
}

// The first position below the longer length where the components differ,
// or that length when they never do.
std::size_t FirstDifference(ManyVersionRange a, ManyVersionRange b) {
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < common && a[i] == b[i]) ++i;
  if (i < common) return i;
  const ManyVersionRange& longer = a.size() > b.size() ? a : b;
  while (i < longer.size() && longer[i] == 0) ++i;
  return i;
}

}  // namespace

ManyVersion::ManyVersion(ManyVersionRange components) {
  VLT_REQUIRE(components.size() <= MaxComponents);
  components_.fill(0);
  std::copy(components.begin(), components.end(), components_.begin());
}

bool ManyVersion::Equal(ManyVersionRange a, ManyVersionRange b) {
  return FirstDifference(a, b) == std::max(a.size(), b.size());
}

bool ManyVersion::LessOrEqual(ManyVersionRange a, ManyVersionRange b) {
  const std::size_t i = FirstDifference(a, b);
  if (i == std::max(a.size(), b.size())) return true;
  return At(a, i) < At(b, i);
}

bool ManyVersion::AllComponentsAtLeast(ManyVersionRange a, ManyVersionRange b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] < b[i]) return false;
  }
  return AllZeroFrom(b, common);
}

bool ManyVersion::DominatesAfterFirstDifference(ManyVersionRange a, ManyVersionRange b) {
  const std::size_t first = FirstDifference(a, b);
  const std::size_t length = std::max(a.size(), b.size());
  // Equal versions (trailing zeros included) dominate nothing.
  if (first == length || At(a, first) < At(b, first)) return false;
  for (std::size_t i = first + 1; i < length; ++i) {
    if (At(a, i) < At(b, i)) return false;
  }
  return true;
}

bool ManyVersion::Incomparable(ManyVersionRange a, ManyVersionRange b) {
  const std::size_t first = FirstDifference(a, b);
  if (first == std::max(a.size(), b.size())) return false;
  const bool aGreater = At(a, first) > At(b, first);
  const ManyVersionRange greater = aGreater ? a : b;
  const ManyVersionRange smaller = aGreater ? b : a;
  auto rest = [first](ManyVersionRange r) { return first + 1 < r.size() ? r.subspan(first + 1) : ManyVersionRange(); };
  return !AllComponentsAtLeast(rest(greater), rest(smaller));
}

bool ManyVersion::EqualWithFallback(std::uint32_t x, ManyVersionRange a, std::uint32_t y, ManyVersionRange b) {
  if (a.empty() && b.empty()) return x == y;
  return Equal(a, b);
}

ManyVersionRange ManyVersion::SignificantComponents(ManyVersionRange range) {
  std::size_t n = range.size();
  while (n > 0 && range[n - 1] == 0) --n;
  return range.first(n);
}

ManyVersion ManyVersion::ComponentwiseMax(ManyVersionRange a, ManyVersionRange b) {
  ManyVersion result;
  const std::size_t n = std::min(std::max(a.size(), b.size()), MaxComponents);
  for (std::size_t i = 0; i < n; ++i) result.components_[i] = std::max(At(a, i), At(b, i));
  return result;
}

ManyVersion ManyVersion::ComponentwiseMin(ManyVersionRange a, ManyVersionRange b) {
  ManyVersion result;
  const std::size_t n = std::min(std::min(a.size(), b.size()), MaxComponents);
  for (std::size_t i = 0; i < n; ++i) result.components_[i] = std::min(a[i], b[i]);
  return result;
}

ManyVersionTextBuffer ManyVersionText(ManyVersionRange range) {
  const ManyVersionRange significant = ManyVersion::SignificantComponents(range);
  // 128 components of up to 10 digits and 127 commas fill the buffer exactly.
  std::uint8_t text[1407];
  std::size_t length = 0;
  for (std::size_t i = 0; i < significant.size(); ++i) {
    const auto digits = UnsignedNumeral32(significant[i], 1);
    const UStringRef<UTF8> d = digits.Text();
    const std::size_t needed = d.Length() + (i > 0 ? 1 : 0);
    if (length + needed > sizeof text) throw DataOverflow();
    if (i > 0) text[length++] = ',';
    std::copy(d.Begin(), d.End(), text + length);
    length += d.Length();
  }
  ManyVersionTextBuffer result;
  result.Assign(text, text + length);
  return result;
}

void ManyVersion::Serialize(ManyVersionRange range, DataWriter& writer) {
  const ManyVersionRange significant = SignificantComponents(range.first(std::min(range.size(), MaxComponents)));
  SerializeUInt8(writer, static_cast<std::uint8_t>(significant.size()));
  for (const std::uint32_t c : significant) SerializeUInt32(writer, c);
}

void ManyVersion::Deserialize(DataReader& reader, ManyVersion& destination) {
  std::uint8_t count;
  DeserializeUInt8(reader, count);
  if (count > MaxComponents) throw RequiredValueWouldOverflow();
  for (std::size_t i = 0; i < count; ++i) DeserializeUInt32(reader, destination.components_[i]);
  std::fill(destination.components_.begin() + count, destination.components_.end(), 0u);
}

namespace {

// Appends one component per numeral; commas, white space and the text run
// that ends the version add nothing.
class ManyVersionMaker : public NumeralLexemeAcceptor,
                         public CharacterLexemeAcceptor,
                         public TextLexemeAcceptor,
                         public EndLexemeAcceptor {
 public:
  explicit ManyVersionMaker(ManyVersion& target) : target_(&target) {}

  void Begin() override { count_ = 0; }
  void AcceptNumeral(LexemeSpan, UInt128 value) override {
    // A numeral beyond 32 bits saturates, so it still orders above every
    // smaller component instead of wrapping around to a small one.
    const UInt128 max(std::numeric_limits<std::uint32_t>::max());
    Append(value > max ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(value.Low()));
  }
  void AcceptNumeralTooLarge(LexemeSpan) override { Append(std::numeric_limits<std::uint32_t>::max()); }
  void AcceptCharacter(LexemeSpan, std::uint8_t) override {}
  void AcceptText(LexemeSpan, const std::uint8_t*, const std::uint8_t*) override {}
  void End(LexemePosition) override {
    for (std::size_t i = count_; i < ManyVersion::MaxComponents; ++i) (*target_)[i] = 0;
  }

 private:
  void Append(std::uint32_t component) {
    if (count_ < ManyVersion::MaxComponents) (*target_)[count_++] = component;
  }

  ManyVersion* target_;
  std::size_t count_ = 0;
};

}  // namespace

ManyVersion ParseManyVersion(UStringRef<UTF8> text) {
  ManyVersion version;
  ManyVersionMaker maker(version);
  ManyVersionLexer lexer(maker);
  lexer.Begin();
  lexer.ReceiveRange(text.Begin(), text.End());
  lexer.End();
  return version;
}
