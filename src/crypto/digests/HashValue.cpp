#include "crypto/digests/HashValue.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <cstring>

#include "crypto/digests/OneShotDigests.h"
#include "foundation/streams/Codecs.h"
#include "foundation/text/Format.h"
#include "foundation/streams/Serialization.h"

namespace {
constexpr std::uint32_t AlgorithmMarker = 0xFFFFFFFFu;
constexpr char HexDigits[] = "0123456789abcdef";
}  // namespace

OpenSSLNoAlgorithm::OpenSSLNoAlgorithm() : ExceptionPL(MakeRef("No algorithm specified in OpenSSLHashValue.")) {}

OpenSSLBadHashValueAlgorithm::OpenSSLBadHashValueAlgorithm(std::int32_t nid)
    : ExceptionPL(RenderFormatText(MakeRef("Bad OpenSSLHashValue algorithm NID ({n})"), DecimalText(nid)).Ref()) {}

std::int32_t OpenSSLHashValue::CheckAlgorithm(std::int32_t nid) {
  if (!IsKnownDigestNID(nid)) throw OpenSSLBadHashValueAlgorithm(nid);
  return nid;
}

std::int32_t OpenSSLHashValue::AlgorithmFromName(UStringRef<UTF8> name) {
  return CheckAlgorithm(HashAlgorithmNIDFromName(name));
}

void OpenSSLHashValue::Assign(ByteRange bytes, std::int32_t nid) {
  algorithm_ = CheckAlgorithm(nid);
  SetBytes(bytes);
}

void OpenSSLHashValue::Assign(ByteRange bytes, UStringRef<UTF8> name) {
  algorithm_ = AlgorithmFromName(name);
  SetBytes(bytes);
}

void OpenSSLHashValue::SetBytes(ByteRange bytes) {
  const std::uint64_t n = bytes.Length();
  if (n == 0 || n > MaxLength) {
    length_ = 0;
    return;
  }
  std::memcpy(bytes_, bytes.begin, n);
  length_ = n;
}

std::int32_t OpenSSLHashValue::GetAlgorithm() const {
  if (algorithm_ == 0) throw OpenSSLNoAlgorithm();
  return algorithm_;
}

CopiedUString<UTF8> OpenSSLHashValue::AlgorithmName() const { return CopiedUString<UTF8>(DigestNameForNID(algorithm_)); }

std::string OpenSSLHashValue::ToNarrowHexString() const {
  std::string text;
  text.reserve(length_ * 2);
  for (std::uint64_t i = 0; i < length_; ++i) {
    text.push_back(HexDigits[bytes_[i] >> 4]);
    text.push_back(HexDigits[bytes_[i] & 15]);
  }
  return text;
}

CopiedUString<UTF8> OpenSSLHashValue::ToHexString() const { return CopiedUString<UTF8>(MakeRef(ToNarrowHexString())); }

bool operator==(const OpenSSLHashValue& a, const OpenSSLHashValue& b) {
  return a.length_ != 0 && a.algorithm_ != 0 && a.length_ == b.length_ && a.algorithm_ == b.algorithm_ &&
         std::memcmp(a.bytes_, b.bytes_, a.length_) == 0;
}

void OpenSSLHashValue::Serialize(DataWriter& writer) const {
  const std::int32_t nid = GetAlgorithm();
  const bool marked = nid != DigestNID::SHA1;
  if (marked) SerializeUInt32(writer, AlgorithmMarker);
  SerializeBytes(writer, Range());
  if (marked) SerializeInt32(writer, nid);
}

void OpenSSLHashValue::Deserialize(DataReader& reader) {
  std::uint32_t length;
  DeserializeUInt32(reader, length);
  const bool marked = length == AlgorithmMarker;
  if (marked) DeserializeUInt32(reader, length);
  if (length > MaxLength) throw FormatError();
  std::uint8_t bytes[MaxLength];
  reader.ReadExactly(bytes, bytes + length);
  std::int32_t nid = DigestNID::SHA1;
  if (marked) {
    DeserializeInt32(reader, nid);
    if (nid == 0) throw OpenSSLBadHashValueAlgorithm(0);
  }
  Assign(ByteRange(bytes, bytes + length), nid);
}

