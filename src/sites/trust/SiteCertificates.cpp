/*
 * Reads site facts from certificate subjects, picks certificates out of verified chains by their
 * distance from the root, and hands out the built-in roots and registrars. Field values and chain
 * members are borrowed from their certificate or chain, whereas the built-in getters return
 * references of their own to certificates parsed once and shared. The stack helpers at the end
 * build on those registrars and on signature digests.
 */
#include "sites/trust/SiteCertificates.h"

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <mutex>
#include <string_view>

#include "crypto/x509/Certificates.h"
#include "crypto/digests/HashAlgorithms.h"

namespace {

std::string_view CertificatesView(ByteRange r) {
  return r.begin < r.end ? std::string_view(reinterpret_cast<const char*>(r.begin), r.end - r.begin)
                         : std::string_view();
}

X509* ChainAt(stack_st_X509* chain, int fromTop) {
  if (chain == nullptr) return nullptr;
  // Counts from the root end: in a chain of four, two below the root is 4 - 1 - 2 = index 1; in a
  // chain of two it is -1, which gives null.
  const int position = sk_X509_num(chain) - 1 - fromTop;
  return position >= 0 ? sk_X509_value(chain, position) : nullptr;
}

// Both arrays share one order: index 0 is SHA-1, 1 is SHA-256 and 2 is SHA-384. The getters rely
// on it.
struct BuiltInRoots {
  X509Ptr roots[3];
  X509Ptr registrars[3];
};

// Parsed once; the roots live until process exit.
const BuiltInRoots& Roots() {
  // The first use of any root or registrar parses all six texts; later calls share the result.
  static const BuiltInRoots roots = [] {
    BuiltInRoots made;
    for (int i = 0; i < 3; ++i) made.roots[i] = X509FromBase64DER(MakeRef(BuiltInRootTexts[i]));
    for (int i = 0; i < 3; ++i) made.registrars[i] = X509FromBase64DER(MakeRef(BuiltInRegistrarTexts[i]));
    return made;
  }();
  return roots;
}

X509Ptr NewReference(X509* certificate) {
  // The returned owner releases one reference when it goes, so one is added here; otherwise the
  // shared certificate would be freed under the table.
  X509_up_ref(certificate);
  return X509Ptr(certificate);
}

}  // namespace

ByteRange GetSubjectField(X509* certificate, const char* prefix) {
  if (certificate == nullptr) return {};
  const X509_NAME* name = X509_get_subject_name(certificate);
  const std::size_t prefixLength = std::strlen(prefix);
  // A subject can hold several "name" entries, one for each field. Each search resumes after index
  // i, and a negative index ends the loop.
  for (int i = X509_NAME_get_index_by_NID(name, NID_name, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_name, i)) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    const auto* bytes = ASN1_STRING_get0_data(data);
    const auto length = static_cast<std::size_t>(ASN1_STRING_length(data));
    // The length test comes first so that memcmp stays inside the entry. For "Type:Administrator"
    // the prefix takes 5 bytes and the range starts at the "A".
    if (length >= prefixLength && std::memcmp(bytes, prefix, prefixLength) == 0) {
      return ByteRange(bytes + prefixLength, bytes + length);
    }
  }
  return {};
}

ByteRange GetGatherURLField(X509* certificate) { return GetSubjectField(certificate, "GatherURL:"); }
ByteRange GetServerField(X509* certificate) { return GetSubjectField(certificate, "Server:"); }
ByteRange GetHashField(X509* certificate) { return GetSubjectField(certificate, "Hash:"); }
ByteRange GetSitenameField(X509* certificate) { return GetSubjectField(certificate, "Sitename:"); }
ByteRange GetTypeField(X509* certificate) { return GetSubjectField(certificate, "Type:"); }

bool IsAdministrator(X509* certificate) {
  const std::string_view type = CertificatesView(GetTypeField(certificate));
  return type.empty() || type == "Administrator";
}

bool IsServerSigningCertificate(X509* certificate) {
  // Only the beginning of the common name counts, so a name with a suffix matches too.
  return CertificatesView(SubjectCommonName(certificate)).starts_with("ServerSigningCertificate");
}

bool IsCustomServerTLSCertificate(X509* certificate) {
  return CertificatesView(SubjectCommonName(certificate)).starts_with("CustomServerTLSCertificate");
}

X509* ChainRoot(stack_st_X509* chain) { return ChainAt(chain, 0); }
X509* ChainCertificateBelowRoot(stack_st_X509* chain) { return ChainAt(chain, 1); }
X509* ChainCertificateTwoBelowRoot(stack_st_X509* chain) { return ChainAt(chain, 2); }

X509Ptr GetBuiltInRootSHA1() { return NewReference(Roots().roots[0].get()); }
X509Ptr GetBuiltInRootSHA256() { return NewReference(Roots().roots[1].get()); }
X509Ptr GetBuiltInRootSHA384() { return NewReference(Roots().roots[2].get()); }

X509Ptr GetBuiltInRegistrar(int digestNID) {
  switch (digestNID) {
    case DigestNID::SHA1:
      return NewReference(Roots().registrars[0].get());
    case DigestNID::SHA256:
      return NewReference(Roots().registrars[1].get());
    case DigestNID::SHA384:
      return NewReference(Roots().registrars[2].get());
    default:
      return nullptr;
  }
}

bool IsBuiltInRootForSignatureDigest(X509* certificate) {
  if (certificate == nullptr) return false;
  const std::int32_t digest = SignatureHashNID(certificate);
  // The whole certificate is compared, not just its name or key. A SHA-1 signature ends in false,
  // even for the built-in SHA-1 root.
  if (digest == NID_sha384) return X509_cmp(certificate, Roots().roots[2].get()) == 0;
  if (digest == NID_sha256) return X509_cmp(certificate, Roots().roots[1].get()) == 0;
  return false;
}

bool RemoveRegistrarIssued(stack_st_X509* certificates, int digestNID) {
  const X509Ptr registrar = GetBuiltInRegistrar(digestNID);
  if (!registrar || certificates == nullptr) return false;
  for (int i = 0; i < sk_X509_num(certificates); ++i) {
    X509* certificate = sk_X509_value(certificates, i);
    if (X509_check_issued(registrar.get(), certificate) != X509_V_OK) continue;
    // Deleting from the stack hands back its pointer without releasing it, so the stack's
    // reference is freed here. Pointers borrowed from the stack may dangle afterwards. The later
    // elements move down one place, which does no harm because the loop ends at once.
    X509_free(sk_X509_delete(certificates, i));
    return true;
  }
  return false;
}

bool HasCertificateSignedWith(stack_st_X509* certificates, int digestNID) {
  if (certificates == nullptr) return false;
  for (int i = 0; i < sk_X509_num(certificates); ++i) {
    if (SignatureHashNID(sk_X509_value(certificates, i)) == digestNID) return true;
  }
  return false;
}
