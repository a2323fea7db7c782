#pragma once
// ContentTypeReceiver understands a Content-Type value split by a
// StructuredFieldMaker (formats/mime/StructuredFields.h): the media type becomes a
// numeric content type code from a fixed table, and the parameters
// "boundary", "type", "charset", "protocol" and "micalg" are kept.
//
//   ContentTypeReceiver type;
//   StructuredFieldMaker maker(type);
//   maker.ReceiveAll("multipart/signed; micalg=\"sha-256\"; boundary=\"b1\"");
//   type.ContentTypeCode();   // ContentTypeReceiver::MultipartSigned (20491)
//   type.Boundary();          // "b1"
//
// The code is type number x 4096 + subtype number (text 0, image 1, audio 2,
// video 3, application 4, multipart 5, message 6, anything else 7). Names are
// compared after ASCII lower-casing; an unknown subtype gets the number after
// its type's last, and every subtype of an unknown type gives 28672. It lives
// with the crypto library because "micalg" names digest algorithms.
//
// Caveats kept from the format the relay has always read: '/' and '=' end
// tokens, so an unquoted boundary holding them is cut there, and a '.' in an
// unquoted subtype or value throws InvalidMIMEData (quote such values).
// Values longer than their buffers are cut without error.
#include <cstdint>

#include "crypto/digests/HashAlgorithms.h"
#include "formats/mime/StructuredFields.h"
#include "foundation/streams/ByteStreams.h"
#include "foundation/streams/SectionReaders.h"
#include "foundation/text/UStringRef.h"

class ContentTypeReceiver : public StructuredFieldReceiver {
 public:
  static constexpr std::int32_t TextPlain = 0;
  static constexpr std::int32_t PKCS7Signature = 16408;   // application/pkcs7-signature
  static constexpr std::int32_t MultipartSigned = 20491;  // multipart/signed

  ContentTypeReceiver();
  ContentTypeReceiver(const ContentTypeReceiver&) = delete;
  ContentTypeReceiver& operator=(const ContentTypeReceiver&) = delete;

  // Forgets everything: the code becomes `defaultCode`, buffers and the
  // micalg set are emptied. Begin is Restart(0), so a message without a
  // Content-Type reads as text/plain with no parameters.
  void Restart(std::int32_t defaultCode);

  void Begin() override { Restart(0); }
  void Delimiter(std::uint8_t byte) override;
  DataReceiver& Atom() override;
  void End() override;
  // The receiver of the named parameter's value (the name lower-cased).
  virtual DataReceiver& ParameterValue(UStringRef<UTF8> name);

  std::int32_t ContentTypeCode() const { return code_; }
  std::int32_t TypeNumber() const { return type_; }
  UStringRef<UTF8> Boundary() const { return Text(boundary_); }
  UStringRef<UTF8> TypeParameter() const { return Text(typeParameter_); }
  UStringRef<UTF8> Protocol() const { return Text(protocol_); }
  // Lower-cased; "iso-8859-1" when the value named none.
  UStringRef<UTF8> Charset() const;
  const HashAlgorithmSet& Micalg() const { return micalg_; }

  // The table lookups: type 7 for an unknown type, and the subtype number
  // (its type's list length when unknown, 0 under type 7).
  static std::int32_t TypeNumberOf(UStringRef<UTF8> lowerCaseName);
  static std::int32_t SubtypeNumberOf(std::int32_t typeNumber, UStringRef<UTF8> lowerCaseName);

 private:
  template <std::uint32_t N>
  struct Buffer {
    std::uint8_t bytes[N] = {};
    ByteCursor cursor{bytes, bytes + N};
  };
  template <std::uint32_t N>
  static UStringRef<UTF8> Text(const Buffer<N>& b) {
    return UStringRef<UTF8>(b.bytes, b.cursor.current);
  }
  template <std::uint32_t N>
  DataReceiver& Fill(Buffer<N>& buffer, DataFilter& filter);
  // Finishes the token read since the last delimiter, by that delimiter.
  void FinishToken();

  std::int32_t type_ = 0;
  std::int32_t code_ = 0;
  Buffer<80> token_;
  std::uint8_t last_ = ' ';
  Buffer<80> boundary_;
  Buffer<80> typeParameter_;
  Buffer<40> charset_;
  Buffer<80> protocol_;
  HashAlgorithmSet micalg_;
  BufferFiller filler_;
  DataFilter plainCopy_;
  HashAlgorithmReceiver algorithms_;
};