OpenSSLHashValue HashValueFromHex(UStringRef<UTF8> hex, std::int32_t nid) {
  std::uint8_t bytes[OpenSSLHashValue::MaxLength];
  ByteCursor output(bytes, bytes + OpenSSLHashValue::MaxLength);
  HexDecoder decoder;
  ApplyDataFilter(decoder, hex.Begin(), hex.End(), output);
  // The decoder stops once the buffer is full; until then it has consumed
  // every digit, and one left without its pair means the text is cut short.
  if (!output.IsFull() && !decoder.CanEnd()) decoder.Finish(output);
  OpenSSLHashValue value;
  value.Assign(ByteRange(bytes, output.current), nid);
  return value;
}

OpenSSLHashValue HashValueFromHex(UStringRef<UTF8> hex, UStringRef<UTF8> algorithmName) {
  return HashValueFromHex(hex, OpenSSLHashValue::AlgorithmFromName(algorithmName));
}

bool IsSHA1HashValue(const OpenSSLHashValue* value) {
  return value != nullptr && !value->IsEmpty() && value->HasAlgorithm() && value->GetAlgorithm() == DigestNID::SHA1;
}

bool IsSHA256HashValue(const OpenSSLHashValue* value) {
  return value != nullptr && !value->IsEmpty() && value->HasAlgorithm() && value->GetAlgorithm() == DigestNID::SHA256;
}

// --- OpenSSLHashReceiver

void OpenSSLHashReceiver::Begin() {
  BIOPtr digestStream = NewDigestBIO(digest_);
  BIOPtr sink = NewBIO(BIO_s_null());
  stream_.reset(digestStream.release());
  PushBIO(stream_.get(), std::move(sink));
  value_ = OpenSSLHashValue();
}

void OpenSSLHashReceiver::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  value_ = OpenSSLHashValue();
  if (!(begin < end)) return;
  WriteBIO(stream_.get(), begin, end);
}

void OpenSSLHashReceiver::End() {
  value_ = OpenSSLHashValue();
  FlushBIO(stream_.get());
}

const OpenSSLHashValue& OpenSSLHashReceiver::GetHashValue() {
  if (value_.Length() != 0 && value_.HasAlgorithm()) return value_;
  if (!stream_ || digest_ == nullptr) throw DigestFinishFailed();
  OpenSSLHashValue value(static_cast<std::int32_t>(EVP_MD_get_type(digest_)));
  // BIO_gets on a digest stream finishes the digest and hands it out.
  char digest[OpenSSLHashValue::MaxLength];
  const int n = BIO_gets(stream_.get(), digest, sizeof digest);
  if (n <= 0 || static_cast<std::uint64_t>(n) > OpenSSLHashValue::MaxLength) throw DigestFinishFailed();
  value.SetBytes(ByteRange(digest, digest + n));
  value_ = value;
  return value_;
}

// --- HashSet

void HashSet::SetAlgorithms(const HashAlgorithmSet& algorithms) {
  std::map<std::int32_t, std::unique_ptr<OpenSSLHashReceiver>> receivers;
  for (const std::int32_t nid : algorithms) {
    const EVP_MD* digest = DigestForNID(nid);
    if (digest == nullptr) throw OpenSSLBadHashValueAlgorithm(nid);
    receivers.emplace(nid, std::make_unique<OpenSSLHashReceiver>(digest));
  }
  algorithms_ = algorithms;
  receivers_.swap(receivers);
}

void HashSet::Begin() {
  for (auto& [nid, receiver] : receivers_) receiver->Begin();
}

void HashSet::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  for (auto& [nid, receiver] : receivers_) receiver->ReceiveRange(begin, end);
}

void HashSet::End() {
  for (auto& [nid, receiver] : receivers_) receiver->End();
}

OpenSSLHashReceiver* HashSet::Find(std::int32_t nid) {
  const auto at = receivers_.find(nid);
  return at == receivers_.end() ? nullptr : at->second.get();
}

std::string SHA1HexOfText(std::string_view text) { return HexDigestOfBytes(EVP_sha1(), text); }
