#pragma once
// Certificates the relay trusts, besides its built-in roots, when it checks
// signed site mastheads. The relay registers one provider at start-up, the
// deployment's own site certificate taken from the action masthead, and keeps
// it to the end of the process.
//
//   CertificateProviderRegistry::Instance().Register(
//       std::make_unique<FileDeploymentCertificateProvider>(GetActionMastheadPath()));
//   for (const auto& p : CertificateProviderRegistry::Instance().GetAll()) p->GetCertificate();
#include <memory>
#include <mutex>
#include <vector>

#include "crypto/setup/CryptoOwners.h"
#include "foundation/errors/Exceptions.h"

class FileLocation;

VLT_DECLARE_EXCEPTION(CertificateProviderInitFailed, DebuggableException);

class CertificateProvider {
 public:
  virtual ~CertificateProvider() = default;
  // A copy the caller owns; null when the provider has none.
  virtual X509Ptr GetCertificate() = 0;
};

// The site certificate (two below the root) of the first accepted signer
// chain of the masthead file.
class FileDeploymentCertificateProvider : public CertificateProvider {
 public:
  // Reads and verifies the masthead; CertificateProviderInitFailed when the
  // file is missing, refused, or its chain is too short for a site
  // certificate.
  explicit FileDeploymentCertificateProvider(const FileLocation& masthead);
  X509Ptr GetCertificate() override;

 private:
  X509Ptr certificate_;
};

class CertificateProviderRegistry {
 public:
  static CertificateProviderRegistry& Instance();

  // Empty for a null provider (nothing registered).
  std::shared_ptr<CertificateProvider> Register(std::unique_ptr<CertificateProvider> provider);
  // Whether an entry holding that provider was removed.
  bool Unregister(const std::shared_ptr<CertificateProvider>& provider);
  std::shared_ptr<CertificateProvider> First() const;
  // A copy: callers use the providers without the registry's lock.
  std::vector<std::shared_ptr<CertificateProvider>> GetAll() const;

 private:
  CertificateProviderRegistry() = default;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<CertificateProvider>> providers_;  // mutex_, in registration order
};
