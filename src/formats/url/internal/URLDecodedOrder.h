#pragma once
// Order of two percent-encoded texts by the bytes they stand for once
// complete escapes are decoded (unsigned byte order, a prefix first).
// Returns <0, 0 or >0; 0 exactly when URLEncodedEquals is true.
#include "foundation/text/UStringRef.h"

int CompareURLDecoded(UStringRef<UTF8> a, UStringRef<UTF8> b);
