#pragma once
// Character rules the whole system shares.

// The letter A-Z lowered; every other byte unchanged. Names are matched by
// folding only these letters.
inline char foldAsciiLetter(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds the letters A-Z of a NUL-terminated text in place.
inline void foldAsciiLetters(char* text) {
    for (; *text; ++text) *text = foldAsciiLetter(*text);
}

// The value of a hexadecimal digit, or -1.
inline int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
