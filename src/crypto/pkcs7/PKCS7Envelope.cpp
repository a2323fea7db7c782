/*
 * Turns plaintext into a PKCS#7 enveloped message and back while the bytes stream through. When
 * writing, the library's cipher chain feeds ciphertext to the string encoder, which cuts it into
 * chunks for the caller's receiver. When reading, ReadEnvelopeHeader leaves the input right before
 * the ciphertext string, the string decoder strips the chunk headers, and the cipher chain pulls
 * from it through a reader that remembers exceptions. Begin and Open set up the per-message state,
 * so they come before the other calls.
 */
#include "crypto/pkcs7/PKCS7Envelope.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>

#include "crypto/pkcs7/ASN1StackItems.h"
#include "crypto/x509/DerReaders.h"
#include "crypto/pkcs7/PKCS7Objects.h"

namespace {

constexpr std::uint32_t kChunk = 1024;

void Put(DataReceiver& out, std::initializer_list<std::uint8_t> bytes) {
  out.ReceiveRange(bytes.begin(), bytes.end());
}

void Put(DataReceiver& out, const std::string& bytes) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
  out.ReceiveRange(b, b + bytes.size());
}

// Two passes: the size, then the bytes.
template <class T, class Fn>
std::string Encode(T* value, Fn encode) {
  // A call with a null target only reports the size. The second call writes through p and moves it
  // on, so p has to be separate from the string.
  const int size = encode(value, nullptr);
  if (size <= 0) throw ASN1Encode_Failed();
  std::string out(static_cast<std::size_t>(size), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  if (encode(value, &p) != size) throw ASN1Encode_Failed();
  return out;
}

// Short form below 128, else 0x80 plus the count of length bytes, then the length from its highest
// byte down: 100 gives 64, 200 gives 81 C8, and a full chunk of 1024 gives 82 04 00.
std::string DerLength(std::uint64_t n) {
  std::string out;
  if (n < 128) {
    out.push_back(static_cast<char>(n));
    return out;
  }
  int bytes = n < 256 ? 1 : n < 65536 ? 2 : n < 16777216 ? 3 : 4;
  out.push_back(static_cast<char>(0x80 | bytes));
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return out;
}

std::uint8_t ReadByte(DataReader& input) {
  std::uint8_t byte = 0;
  input.ReadExactly(&byte, &byte + 1);
  return byte;
}

void Expect(DataReader& input, std::initializer_list<std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) {
    if (ReadByte(input) != b) throw FormatError();
  }
}

// One whole DER element.
struct Element {
  Element() { buffer.SetFromBuffer(first, first + sizeof first); }
  const unsigned char* begin() const { return buffer.Data(); }
  long size() const { return static_cast<long>(buffer.Size()); }
  std::uint8_t first[256] = {};
  ByteBuffer buffer;
};

template <class T, class Decode, class Free>
T* ReadElement(DataReader& input, Decode decode, Free free) {
  Element element;
  ReadDerElement(input, element.buffer);
  const unsigned char* p = element.begin();
  T* value = decode(nullptr, &p, element.size());
  // The decoder moves p past what it consumed, so a p short of the end means the element holds
  // bytes the type does not account for.
  if (value == nullptr || p != element.begin() + element.size()) {
    // Decoded values are owned by the caller only on success.
    if (value != nullptr) free(value);
    throw ASN1Decode_Failed();
  }
  return value;
}

