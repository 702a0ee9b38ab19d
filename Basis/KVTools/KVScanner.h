// A tokenizer for delimiter-separated text with double quotes and backslash
// escapes.
#pragma once

#include "KVString.h"

class KVScanner {
  public:
    virtual ~KVScanner() = default;

    // The next token of text into `token`; returns where the following token
    // starts, or null after the last one (and for a null text). Spaces before
    // a token are skipped; a delimiter inside double quotes is part of the
    // token; a backslash makes a following '"', '\', '(' or ')' ordinary; a
    // token in double quotes loses them.
    const char* scanNextToken(const char* text, KVString& token, char delimiter);
};
