#include "protected/SystemDerivedKeyEncryptor.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/digests/HashValue.h"
#include "crypto/setup/RandomNumbers.h"
#include "foundation/streams/Codecs.h"
#include "platform/threads/Locks.h"
#include "protected/HostIdentitySources.h"
#include "protected/IdentityFiles.h"

namespace {

// The plain-text marker: lets a decryption under a wrong key be told from a
// right one. Every stored value depends on it, so it never changes. It is no
// secret: it only says what the first bytes of every sealed text are.
constexpr std::string_view Marker = "vK#1";
constexpr std::size_t SaltRawBytes = 9;        // 12 Base64 characters
constexpr std::size_t SealedHeaderBytes = 16;  // marker and salt

std::vector<std::uint8_t> Sha512(std::initializer_list<UStringRef<UTF8>> parts) {
  OpenSSLHashReceiver digest(DigestNID::SHA512);
  digest.Begin();
  for (const UStringRef<UTF8>& part : parts) digest.ReceiveRange(part.Begin(), part.End());
  digest.End();
  const OpenSSLHashValue& value = digest.GetHashValue();
  return std::vector<std::uint8_t>(value.Bytes(), value.Bytes() + value.Length());
}

class Wiped {
 public:
  explicit Wiped(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  ~Wiped() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }

 private:
  std::vector<std::uint8_t>& bytes_;
};

}  // namespace

void DeriveKeyMaterial(SystemDerivedKeyEncryptor& encryptor, UStringRef<UTF8> identityFilesText,
                       UStringRef<UTF8> volumeText, UStringRef<UTF8> hostText) {
  CopiedUString<UTF8> vectorText(encryptor.identity_.IsEmpty() ? hostText : encryptor.identity_.Ref());
  vectorText.AppendText(identityFilesText);
  encryptor.identity_ = vectorText;

  std::vector<std::uint8_t> keyDigest = Sha512({volumeText, identityFilesText});
  Wiped wipeKeyDigest(keyDigest);
  const std::vector<std::uint8_t> ivDigest = Sha512({vectorText.Ref()});
  DerivedKeyMaterial& m = encryptor.material_;
  m.SetCipher(EVP_aes_256_cbc());
  std::copy(keyDigest.begin(), keyDigest.begin() + static_cast<std::ptrdiff_t>(m.key.size()), m.key.begin());
  std::copy(ivDigest.begin(), ivDigest.begin() + static_cast<std::ptrdiff_t>(m.iv.size()), m.iv.begin());
}

CopiedUString<UTF8> EncryptWithKey(UStringRef<UTF8> plain, const DerivedKeyMaterial& material) {
  const std::vector<std::uint8_t> random = RandomBytes(SaltRawBytes);
  const std::string salt = Base64Encode(ByteRange(random.data(), random.data() + random.size()));
  std::string sealed(Marker);
  sealed += salt;
  sealed.append(AsStringView(plain));
  std::vector<std::uint8_t> cipherText;
  try {
    cipherText = SymmetricEncrypt(ByteRange(std::string_view(sealed)), material);
  } catch (...) {
    OPENSSL_cleanse(sealed.data(), sealed.size());
    throw;
  }
  OPENSSL_cleanse(sealed.data(), sealed.size());
  return CopiedUString<UTF8>(
      MakeRef(Base64Encode(ByteRange(cipherText.data(), cipherText.data() + cipherText.size()))));
}

CopiedUString<UTF8> DecryptWithKey(UStringRef<UTF8> text, const DerivedKeyMaterial& material) {
  const std::vector<std::uint8_t> cipherText = Base64Decode(text);
  std::vector<std::uint8_t> sealed =
      SymmetricDecrypt(ByteRange(cipherText.data(), cipherText.data() + cipherText.size()), material);
  Wiped wipeSealed(sealed);
  if (sealed.size() < Marker.size()) throw NoPrefixInDecryptedString();
  if (sealed.size() < SealedHeaderBytes) throw DecryptedStringHasNoSaltAndPrefix();
  if (!std::equal(Marker.begin(), Marker.end(), sealed.begin())) throw PlainTextPrefixDoesNotMatch();
  return CopiedUString<UTF8>(sealed.data() + SealedHeaderBytes, sealed.data() + sealed.size());
}

