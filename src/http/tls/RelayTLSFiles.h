#pragma once
// Small operations shared by the relay's HTTPS and upload code: the upload
// clean-up ages, private key files, and the custom certificate authority
// marker of client certificates.
//
//   EVPKeyPtr key = ReadPrivateKeyFile(keyLocation);
//   WritePrivateKeyFile(key.get(), keyLocation);    // mode 0600, replaced in one step
#include <openssl/types.h>

#include <cstdint>

#include "crypto/setup/CryptoOwners.h"
#include "platform/locations/FileLocation.h"

// The relay settings _VLTRelay_UploadManager_CleanupHours and
// _VLTRelay_TransientDir_CleanupHours (72 hours by default), read at each
// call, in microseconds. A number of hours too large for the result
// saturates at the largest interval rather than wrapping to a small or
// negative age.
std::int64_t UploadCleanupHours();
std::int64_t TransientDirCleanupHours();

// A PEM private key without pass phrase. The file errors, ReadPrivateKeyFailed
// (DisabledForFIPSReadFailed in FIPS mode for a refused key type).
EVPKeyPtr ReadPrivateKeyFile(const FileLocation& location);
// Writes the key as unencrypted PKCS#8 PEM to "TempSecurePrivateKey" beside
// the target, readable by the owner only, flushed to disk, then moved over
// the target. WritePrivateKeyFailed or the file errors; the target is
// untouched on failure.
void WritePrivateKeyFile(EVP_PKEY* key, const FileLocation& location);

// True when the certificate carries the "VLT Used Custom Certificate
// Authority" extension with a value from 1 to 4294967295; false for a null
// certificate, no extension, or a value outside that range.
bool UsesCustomCertificateAuthority(X509* certificate);
