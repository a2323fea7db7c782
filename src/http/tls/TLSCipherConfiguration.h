#pragma once
// The TLS cipher configuration of the server contexts. One configured text
// (the process-wide list of crypto/setup/CryptoConstants.h, or a masthead's) names
// TLS 1.2 ciphers and TLS 1.3 suites together; the library takes them by two
// different calls, so the text is split here.
//
//   CipherSplit split = SplitCipherConfiguration(GetCipherListText());
//   // split.cipherList -> SSL_CTX_set_cipher_list, split.suites -> SSL_CTX_set_ciphersuites
#include <openssl/types.h>

#include <vector>

#include "foundation/text/UString.h"

struct CipherSplit {
  CopiedUString<UTF8> cipherList;  // TLS 1.2 and below
  CopiedUString<UTF8> suites;      // TLS 1.3
};

// Elements (split at ':' and trimmed of blanks, tabs, CR and LF) that equal
// one of TLS13CipherSuites byte for byte go to the suites, every other one,
// empty ones included, to the cipher list; order and duplicates are kept.
CipherSplit SplitCipherConfiguration(UStringRef<UTF8> text);

// The names of the ciphers a finished context offers, in its preference
// order; empty for a null context. SSL_new_Failed when no connection object
// can be made.
std::vector<CopiedUString<UTF8>> CipherNamesOfContext(SSL_CTX* context);