SystemDerivedKeyEncryptor::SystemDerivedKeyEncryptor() { DeriveFromMachine(); }

SystemDerivedKeyEncryptor::SystemDerivedKeyEncryptor(UStringRef<UTF8> formerHostName) : identity_(formerHostName) {
  DeriveFromMachine();
}

SystemDerivedKeyEncryptor::SystemDerivedKeyEncryptor(UStringRef<UTF8> identityFilesText, UStringRef<UTF8> volumeText,
                                                     UStringRef<UTF8> hostText) {
  DeriveKeyMaterial(*this, identityFilesText, volumeText, hostText);
}

SystemDerivedKeyEncryptor::~SystemDerivedKeyEncryptor() {
  if (!material_.key.empty()) OPENSSL_cleanse(material_.key.data(), material_.key.size());
}

void SystemDerivedKeyEncryptor::DeriveFromMachine() {
  // This order is also the order of the side effects: the host name is
  // recorded before the identity files are made.
  const CopiedUString<UTF8> host = GetHostText();
  const CopiedUString<UTF8> volume = GetVolumeText();
  const CopiedUString<UTF8> files = GetIdentityFilesText();
  DeriveKeyMaterial(*this, files.Ref(), volume.Ref(), host.Ref());
}

CopiedUString<UTF8> SystemDerivedKeyEncryptor::Encrypt(UStringRef<UTF8> plain) const {
  return EncryptWithKey(plain, material_);
}

CopiedUString<UTF8> SystemDerivedKeyEncryptor::Decrypt(UStringRef<UTF8> text) const {
  std::optional<CopiedUString<UTF8>> result;
  try {
    return DecryptWithKey(text, material_);
  } catch (const OpenSSLError&) {
    const std::exception_ptr first = std::current_exception();
    for (const HostRecord& record : ListKnownHosts()) {
      try {
        const SystemDerivedKeyEncryptor former(record.host.Ref());
        result = DecryptWithKey(text, former.material_);
        break;
      } catch (const OpenSSLError&) {
        // Not this one: on to the next recorded name.
      }
    }
    if (!result) std::rethrow_exception(first);
  }
  return std::move(*result);
}

CopiedUString<UTF8> SystemDerivedKeyEncryptor::GetIdentityFilesText() const { return IdentityFilesValue(); }
CopiedUString<UTF8> SystemDerivedKeyEncryptor::GetVolumeText() const { return RootVolumeIdentity(); }
CopiedUString<UTF8> SystemDerivedKeyEncryptor::GetHostText() const { return RelayHostName(); }

namespace {

struct ProcessEncryptor {
  RecursiveLock lock;
  std::unique_ptr<SystemDerivedKeyEncryptor> instance;
};

ProcessEncryptor& Process() {
  static ProcessEncryptor* process = new ProcessEncryptor;  // may be asked during exit
  return *process;
}

}  // namespace

const SystemDerivedKeyEncryptor& GetSystemDerivedKeyEncryptor() {
  // Not a function-local static instance: a derivation that fails (a locked
  // or damaged identity file) must be tried again at the next use, not leave
  // the process without protected values until it restarts.
  ProcessEncryptor& p = Process();
  RecursiveLockGuard held(p.lock);
  if (p.instance == nullptr) p.instance = std::make_unique<SystemDerivedKeyEncryptor>();
  return *p.instance;
}

void ForgetSystemDerivedKeyEncryptorForTesting() {
  ProcessEncryptor& p = Process();
  RecursiveLockGuard held(p.lock);
  p.instance.reset();
}
