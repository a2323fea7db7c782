#pragma once
// The crypto subsystem's failure classes that belong to no single wrapper.
// Their root, OpenSSLError, is a foundation type (foundation/errors/OpenSSLError.h),
// shared with the platform layer's TLS socket calls.
#include "foundation/errors/OpenSSLError.h"

// A DER element could not be decoded (indefinite or over-long length).
VLT_DECLARE_EXCEPTION(ASN1Decode_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(ASN1Encode_Failed, OpenSSLError);
