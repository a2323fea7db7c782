#pragma once
// Why signed content was not accepted. Callers that catch
// NoAuthorizedSignature also catch the narrower NoVerifiedSignature and
// NotASignedMessage.
//
// TODO: the signature policies will carry the last refused signature's
// failure inside NoAuthorizedSignature (for its description); add it with
// them.
#include "foundation/Exceptions.h"

// No signature of the content was accepted by the policy.
VLT_DECLARE_EXCEPTION(NoAuthorizedSignature, DebuggableException);
// No signature of the content verified at all.
VLT_DECLARE_EXCEPTION(NoVerifiedSignature, NoAuthorizedSignature);
// The content is not a multipart/signed message.
VLT_DECLARE_EXCEPTION(NotASignedMessage, NoVerifiedSignature);