// The header up to and including the content encryption algorithm.
PKCS7Ptr ReadEnvelopeHeader(DataReader& input) {
  Expect(input, {0x30, 0x80});
  {
    ASN1_OBJECT* type = ReadElement<ASN1_OBJECT>(input, d2i_ASN1_OBJECT, ASN1_OBJECT_free);
    const int nid = OBJ_obj2nid(type);
    ASN1_OBJECT_free(type);
    if (nid != NID_pkcs7_enveloped) throw FormatError();
  }
  Expect(input, {0xA0, 0x80, 0x30, 0x80});
  PKCS7Ptr message = CreatePKCS7();
  PKCS7SetType(message.get(), kPKCS7EnvelopedNID);
  PKCS7_ENVELOPE* envelope = message->d.enveloped;
  ASN1_INTEGER* version = ReadElement<ASN1_INTEGER>(input, d2i_ASN1_INTEGER, ASN1_INTEGER_free);
  // The old field goes only after the new one is decoded. If decoding throws, the message still
  // owns a valid field and frees it once; the replacements below keep the same order.
  ASN1_INTEGER_free(envelope->version);
  envelope->version = version;
  STACK_OF(PKCS7_RECIP_INFO)* infos =
      ReadElement<STACK_OF(PKCS7_RECIP_INFO)>(input, d2i_PKCS7_RECIP_INFOStack, PKCS7_RECIP_INFOStack_free);
  sk_PKCS7_RECIP_INFO_pop_free(envelope->recipientinfo, PKCS7_RECIP_INFO_free);
  envelope->recipientinfo = infos;
  Expect(input, {0x30, 0x80});
  ASN1_OBJECT* contentType = ReadElement<ASN1_OBJECT>(input, d2i_ASN1_OBJECT, ASN1_OBJECT_free);
  ASN1_OBJECT_free(envelope->enc_data->content_type);
  envelope->enc_data->content_type = contentType;
  X509_ALGOR* algorithm = ReadElement<X509_ALGOR>(input, d2i_X509_ALGOR, X509_ALGOR_free);
  X509_ALGOR_free(envelope->enc_data->algorithm);
  envelope->enc_data->algorithm = algorithm;
  return message;
}

// Both parts count, as a serial number is unique only within one issuer. The certificate must not
// be null; Open skips such pairs first.
bool RecipientMatches(PKCS7_RECIP_INFO* info, X509* certificate) {
  return X509_NAME_cmp(info->issuer_and_serial->issuer, X509_get_issuer_name(certificate)) == 0 &&
         ASN1_INTEGER_cmp(info->issuer_and_serial->serial, X509_get0_serialNumber(certificate)) == 0;
}

class RangeReader : public DataReader {
 public:
  explicit RangeReader(ByteRange bytes) : bytes_(bytes) {}
  bool AtEnd() override { return bytes_.begin >= bytes_.end; }
  void Read(ByteCursor& cursor) override {
    const std::uint64_t n = std::min<std::uint64_t>(cursor.Remaining(), static_cast<std::uint64_t>(bytes_.end - bytes_.begin));
    std::copy(bytes_.begin, bytes_.begin + n, cursor.current);
    cursor.current += n;
    bytes_.begin += n;
  }

 private:
  ByteRange bytes_;
};

}  // namespace

// --- ASN1IndefiniteStringEncoder

void ASN1IndefiniteStringEncoder::Begin() {
  used_ = 0;
  output_->Begin();
  Put(*output_, {0xA0, 0x80});
}

void ASN1IndefiniteStringEncoder::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  while (begin < end) {
    // The source length is capped to a chunk before it is narrowed to 32 bits, so huge ranges do
    // not wrap. With 1000 bytes held and 100 arriving, 24 complete the chunk, it is written, and
    // the other 76 start the next.
    const std::uint32_t n = std::min<std::uint32_t>(kChunk - used_, static_cast<std::uint32_t>(std::min<std::ptrdiff_t>(end - begin, kChunk)));
    std::copy(begin, begin + n, buffer_ + used_);
    used_ += n;
    begin += n;
    if (used_ == kChunk) WriteChunk();
  }
}

void ASN1IndefiniteStringEncoder::WriteChunk() {
  // Happens at End when the content is empty or a multiple of 1024 bytes. A chunk 04 00 must not
  // be written, as the decoder takes a zero length for the end.
  if (used_ == 0) return;
  Put(*output_, "\x04" + DerLength(used_));
  output_->ReceiveRange(buffer_, buffer_ + used_);
  used_ = 0;
}

void ASN1IndefiniteStringEncoder::End() {
  WriteChunk();
  Put(*output_, {0x00, 0x00});
  output_->End();
}

// --- ASN1IndefiniteStringDecoder

