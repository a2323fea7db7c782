#pragma once
// The client-certificate version a certificate carries in the system's own
// extension (an INTEGER, 1 when written). Expired client certificates are
// tolerated in signature checks only when they carry none.
#include <openssl/types.h>

#include <cstdint>

// The extension's value when present and between 0 and 4294967295, else 0;
// 0 for a null certificate. Throws only when the system's identifier cannot
// be registered with the library.
std::uint32_t GetClientCertificateVersion(X509* certificate);
