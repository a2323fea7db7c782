#pragma once
// JSON parsing: a push parser that accepts text in pieces of any size and
// reports what it recognises to a JSONReceiver, and the receiver that builds
// a JSONValue tree from those events.
//
//   SharingPtr<JSONValue> doc = ParseJSON(reader);          // any DataReader
//
//   JSONValueMaker maker;                                    // own byte chain
//   JSONParser parser;
//   parser.SetReceiver(maker);
//   parser.Begin(); parser.ReceiveText(a, b); ...; parser.End();
//   doc = maker.GetValue();
//
// The grammar is RFC 8259 JSON with these differences: an exponent is
// accepted only after a fraction (1.0e5, not 1e5); string contents are not
// checked (control bytes and any bytes from 0x80 pass unchanged); a UTF-8
// byte-order mark may open the text. Containers nest at most
// kMaxJSONNesting deep, so a hostile document cannot exhaust the stack of
// the code that later walks or frees its tree, and a document holds at most
// a set number of values (kMaxJSONValues unless the caller sets its own),
// because a bound on bytes is not one on the tree: "[]," is three bytes of
// text and a whole array object in memory. A maker given a share of a
// memory budget (JSONMemoryBudget.h) takes the bytes of the tree from it
// before it makes them: documents from outside are bounded together, not
// only one by one.
#include <cstdint>
#include <deque>
#include <vector>

#include "foundation/streams/ByteStreams.h"
#include "foundation/errors/Exceptions.h"
#include "foundation/containers/SharingPtr.h"
#include "foundation/text/TextReceivers.h"
#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"
#include "formats/json/JSONMemoryBudget.h"
#include "formats/json/JSONValue.h"
#include "platform/locations/FileLocation.h"

// Malformed JSON text.
VLT_DECLARE_EXCEPTION(InvalidJSON, DebuggableException);
// Containers nested deeper than kMaxJSONNesting; an InvalidJSON so that
// callers refusing malformed documents refuse these too.
VLT_DECLARE_EXCEPTION(JSONNestingTooDeep, InvalidJSON);
// More values than the parser's limit; an InvalidJSON for callers that only
// refuse, while those that answer a peer can tell it from malformed text.
VLT_DECLARE_EXCEPTION(JSONTooManyValues, InvalidJSON);
// No document value, or an event sequence no parser produces.
VLT_DECLARE_EXCEPTION(NoJSONValue, DebuggableException);

// Deepest nesting of arrays and objects accepted. The documents the relay
// exchanges nest a handful of levels; the bound keeps the recursive walks
// over a tree (copying, freeing) far inside a thread's stack.
inline constexpr std::uint32_t kMaxJSONNesting = 512;

// Most values (scalars, arrays and objects, each member's value counted
// once) a document may hold unless its reader says otherwise. A value costs
// about a hundred bytes in a tree, so this keeps any one document from
// outside near a hundred megabytes; readers that know their documents are
// small set a far lower limit.
inline constexpr std::uint64_t kMaxJSONValues = 1'000'000;

// Receiver of parse events. Key and string text arrives through ReceiveText
// in any number of pieces (none for an empty text), escapes resolved; a
// piece may end inside a multi-byte character.
class JSONReceiver {
 public:
  virtual ~JSONReceiver() = default;
  virtual void Begin() = 0;
  virtual void End() = 0;
  virtual void BeginObject() = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  virtual void BeginKey() = 0;
  virtual void EndKey() = 0;
  virtual void BeginString() = 0;
  virtual void EndString() = 0;
  virtual void ReceiveText(UStringRef<UTF8> piece) = 0;
  virtual void ReceiveInteger(std::int64_t value) = 0;
  virtual void ReceiveUnsignedInteger(std::uint64_t value) = 0;
  virtual void ReceiveFloat(long double value) = 0;
  virtual void ReceiveBool(bool value) = 0;
  virtual void ReceiveNull() = 0;
};

// Push parser. Begin resets it, so one parser can read several documents in
// turn. The split of the text into pieces never changes the events, apart
// from how string text is cut into ReceiveText pieces.
class JSONParser : public UTextReceiver<UTF8> {
 public:
  JSONParser() = default;
  JSONParser(const JSONParser&) = delete;
  JSONParser& operator=(const JSONParser&) = delete;

  // Must be set before Begin; not owned.
  void SetReceiver(JSONReceiver& receiver) { receiver_ = &receiver; }
  // The most values a document may hold; past it JSONTooManyValues, before
  // the receiver hears of the value. Kept across Begin.
  void SetValueLimit(std::uint64_t limit) { valueLimit_ = limit; }

  // UTextReceiver<UTF8>
  using UTextReceiver<UTF8>::ReceiveText;
  void Begin(const UTF8&) override;
  void ReceiveText(const std::uint8_t* begin, const std::uint8_t* end) override;
  void End() override;
  std::uint64_t LengthAfter(const std::uint8_t*, const std::uint8_t*) const override { return 0; }