void ASN1IndefiniteStringDecoder::Start(DataReader& input) {
  input_ = &input;
  left_ = 0;
  Expect(input, {0xA0, 0x80});
  ReadChunkHeader();
}

void ASN1IndefiniteStringDecoder::ReadChunkHeader() {
  const std::uint8_t tag = ReadByte(*input_);
  if (tag == 0x04) {
    left_ = static_cast<std::uint32_t>(ReadDerLengthOnly(*input_));
  } else if (tag == 0x00) {
    if (ReadByte(*input_) != 0x00) throw FormatError();
    left_ = 0;
  } else {
    throw FormatError();
  }
}

void ASN1IndefiniteStringDecoder::Read(ByteCursor& cursor) {
  if (left_ == 0) return;
  const std::uint64_t n = std::min<std::uint64_t>(cursor.Remaining(), left_);
  input_->ReadExactly(cursor.current, cursor.current + n);
  cursor.current += n;
  left_ -= static_cast<std::uint32_t>(n);
  // Moves on to the next chunk at once, so between calls left_ is zero only at the end. This also
  // consumes the string's own 00 00, leaving Finish just the four outer pairs.
  if (left_ == 0) ReadChunkHeader();
}

// --- PKCS7Encryptor

PKCS7Encryptor::PKCS7Encryptor(DataReceiver& output, stack_st_X509* recipients, const EVP_CIPHER* cipher)
    : recipients_(recipients), cipher_(cipher), output_(output) {}

PKCS7Encryptor::~PKCS7Encryptor() = default;

void PKCS7Encryptor::Begin() {
  message_ = CreatePKCS7();
  PKCS7SetType(message_.get(), kPKCS7EnvelopedNID);
  PKCS7SetCipher(message_.get(), cipher_);
  for (int i = 0; i < sk_X509_num(recipients_); ++i) PKCS7AddRecipient(message_.get(), sk_X509_value(recipients_, i));
  appender_.SetTarget(output_);
  encoder_.SetOutput(appender_);
  chain_.reset();
  // Chooses the content key and IV and encrypts the key for every recipient.
  chain_ = PKCS7DataInit(message_.get(), encoder_);
  PKCS7_ENVELOPE* envelope = message_->d.enveloped;
  // Encoded only now because PKCS7DataInit has just filled in the encrypted keys and put the IV in
  // the algorithm's parameters. The receiver gets its Begin after all of this has succeeded.
  std::string header = "\x30\x80" + Encode(OBJ_nid2obj(NID_pkcs7_enveloped), i2d_ASN1_OBJECT) + "\xA0\x80\x30\x80";
  header += Encode(envelope->version, i2d_ASN1_INTEGER);
  header += Encode(envelope->recipientinfo, i2d_PKCS7_RECIP_INFOStack);
  header += "\x30\x80";
  header += Encode(envelope->enc_data->content_type, i2d_ASN1_OBJECT);
  header += Encode(envelope->enc_data->algorithm, i2d_X509_ALGOR);
  output_.Begin();
  Put(output_, header);
  encoder_.Begin();
}

void PKCS7Encryptor::ReceiveRange(const std::uint8_t* begin, const std::uint8_t* end) {
  if (begin < end) WriteBIO(chain_.get(), begin, end);
}

void PKCS7Encryptor::End() {
  // Writes the last block with its padding.
  FlushBIO(chain_.get());
  // Must follow the flush, whose last cipher block still goes through the encoder's buffer.
  encoder_.End();
  // Four end-of-contents pairs for the levels still open: EncryptedContentInfo, EnvelopedData, [0]
  // and ContentInfo. The encoder has already closed the string.
  Put(output_, {0, 0, 0, 0, 0, 0, 0, 0});
  output_.End();
}

// --- PKCS7Decryptor

bool PKCS7Decryptor::KeepingReader::AtEnd() {
  try {
    return inner_.AtEnd();
  } catch (...) {
    failure = std::current_exception();
    throw;
  }
}

void PKCS7Decryptor::KeepingReader::Read(ByteCursor& cursor) {
  try {
    inner_.Read(cursor);
  } catch (...) {
    failure = std::current_exception();
    throw;
  }
}

