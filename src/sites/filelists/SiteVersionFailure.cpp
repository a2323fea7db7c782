#include "sites/filelists/SiteVersionFailure.h"

std::unique_ptr<IPAddress> NewIPAddress(int family) {
  auto address = std::make_unique<IPAddress>();
  address->SetFamily(family == 1);
  return address;
}