  // Starts a document; the same as Begin(UTF8{}).
  void Begin() { Begin(UTF8{}); }

 private:
  enum class State : std::uint8_t {
    kMark,
    kWhitespace,
    kValue,
    kLiteral,
    kObjectFirst,
    kKeyQuote,
    kColon,
    kObjectNext,
    kArrayFirst,
    kArrayNext,
    kString,
    kEscape,
    kHex,
    kBackslashU,
    kMinus,
    kFirstDigit,
    kDigitRequired,
    kDigits,
    kAfterInteger,
    kAfterFraction,
    kExponentSign,
  };
  enum class NumberPhase : std::uint8_t { kInteger, kFraction, kExponent };

  void Feed(const std::uint8_t*& p, const std::uint8_t* end);
  void Pop();
  void Push(State s) { pending_.push_back(s); }
  void OpenContainer();
  void CloseContainer();
  void StartKey();
  void AppendNumberByte(std::uint8_t c);
  void FinishNumber();
  void FinishEscapeUnit();

  State state_ = State::kMark;
  std::vector<State> pending_;
  JSONReceiver* receiver_ = nullptr;
  bool key_ = false;
  std::uint16_t units_[2] = {0, 0};
  std::uint8_t unit_index_ = 0;
  std::uint8_t hex_digits_ = 0;
  std::uint8_t backslash_u_position_ = 0;
  NumberPhase number_phase_ = NumberPhase::kInteger;
  std::uint8_t number_[128];
  std::uint8_t number_length_ = 0;
  const char* literal_ = nullptr;
  std::uint8_t literal_position_ = 0;
  std::uint8_t mark_[3];
  std::uint8_t mark_fill_ = 0;
  std::uint32_t depth_ = 0;
  std::uint64_t values_ = 0;
  std::uint64_t valueLimit_ = kMaxJSONValues;
};

// Builds the value tree of one document from parse events. With a share of
// a memory budget, every value, object member and text of the tree is
// taken from the share before it is made (JSONMemoryBudgetSpent when the
// budget has no room), and stays taken while the share lasts: the share
// must outlive the tree.
class JSONValueMaker : public JSONReceiver {
 public:
  JSONValueMaker() = default;
  explicit JSONValueMaker(JSONBudgetShare* share) : share_(share) {}

  // The document's value; NoJSONValue when there is none.
  SharingPtr<JSONValue> GetValue() const;

  void Begin() override {}
  void End() override {}
  void BeginObject() override;
  void EndObject() override { EndContainer(); }
  void BeginArray() override;
  void EndArray() override { EndContainer(); }
  void BeginKey() override { StartText(); }
  void EndKey() override;
  void BeginString() override { StartText(); }
  void EndString() override;
  void ReceiveText(UStringRef<UTF8> piece) override;
  void ReceiveInteger(std::int64_t value) override;
  void ReceiveUnsignedInteger(std::uint64_t value) override;
  void ReceiveFloat(long double value) override;
  void ReceiveBool(bool value) override;
  void ReceiveNull() override;

 private:
  void EndContainer();
  void Attach(SharingPtr<JSONValue> value);
  void StartText();
  void Take(std::uint64_t bytes) {
    if (share_) share_->Take(bytes);
  }

  JSONBudgetShare* share_ = nullptr;
  CopiedUString<UTF8> pending_text_;
  // The heap bytes of pending_text_ taken from the share; they go with the
  // text into the tree.
  std::uint64_t pending_taken_ = 0;
  std::deque<CopiedUString<UTF8>> keys_;
  std::deque<SharingPtr<JSONValue>> values_;
};

// The value of the document the reader holds. Errors of the reader pass
// through; JSONTooManyValues past `valueLimit` values.
[[nodiscard]] SharingPtr<JSONValue> ParseJSON(DataReader& reader, std::uint64_t valueLimit = kMaxJSONValues);
[[nodiscard]] SharingPtr<JSONValue> ParseJSON(const std::uint8_t* begin, const std::uint8_t* end,
                                              std::uint64_t valueLimit = kMaxJSONValues);
[[nodiscard]] SharingPtr<JSONValue> ParseJSON(UStringRef<UTF8> text, std::uint64_t valueLimit = kMaxJSONValues);
// A document from outside: its tree is taken from `share`, which must
// outlive it; JSONMemoryBudgetSpent when the budget has no room for it.
[[nodiscard]] SharingPtr<JSONValue> ParseJSON(const std::uint8_t* begin, const std::uint8_t* end,
                                              std::uint64_t valueLimit, JSONBudgetShare& share);
[[nodiscard]] SharingPtr<JSONValue> ParseJSON(UStringRef<UTF8> text, std::uint64_t valueLimit, JSONBudgetShare& share);
// File errors (FileNotFoundError and the others) pass through.
[[nodiscard]] SharingPtr<JSONValue> ParseJSONFile(const FileLocation& location);
