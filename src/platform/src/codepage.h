/* Internal UTF-8 <-> UTF-16 conversion shared by the code-page functions and
 * the wide resolver functions.
 *
 * Malformed input (a broken UTF-8 sequence, an unpaired surrogate) becomes
 * U+FFFD, one per maximal ill-formed subpart, unless `strict` is set, in
 * which case the conversion fails.  No locks, no shared state. */
#ifndef KT_PLATFORM_CODEPAGE_H
#define KT_PLATFORM_CODEPAGE_H

#include <cstddef>
#include <string>

namespace kt::codepage {

/* Converts `len` bytes; returns false only for malformed input in strict
 * mode.  `out` receives the UTF-16 units (no terminator added). */
bool utf8_to_utf16(const char *src, size_t len, bool strict, std::u16string *out);

/* Converts `len` UTF-16 units; returns false only for an unpaired surrogate
 * in strict mode.  `replaced`, when given, is set when a replacement was
 * made; `substitute`, when given, replaces instead of U+FFFD. */
bool utf16_to_utf8(const char16_t *src, size_t len, bool strict, std::string *out, bool *replaced = nullptr,
                   const char *substitute = nullptr);

}  // namespace kt::codepage

#endif /* KT_PLATFORM_CODEPAGE_H */
