#include "mailbox/MailboxDirList.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "crypto/pkcs7/SignerAttributes.h"
#include "crypto/pkcs7/SignerInfos.h"
#include "crypto/x509/ASN1Values.h"
#include "crypto/x509/Keys.h"
#include "encoding/TimeText.h"
#include "foundation/streams/Codecs.h"

namespace {

constexpr std::string_view kListingBoundary = "beArMO";
constexpr std::string_view kCRLF = "\r\n";

class ListingLines {
 public:
  explicit ListingLines(DataReceiver& receiver) : receiver_(receiver) {}
  void Raw(std::string_view text) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(text.data());
    receiver_.ReceiveRange(begin, begin + text.size());
  }
  void Line(std::string_view text) {
    Raw(text);
    Raw(kCRLF);
  }
  // "name: value"; a line break inside the value continues on a new line
  // that starts with a tab, as MIME folds header values.
  void Header(std::string_view name, std::string_view value) {
    std::string line(name);
    line += ": ";
    std::size_t at = 0;
    while (true) {
      const std::size_t end = value.find_first_of("\r\n", at);
      line.append(value.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
      if (end == std::string_view::npos) break;
      CheckNotBoundary(line);
      Line(line);
      line = "\t";
      at = end + 1;
      if (value[end] == '\r' && at < value.size() && value[at] == '\n') ++at;
    }
    CheckNotBoundary(line);
    Line(line);
  }

 private:
  // A header whose text would put the delimiter or the closing line on a
  // line of its own would end the part early.
  static void CheckNotBoundary(std::string_view text) {
    const std::string delimiter = "--" + std::string(kListingBoundary);
    std::size_t at = 0;
    while (at <= text.size()) {
      const std::size_t end = std::min(text.find_first_of("\r\n", at), text.size());
      const std::string_view line = text.substr(at, end - at);
      if (line == delimiter || line == delimiter + "--") throw PartContainsPartBoundary();
      at = end + 1;
    }
  }

  DataReceiver& receiver_;
};

std::string ListingDateText(std::int64_t timePoint) {
  return std::string(FormatTimePoint(timePoint, 0, 0).View());
}

}  // namespace

void MailboxDirList::Write(DataReceiver& receiver, std::int64_t epoch, std::int64_t date,
                           const ManyVersion& sourceVersion, const std::vector<MailboxFileRef>& references,
                           const std::map<std::uint64_t, MailboxFileInfo>& files) {
  receiver.Begin();
  ListingLines out(receiver);
  const std::string delimiter = "--" + std::string(kListingBoundary);
  out.Header("MIME-Version", "1.0");
  out.Header("Content-Type", "multipart/x-directory2; boundary=\"" + std::string(kListingBoundary) + "\"");
  out.Header("Date", ListingDateText(date));
  out.Header("Source-versions", ManyVersionText(sourceVersion.Components()).View());
  out.Header("ActionSiteEpoch", ListingDateText(epoch));
  out.Line("");
  for (const MailboxFileRef& reference : references) {
    const auto file = files.find(reference.fileID);
    if (file == files.end()) ThrowRequirementFailure("c/MailboxDirList", 143, "file != files.end()");
    out.Line("");
    out.Line(delimiter);
    out.Line("");
    for (const MailboxAttribute& attribute : file->second.attributes) out.Header(attribute.first, attribute.second);
    if (!reference.encryptedData.empty()) {
      const std::uint8_t* data = reference.encryptedData.data();
      out.Header("Encrypted-Data", Base64Encode(ByteRange(data, data + reference.encryptedData.size())));
    }
    out.Line("");
  }
  out.Line("");
  out.Line(delimiter + "--");
  receiver.End();
}

X509AttributeStackPtr MailboxSignature::MakeAuthenticatedAttributes(std::uint64_t computerID,
                                                                    const OpenSSLHashValue& digest,
                                                                    std::int64_t signingTime) {
  // The signer signed a UTCTime; a generalized time would change the DER
  // and with it the signed bytes.
  ASN1TimePtr time(ASN1_UTCTIME_set(nullptr, static_cast<time_t>(signingTime / 1000000)));
  if (!time) throw NewASN1UTCTimeFailed();
  X509AttributeStackPtr attributes = MakeSignedAttributes(NID_pkcs7_data, time, digest);
  X509AttributePtr site = MakeIntendedSiteAttribute("mailboxsite" + std::to_string(computerID));
  PushX509Attribute(attributes.get(), site);
  // A PKCS#7 signer signs the attributes' DER form, whose SET OF is sorted,
  // and sends them in that sorted order; a verifier re-encodes them in the
  // order received. Encoding once leaves the stack in that order, so the
  // rebuilt object carries the attributes as the signer sent them.
  std::vector<std::uint8_t> der(SignedAttributesSize(attributes.get()));
  ByteCursor at(der.data(), der.data() + der.size());
  WriteSignedAttributes(at, attributes.get());
  return attributes;
}

PKCS7SignerInfoPtr MailboxSignature::MakeSignerInfo(std::uint64_t computerID, const OpenSSLHashValue& digest,
                                                    std::int64_t signingTime, X509* certificate,
                                                    const EVP_MD* digestAlgorithm, const MailboxBytes& signature) {
  X509AttributeStackPtr attributes = MakeAuthenticatedAttributes(computerID, digest, signingTime);
  EVPKeyPtr key = GetCertificatePublicKey(certificate);
  PKCS7SignerInfoPtr info = CreateSignerInfo();
  SetSignerInfo(info.get(), certificate, key.get(), digestAlgorithm);
  if (PKCS7_set_signed_attributes(info.get(), attributes.get()) != 1) throw SetSignerInfoFailed();
  ASN1OctetStringSet(info->enc_digest, ByteRange(signature.data(), signature.data() + signature.size()));
  return info;
}

PKCS7Ptr MailboxSignature::MakeSignedData(std::uint64_t computerID, const OpenSSLHashValue& digest,
                                          std::int64_t signingTime, X509* certificate, const MailboxBytes& signature) {
  PKCS7Ptr message = CreatePKCS7();
  PKCS7SetType(message.get(), NID_pkcs7_signed);
  PKCS7ContentNew(message.get(), NID_pkcs7_data);
  PKCS7SetDetached(message.get(), true);
  PKCS7AddCertificate(message.get(), certificate);
  PKCS7SignerInfoPtr signer = MakeSignerInfo(computerID, digest, signingTime, certificate,
                                             DigestForNID(digest.GetAlgorithm()), signature);
  PKCS7AddSigner(message.get(), signer);
  return message;
}
