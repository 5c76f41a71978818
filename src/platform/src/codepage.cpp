/* MultiByteToWideChar and WideCharToMultiByte.
 *
 * The ANSI, OEM and thread code pages of this platform are UTF-8, so every
 * accepted code page converts between UTF-8 and UTF-16.  Windows' rules:
 * a source length of -1 converts up to and including the NUL; a destination
 * length of 0 measures; a destination too small fails with
 * ERROR_INSUFFICIENT_BUFFER; any other code page fails with
 * ERROR_INVALID_PARAMETER; flags the code page does not allow fail with
 * ERROR_INVALID_FLAGS. */
#include "codepage.h"

#include <windows.h>

#include <cstring>
#include <new>

namespace kt::codepage {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

/* Decodes the sequence at src[*pos]; on an ill-formed sequence consumes its
 * maximal subpart (the lead and the continuation bytes that were still
 * acceptable) and returns false. */
bool decode_utf8(const unsigned char *src, size_t len, size_t *pos, char32_t *cp) {
  const unsigned char lead = src[*pos];
  size_t i = *pos + 1;
  if (lead < 0x80) {
    *cp = lead;
    *pos = i;
    return true;
  }
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *pos = i;
    return false;
  }
  for (size_t k = 0; k < need; ++k, ++i) {
    if (i >= len) {
      *pos = i;
      return false;
    }
    const unsigned char b = src[i];
    const bool ok = k == 0 ? (b >= lo && b <= hi) : is_cont(b);
    if (!ok) {
      *pos = i;
      return false;
    }
    value = (value << 6) | (b & 0x3F);
  }
  *pos = i;
  *cp = value;
  return true;
}

void append_utf8(char32_t cp, std::string *out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

bool utf8_to_utf16(const char *src, size_t len, bool strict, std::u16string *out) {
  const auto *s = reinterpret_cast<const unsigned char *>(src);
  out->clear();
  out->reserve(len);
  size_t pos = 0;
  while (pos < len) {
    char32_t cp;
    if (!decode_utf8(s, len, &pos, &cp)) {
      if (strict) return false;
      cp = kReplacement;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
  }
  return true;
}

bool utf16_to_utf8(const char16_t *src, size_t len, bool strict, std::string *out, bool *replaced,
                   const char *substitute) {
  out->clear();
  out->reserve(len);
  if (replaced) *replaced = false;
  for (size_t i = 0; i < len; ++i) {
    char32_t cp = src[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < len && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (strict) return false;
      if (replaced) *replaced = true;
      if (substitute) {
        out->append(substitute);
        continue;
      }
      cp = kReplacement;
    }
    append_utf8(cp, out);
  }
  return true;
}

}  // namespace kt::codepage

namespace {

enum class CodePage { kUtf8, kAnsi, kInvalid };

/* The ANSI, OEM and thread code pages are UTF-8 here, but keep the flags
 * that Windows allows for a system code page. */
CodePage classify(UINT code_page) {
  switch (code_page) {
    case CP_UTF8:
      return CodePage::kUtf8;
    case CP_ACP:
    case CP_OEMCP:
    case CP_THREAD_ACP:
      return CodePage::kAnsi;
    default:
      return CodePage::kInvalid;
  }
}

/* Copies a converted string into the caller's buffer by Windows' rules and
 * returns the count (0 with the last error on failure). */
template <typename Char>
int deliver(const std::basic_string<Char> &converted, Char *dst, int dst_len) {
  if (converted.size() > 0x7FFFFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int needed = static_cast<int>(converted.size());
  if (dst_len == 0) return needed;
  if (needed > dst_len) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dst, converted.data(), converted.size() * sizeof(Char));
  return needed;
}

}  // namespace

extern "C" {

KT_PLATFORM_API int WINAPI MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR src, int src_len, LPWSTR dst,
                                               int dst_len) {
  if (!src || src_len == 0 || src_len < -1 || dst_len < 0 || (dst_len && !dst) ||
      static_cast<const void *>(src) == static_cast<const void *>(dst)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const CodePage kind = classify(code_page);
  if (kind == CodePage::kInvalid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const DWORD allowed = kind == CodePage::kUtf8 ? MB_ERR_INVALID_CHARS : (MB_PRECOMPOSED | MB_ERR_INVALID_CHARS);
  if (flags & ~allowed) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  const size_t len = src_len == -1 ? std::strlen(src) + 1 : static_cast<size_t>(src_len);
  try {
    std::u16string converted;
    if (!kt::codepage::utf8_to_utf16(src, len, (flags & MB_ERR_INVALID_CHARS) != 0, &converted)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    return deliver(converted, dst, dst_len);
  } catch (const std::bad_alloc &) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

KT_PLATFORM_API int WINAPI WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR src, int src_len, LPSTR dst,
                                               int dst_len, LPCSTR default_char, LPBOOL used_default) {
  if (!src || src_len == 0 || src_len < -1 || dst_len < 0 || (dst_len && !dst) ||
      static_cast<const void *>(src) == static_cast<const void *>(dst)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const CodePage kind = classify(code_page);
  if (kind == CodePage::kInvalid || (kind == CodePage::kUtf8 && (default_char || used_default))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const DWORD allowed =
      kind == CodePage::kUtf8 ? WC_ERR_INVALID_CHARS : (WC_ERR_INVALID_CHARS | WC_NO_BEST_FIT_CHARS);
  if (flags & ~allowed) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  size_t len = static_cast<size_t>(src_len);
  if (src_len == -1) {
    len = 0;
    while (src[len]) ++len;
    ++len;  // the NUL is converted too
  }
  try {
    std::string converted;
    bool replaced = false;
    // A caller's default character stands in for what cannot be converted.
    if (!kt::codepage::utf16_to_utf8(src, len, (flags & WC_ERR_INVALID_CHARS) != 0, &converted, &replaced,
                                     default_char)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    if (used_default) *used_default = replaced ? TRUE : FALSE;
    return deliver(converted, dst, dst_len);
  } catch (const std::bad_alloc &) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

}  // extern "C"
