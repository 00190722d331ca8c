// UTF-8 upper-casing and case-blind comparison with the simple (one code
// point to one code point) Unicode case mapping. We decode UTF-8 ourselves,
// strictly, rather than trust mbrtowc's view of overlongs and surrogates;
// the mapping itself is the C library's table of the C.UTF-8 locale.
#include <locale.h>
#include <wctype.h>

#include <new>
#include <string>
#include <vector>

#include "internal.h"

namespace {
constexpr char kSource[] = "unicode";

// A byte of an invalid sequence, for the comparison: above every code
// point, so it never equals one.
constexpr char32_t kRawByte = 0x110000;

bool IsCont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the code point at s; the bytes it takes, 0 when the sequence is
// not valid UTF-8 (overlong, surrogate, above U+10FFFF, cut short).
int Decode(const unsigned char *s, char32_t *cp) {
  unsigned char b = s[0];
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  int len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range allowed for the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;  // a continuation byte, C0/C1 (always overlong), F5..FF
  }
  if (s[1] < lo || s[1] > hi) return 0;
  for (int i = 2; i < len; i++)
    if (!IsCont(s[i])) return 0;  // also stops at the NUL of a cut sequence
  char32_t c = b & (0xFF >> (len + 1));
  for (int i = 1; i < len; i++) c = (c << 6) | (s[i] & 0x3F);
  *cp = c;
  return len;
}

void Encode(char32_t c, std::string *out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Created once, on first use (thread-safe), and kept for the process's
// life. Without the locale we fall back to ASCII only.
locale_t Utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t Upper(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
  locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(0)) return c;
  wint_t u = towupper_l(static_cast<wint_t>(c), loc);
  // Trust the table only for a real code point.
  if (u == WEOF || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return c;
  return static_cast<char32_t>(u);
}

// The upper-cased text, and in *bounds the length after each character (so
// a cut lands between characters). false on invalid UTF-8.
bool UpperText(const char *src, std::string *out, std::vector<size_t> *bounds) {
  auto s = reinterpret_cast<const unsigned char *>(src);
  while (*s) {
    char32_t c;
    int n = Decode(s, &c);
    if (n == 0) return false;
    Encode(Upper(c), out);
    bounds->push_back(out->size());
    s += n;
  }
  return true;
}

// The next unit of a text for comparing: an upper-cased code point, or a
// byte of an invalid sequence. 0 at the end.
char32_t NextUnit(const unsigned char **s) {
  if (**s == 0) return 0;
  char32_t c;
  int n = Decode(*s, &c);
  if (n == 0) return kRawByte + *(*s)++;
  *s += n;
  return Upper(c);
}

int UTF8StrUpper(const char *src, char *dst, int cb) {
  if (src == nullptr || dst == nullptr || cb <= 0) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  // Built apart from dst first: src and dst may be the same buffer, and a
  // character may change its length when upper-cased.
  std::string out;
  std::vector<size_t> bounds;
  if (!UpperText(src, &out, &bounds)) {
    dst[0] = '\0';
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return -1;
  }
  if (out.size() < static_cast<size_t>(cb)) {
    vlibc::CopyOut(out, dst, cb);
    return static_cast<int>(out.size());
  }
  size_t fits = 0;  // whole characters only
  for (size_t b : bounds) {
    if (b > static_cast<size_t>(cb) - 1) break;
    fits = b;
  }
  vlibc::CopyOut(std::string_view(out).substr(0, fits), dst, cb);
  VLIBC_SET_ERR(VLIBC_ERR_BADARG);
  return -1;
}

}  // namespace

extern "C" int VLIBCUnicodeUTF8StrUpper(const char *szSrc, char *szDst, int cbDst) {
  return vlibc::Guarded(kSource, -1, [&] {
    try {
      return UTF8StrUpper(szSrc, szDst, cbDst);
    } catch (...) {
      if (szDst != nullptr && cbDst > 0) szDst[0] = '\0';
      throw;
    }
  });
}

extern "C" int VLIBCUnicodeUTF8StrCaseCmp(const char *sz1, const char *sz2) {
  if (sz1 == nullptr || sz2 == nullptr) {
    VLIBC_SET_ERR(VLIBC_ERR_BADARG);
    return sz1 == nullptr ? -1 : 1;  // never "equal"
  }
  auto a = reinterpret_cast<const unsigned char *>(sz1);
  auto b = reinterpret_cast<const unsigned char *>(sz2);
  for (;;) {
    char32_t ua = NextUnit(&a), ub = NextUnit(&b);
    if (ua != ub) return ua < ub ? -1 : 1;
    if (ua == 0) return 0;
  }
}
