// The library's heap string: a zero-terminated byte buffer with a recorded
// capacity and length, in the host's 8-bit encoding. One thread at a time.
// Beside it: the character classes, the case-insensitive comparisons of C
// strings and two thin C-string helpers.
#pragma once

#include <cstdarg>

#include "KVObject.h"

class KVString : public KVObject {
  public:
    KVString();
    KVString(const char* text);  // null: the empty string
    KVString(const KVString& other);
    KVString(char c, int count);  // count copies of c
    ~KVString() override;
    KVString& operator=(const KVString& other);

    // Empty again, with a fresh buffer of the default capacity.
    void clear();
    void assign(const char* text);  // null: the empty text
    void assign(const KVString& other);
    KVString& operator+=(const char* text);
    KVString& operator+=(char c);

    // Room for at least `size` bytes; never shrinks.
    void setSize(int size);
    // Cuts, or pads with spaces; a negative length counts as 0.
    void setLength(int length);
    void countLength();
    int getLength() const { return m_length; }
    bool isEmpty() const { return m_length == 0; }

    operator const char*() const { return m_buffer; }
    const char* getCharPointer() const { return m_buffer; }

    // Byte-wise order of two strings as -1, 0 or 1; 0 against a non-string.
    int compare(const KVObject& other) const override;
    bool operator==(const KVObject& other) const { return compare(other) == 0; }
    bool operator==(const KVString& other) const { return compare(other) == 0; }
    int strcmp(const char* text) const;
    int stricmp(const char* text) const;  // cfStricmp
    // Offset of the first occurrence of text, -1 if none.
    int match(const char* text) const;

    void substring(KVString& out, int start, int count) const;
    void left(KVString& out, int count) const;
    void right(KVString& out, int count) const;
    void trimLeft();
    void trimRight();
    void lowercase();
    void uppercase();
    // Every occurrence of oldText; the search goes on after the inserted text.
    void replace(const char* oldText, const char* newText);
    // Cuts the next token (strtok's rule) off the front; false when none.
    bool getToken(const KVString& delimiters, KVString& token);

    // The formatted text, at most 2047 bytes (the rest is cut).
    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void toString(short value);
    void toString(int value);
    // The leading signed decimal number, 0 when there is none.
    int scanInt() const;
    // The number in the text, with the suffixes M (E6) and T (E3): 2M gives
    // two million. Bytes that play no part in a number are dropped.
    double asNumeric() const;

    // max = -1 or a text that fits: all of it; else max bytes and a
    // terminator at out[max]. Returns out.
    char* copyString(char* out, int max) const;
    // A new array (free it with delete[]) holding the text.
    char* copyString() const;
    void toHexString(KVString& out) const;
    // Length-prefixed copy: byte 0 the length (255 above 255), at most 253
    // bytes of text and a zero.
    void toStr255(unsigned char (&out)[256]) const;
    void asString(const unsigned char (&in)[256]);

  protected:
    // A fresh zero-filled buffer of `capacity` bytes holding `text`'s first
    // `length` bytes; false when the memory is not there (nothing changes).
    bool rebuild(int capacity, const char* text, int length);
    void appendBytes(const char* bytes, int count);

    char* m_buffer;
    int m_capacity;
    int m_length;
};

// Character classes; each takes one byte as a signed char. The zero byte is
// in none of them.
bool cfIsDigit(char c);
bool cfIsSpace(char c);  // 0x09-0x0D, 0x20, 0x81-0x90 but 0x86, 0x93-0xA0
bool cfIsAlpha(char c);  // ASCII and 41 ISO 8859-1 letters
bool cfIsCSymbol(char c);
// Letter or digit under the current C locale, or "_".
bool kvIscsym(int c);
char cfToLower(char c);

// Case-insensitive comparisons: 0 equal, negative when a sorts first,
// positive when later. A null string sorts first (two nulls are equal for
// the cf forms).
int cfStrnicmp(const char* a, const char* b, int n);
int cfStricmp(const char* a, const char* b);
int kvStricmp(const char* a, const char* b);
int kvStrnicmp(const char* a, const char* b, int n);

// The most bytes qsSPrintf writes, terminator included.
constexpr int kQsSPrintfLimit = 2048;
// Formats into out (which must hold the result; at most kQsSPrintfLimit - 1
// bytes and a terminator are written) and returns the bytes written.
int qsSPrintf(char* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
char* qs_strcat(char* out, const char* text);
