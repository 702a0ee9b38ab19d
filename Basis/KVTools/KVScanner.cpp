#include "KVScanner.h"

#include <cstring>
#include <new>

namespace {
bool escapable(char c) {
    return c == '"' || c == '\\' || c == '(' || c == ')';
}
}  // namespace

const char* KVScanner::scanNextToken(const char* text, KVString& token, char delimiter) {
    token.assign("");
    if (!text) return nullptr;
    while (*text == ' ') ++text;

    // The token's bytes, escaping backslashes removed, are never longer than
    // the scanned run.
    size_t room = std::strlen(text) + 1;
    auto* bytes = new (std::nothrow) char[room];
    if (!bytes) return nullptr;
    size_t n = 0;
    bool quoted = false;
    const char* p = text;
    for (; *p; ++p) {
        if (*p == '\\' && p[1] && escapable(p[1])) {
            bytes[n++] = *++p;  // the escaped character, ordinary
            continue;
        }
        if (*p == '"') {
            quoted = !quoted;
        } else if (*p == delimiter && !quoted) {
            break;
        }
        bytes[n++] = *p;
    }
    bytes[n] = 0;
    const char* from = bytes;
    if (*text == '"' && n > 0) {
        // The opening quote, and the last byte taken as the closing one.
        ++from;
        bytes[n - 1] = 0;
    }
    token.assign(from);
    delete[] bytes;

    if (!*p) return nullptr;
    ++p;
    while (*p == ' ') ++p;
    return p;
}
