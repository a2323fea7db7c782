#include "crypto/x509/PrivateObjects.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <atomic>
#include <cstring>
#include <map>

#include "crypto/setup/CryptoSetup.h"
#include "platform/threads/Locks.h"

namespace {

// DER content bytes of the three arcs.
constexpr std::uint8_t PrivateArc[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xE9, 0xAF, 0x77};
constexpr std::uint8_t OldArc[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x69, 0x2F, 0x77};
constexpr std::uint8_t ExperimentalArc[] = {0x2B, 0x06, 0x01, 0x03, 0x2A};

struct Definition {
  const std::uint8_t* arc;
  std::size_t arcLength;
  std::uint8_t extra[2];
  std::size_t extraLength;
  const char* shortName;
  const char* longName;
};

template <std::size_t N>
constexpr Definition Under(const std::uint8_t (&arc)[N], std::initializer_list<std::uint8_t> components,
                           const char* shortName, const char* longName) {
  Definition d{arc, N, {0, 0}, 0, shortName, longName};
  for (std::uint8_t c : components) d.extra[d.extraLength++] = c;
  return d;
}

// The registry: object identity to the NID the library gave it. Every
// clearing moves the generation on, which invalidates the accessors' caches.
struct Registry {
  RecursiveLock lock;
  std::map<const ASN1_OBJECT*, std::int32_t> nids;
  std::atomic<std::uint32_t> generation{1};
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}
// Made during static initialisation, before any thread asks for an object.
[[maybe_unused]] Registry& earlyRegistry = TheRegistry();

ASN1_OBJECT* Create(const Definition& d) {
  std::uint8_t content[sizeof PrivateArc + 2];
  std::memcpy(content, d.arc, d.arcLength);
  std::memcpy(content + d.arcLength, d.extra, d.extraLength);
  const int nid = OBJ_new_nid(1);
  return ASN1_OBJECT_create(nid, content, static_cast<int>(d.arcLength + d.extraLength), d.shortName, d.longName);
}

// The accessors' common step: the cached NID of this generation, else the
// registry's (adding the object to the library's tables if needed).
std::int32_t Resolve(ASN1_OBJECT* object, std::atomic<std::uint64_t>& cache) {
  CheckOpenSSLInitialized();
  if (object == nullptr) throw ASN1_OBJECT_createFailed();
  const std::uint32_t generation = TheRegistry().generation.load(std::memory_order_acquire);
  const std::uint64_t cached = cache.load(std::memory_order_acquire);
  if (cached != 0 && static_cast<std::uint32_t>(cached >> 32) == generation) {
    return static_cast<std::int32_t>(cached & 0xFFFFFFFFu);
  }
  const std::int32_t nid = AddObjectToOpenSSLTables(object);
  cache.store((static_cast<std::uint64_t>(generation) << 32) | static_cast<std::uint32_t>(nid),
              std::memory_order_release);
  return nid;
}

#define VLT_PRIVATE_OBJECT(Accessor, definition)                            \
  std::int32_t Accessor() {                                                 \
    static ASN1_OBJECT* const object = Create(definition);                  \
    static std::atomic<std::uint64_t> cache{0};                             \
    return Resolve(object, cache);                                          \
  }

}  // namespace

std::int32_t AddObjectToOpenSSLTables(ASN1_OBJECT* object) {
  CheckOpenSSLInitialized();
  Registry& registry = TheRegistry();
  RecursiveLockGuard hold(registry.lock);
  const auto found = registry.nids.find(object);
  if (found != registry.nids.end()) return found->second;
  const int nid = OBJ_add_object(object);
  if (nid == NID_undef) throw AddObjectToOpenSSLTablesFailed();
  registry.nids[object] = nid;
  return nid;
}

void ClearPrivateObjectRegistry() {
  Registry& registry = TheRegistry();
  RecursiveLockGuard hold(registry.lock);
  registry.nids.clear();
  registry.generation.fetch_add(1, std::memory_order_acq_rel);
}

VLT_PRIVATE_OBJECT(VLTIndirectRevocationListNID,
                   Under(PrivateArc, {4}, "vlt indirect revocation list", "VLT Indirect Revocation List"))
VLT_PRIVATE_OBJECT(VLTActionAuthorizedNID, Under(PrivateArc, {5}, "vlt action authorized", "VLT Action Authorized"))
VLT_PRIVATE_OBJECT(VLTRoleNID, Under(PrivateArc, {6}, "vlt role", "VLT Role"))
VLT_PRIVATE_OBJECT(VLTCRLSupportingCertificatesNID,
                   Under(PrivateArc, {7}, "vlt crl supporting certificates", "VLT CRL Supporting Certificates"))
VLT_PRIVATE_OBJECT(VLTIntendedSiteNID, Under(PrivateArc, {9}, "vlt intended site", "VLT Intended Site"))
VLT_PRIVATE_OBJECT(VLTClientCertificateVersionNID,
                   Under(PrivateArc, {13}, "vlt client certificate version", "VLT Client Certificate Version"))
VLT_PRIVATE_OBJECT(VLTUsedCustomCertificateAuthorityNID,
                   Under(PrivateArc, {14}, "vlt used custom certificate authority",
                         "VLT Used Custom Certificate Authority"))
VLT_PRIVATE_OBJECT(VLTQuillonMTLSClaimNID, Under(PrivateArc, {15}, "vlt quillon mtls claim", "VLT Quillon mTLS Claim"))
VLT_PRIVATE_OBJECT(VLTOperatorCapabilitiesNID,
                   Under(PrivateArc, {2}, "vlt operator capabilities", "VLT Operator Capabilities"))
VLT_PRIVATE_OBJECT(VLTOperatorCapabilitiesOldArcNID,
                   Under(OldArc, {2}, "vlt operator capabilities", "VLT Operator Capabilities"))
VLT_PRIVATE_OBJECT(VeltroArcNID, Under(PrivateArc, {}, "veltro", "Veltro"))
VLT_PRIVATE_OBJECT(VeltroOldArcNID, Under(OldArc, {}, "veltro", "Veltro"))
VLT_PRIVATE_OBJECT(VeltroExperimentalArcNID, Under(ExperimentalArc, {}, "veltro", "Veltro"))

namespace {
VLT_PRIVATE_OBJECT(CustomSiteOwnerObject,
                   Under(PrivateArc, {6, 1}, "vlt custom site owner", "VLT Custom Site Owner"))
VLT_PRIVATE_OBJECT(CustomSiteUserObject, Under(PrivateArc, {6, 2}, "vlt custom site user", "VLT Custom Site User"))
// The long name's spelling is the one the identifier was published with.
VLT_PRIVATE_OBJECT(QuillonMTLSSourceClaimObject,
                   Under(PrivateArc, {15, 1}, "vlt quillon mtls source claim", "VLT Quillon mTLS Souuce Claim"))
}  // namespace

// Children register their parent first.
std::int32_t VLTCustomSiteOwnerNID() {
  (void)VLTRoleNID();
  return CustomSiteOwnerObject();
}
std::int32_t VLTCustomSiteUserNID() {
  (void)VLTRoleNID();
  return CustomSiteUserObject();
}
std::int32_t VLTQuillonMTLSSourceClaimNID() {
  (void)VLTQuillonMTLSClaimNID();
  return QuillonMTLSSourceClaimObject();
}
