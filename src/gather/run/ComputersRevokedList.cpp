#include "gather/run/ComputersRevokedList.h"

#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "crypto/revocation/RevocationStore.h"
#include "crypto/x509/CertificateStacks.h"
#include "foundation/errors/LogSeam.h"
#include "sites/filelists/SiteFileList.h"
#include "sites/masthead/Masthead.h"
#include "sites/masthead/MastheadLocation.h"
#include "sites/masthead/MastheadSignaturePolicy.h"

namespace {

constexpr const char* kComputersRevokedName = "ComputersRevoked.crl";

}  // namespace

X509CRLPtr ReadComputersRevokedList(const FileLocation& location, const std::function<void(const char*)>& failed) {
  const std::string path(AsStringView(location.ToText().Ref()));
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > std::numeric_limits<std::uint32_t>::max()) return X509CRLPtr();
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
  X509CRLPtr list(in ? d2i_X509_CRL(nullptr, &at, static_cast<long>(bytes.size())) : nullptr);
  if (!list) failed("Failed to read the ComputersRevoked.crl.");
  return list;
}

void InstallComputersRevokedList(const STDFileList& fileList, const FileLocation& siteFolder) {
  const FileLocation location = FileLocation::Child(siteFolder, MakeRef(kComputersRevokedName));
  if (fileList.FindEntry(kComputersRevokedName, "") == nullptr) return;
  std::error_code error;
  if (!std::filesystem::exists(std::string(AsStringView(location.ToText().Ref())), error)) return;
  X509CRLPtr list = ReadComputersRevokedList(location, [](const char* text) {
    if (IsLogCategoryEnabled(MakeRef("debug"))) LogMessage("debug") << text;
  });
  // A list that does not read is skipped like a missing one: the gather of
  // the action site itself succeeded, and the store keeps what it had.
  if (!list) return;
  X509StackPtr signers = NewX509Stack();
  Masthead masthead;
  masthead.LoadFromFile(GetActionMastheadPath(), ActionSiteMastheads);
  for (std::size_t i = 0; i < masthead.Signatures.AcceptedChainCount(); ++i)
    X509Stack::PushAll(signers.get(), masthead.Signatures.AcceptedChain(i));
  // The store keeps the list only when one of these signed it.
  RevocationStore::Instance().AddCRL(list.get(), signers.get());
}
