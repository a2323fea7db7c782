#pragma once
// Stand-ins for pieces another branch is adding (ASN.1 time reading and the
// private identifiers); removed when it
// lands.
#include <openssl/types.h>

#include <cstdint>

#include "encoding/DateTime.h"
#include "foundation/Exceptions.h"

VLT_DECLARE_EXCEPTION(InvalidASN1_TIME, DebuggableException);
DateTime DateTimeFromASN1Time(const ASN1_TIME* time);
int VLTIndirectRevocationListNID();
int VLTCRLSupportingCertificatesNID();
int VLTClientCertificateVersionNID();
