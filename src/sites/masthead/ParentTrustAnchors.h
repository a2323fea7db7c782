#pragma once
// The certificates the relay trusts its parent's HTTPS certificate under,
// next to the system's CA store. A parent of the relay's own deployment (an
// upper relay serving with its client identity, a server whose TLS
// certificate the deployment issued) presents a chain that ends at the
// deployment's own roots, which no public CA store holds.
//
//   requester.SetParentTrustAnchors([] { return MakeParentTrustAnchors(); });
//
// They are the certificates the relay already trusts for its own clients:
// the built-in roots and action-site registrars; the root, registrar and
// site certificate of every chain the current masthead verified under; the
// custom root of a custom-CA deployment; and the CA certificate of this
// machine's client identity (current and legacy). Nothing else: a parent
// whose certificate comes from any other CA is refused unless the system's
// store vouches for it.
#include "crypto/x509/X509Stores.h"

// A new store of those certificates. Files that are missing or unreadable
// add nothing; a masthead not loaded yet adds nothing.
X509StorePtr MakeParentTrustAnchors();