PKCS7Decryptor::PKCS7Decryptor() = default;
// chain_ is declared after keeping_ and decoder_, so it is destroyed before the readers it pulls
// from.
PKCS7Decryptor::~PKCS7Decryptor() = default;

void PKCS7Decryptor::Open(const std::vector<Pair>& pairs, DataReader& input) {
  input_ = &input;
  hasLookAhead_ = false;
  finished_ = false;
  keeping_.failure = nullptr;
  PKCS7Ptr message = ReadEnvelopeHeader(input);
  STACK_OF(PKCS7_RECIP_INFO)* infos = message->d.enveloped->recipientinfo;
  // The message's order decides before the caller's: if the first info names the second pair and
  // the second info names the first pair, the second pair is used.
  for (int i = 0; i < sk_PKCS7_RECIP_INFO_num(infos); ++i) {
    for (const Pair& pair : pairs) {
      if (pair.first == nullptr || !RecipientMatches(sk_PKCS7_RECIP_INFO_value(infos, i), pair.first)) continue;
      // The input now stands at the A0 80 of the ciphertext string. The message is released on
      // return; later reads go through the chain, the decoder and the input.
      decoder_.Start(input);
      chain_ = PKCS7DataDecode(message.get(), pair.second, keeping_, pair.first);
      return;
    }
  }
  throw NoMatchingRecipient();
}

int PKCS7Decryptor::ReadChain(std::uint8_t* into, int length) {
  const int n = BIO_read(chain_.get(), into, length);
  // Bytes decrypted before a failure are handed out first; the kept exception is rethrown by a
  // later call that yields nothing.
  if (n > 0) return n;
  if (keeping_.failure) std::rethrow_exception(keeping_.failure);
  return 0;
}

void PKCS7Decryptor::Finish() {
  if (finished_) return;
  // Set before the checks, so they run once per message even if one throws. The caller has to act
  // on that exception, as AtEnd answers true from then on.
  finished_ = true;
  // A last block without valid padding: a wrong key or damaged bytes.
  if (BIO_get_cipher_status(chain_.get()) != 1) throw PKCS7DataDecodeFailed();
  std::uint8_t closing[8];
  input_->ReadExactly(closing, closing + 8);
  for (const std::uint8_t b : closing) {
    if (b != 0) throw FormatError();
  }
}

bool PKCS7Decryptor::AtEnd() {
  if (hasLookAhead_) return false;
  if (finished_) return true;
  // Whether more plaintext follows shows only by decrypting, so one byte is fetched and kept for
  // the next Read.
  if (ReadChain(&lookAhead_, 1) == 1) {
    hasLookAhead_ = true;
    return false;
  }
  Finish();
  return true;
}

void PKCS7Decryptor::Read(ByteCursor& cursor) {
  if (hasLookAhead_ && cursor.Remaining() > 0) {
    *cursor.current++ = lookAhead_;
    hasLookAhead_ = false;
  }
  if (cursor.Remaining() == 0 || finished_) return;
  // BIO_read takes an int length, so a larger cursor is filled over several calls.
  const int n = ReadChain(cursor.current, static_cast<int>(std::min<std::uint64_t>(cursor.Remaining(), 1 << 30)));
  if (n > 0) {
    cursor.current += n;
    return;
  }
  Finish();
}

// One certificate without a matching recipient info is enough for false; an empty stack gives
// true.
bool IsEncryptedForAll(stack_st_X509* certificates, ByteRange message) {
  RangeReader input(message);
  PKCS7Ptr header = ReadEnvelopeHeader(input);
  STACK_OF(PKCS7_RECIP_INFO)* infos = header->d.enveloped->recipientinfo;
  for (int c = 0; c < sk_X509_num(certificates); ++c) {
    bool found = false;
    for (int i = 0; i < sk_PKCS7_RECIP_INFO_num(infos) && !found; ++i) {
      found = RecipientMatches(sk_PKCS7_RECIP_INFO_value(infos, i), sk_X509_value(certificates, c));
    }
    if (!found) return false;
  }
  return true;
}
