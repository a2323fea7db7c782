#pragma once
// The action site's list of revoked computer certificates
// ("ComputersRevoked.crl"), installed into the process's revocation store
// after each gather of the action site, with the certificates that sign the
// deployment's action-site masthead as the signers the list may come from.
//
//   InstallComputersRevokedList(fileList, siteFolder);   // after a gather of "actionsite"
//
// A site that carries no list, or whose list file is missing or does not
// read as a DER revocation list, changes nothing (the last is logged
// "debug"); a masthead that cannot be read or is refused throws.
#include <functional>

#include "crypto/revocation/RevocationLists.h"
#include "platform/locations/FileLocation.h"

class STDFileList;

// The list at the location: none when nothing is there, the file is larger
// than 4,294,967,295 bytes, or it does not read or decode (then `failed`
// gets "Failed to read the ComputersRevoked.crl.").
X509CRLPtr ReadComputersRevokedList(const FileLocation& location, const std::function<void(const char*)>& failed);

void InstallComputersRevokedList(const STDFileList& fileList, const FileLocation& siteFolder);
