#pragma once
// What the registration plug-ins need to know of the deployment and of this
// machine: the masthead's gather URL, serial number, minimum supported relay
// level and custom-CA flag, whether the relay's own client certificate was
// issued by a custom CA, and the host name. The relay answers from the
// current masthead (MakeMastheadDeployment); tests give their own.
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/text/UString.h"
#include "registration/VersionNumber.h"

class RegistrationDeployment {
 public:
  virtual ~RegistrationDeployment() = default;
  virtual CopiedUString<UTF8> SiteURL() = 0;
  virtual std::uint32_t SerialNumber() = 0;
  // 0.0.0.0 when the masthead names none (or an unreadable one).
  virtual VersionNumber MinimumSupportedRelayLevel() = 0;
  virtual bool UsesCustomCA() = 0;
  // The relay's own "__ClientCertificate.crt" carries the custom-CA mark;
  // false without the file.
  virtual bool OwnCertificateUsesCustomCA() = 0;
  virtual std::string HostName() = 0;
};

std::unique_ptr<RegistrationDeployment> MakeMastheadDeployment();
