#pragma once
// The failure of the foundation's small text languages (intervals, times). It
// carries no data: the caller only needs to know that the text was not
// accepted.
#include "foundation/errors/Exceptions.h"

// The text is not in the language: an unexpected character or word, a token
// after a complete text, or a text that ends too early.
VLT_DECLARE_EXCEPTION(ParsingFailure, DebuggableException);
