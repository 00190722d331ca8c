// DNs and SIDs as the directory gives them.
#include "velkdb_dn.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "text.h"

namespace velkadapter {
namespace {

// Cuts DNs at their unescaped commas, decodes escapes, and reads numbers from SIDs and attribute
// texts. FirstRdnEnd decides where an RDN ends for the other functions, which cut first and call
// Unescape on a single value afterwards, so a decoded comma can't be taken for a separator.
// Nothing is kept between calls.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

size_t FirstRdnEnd(std::string_view dn) {
  for (size_t i = 0; i < dn.size(); i++) {
    if (dn[i] == '\\') {
      // Skipping one character is enough for "\2C" too, as the second hex digit is no comma.
      i++;
    } else if (dn[i] == ',') {
      return i;
    }
  }
  return std::string_view::npos;
}

void ForEachRdn(std::string_view dn, const std::function<void(std::string_view rdn)> &each) {
  while (!dn.empty()) {
    size_t end = FirstRdnEnd(dn);
    each(dn.substr(0, end));
    if (end == std::string_view::npos) break;
    dn.remove_prefix(end + 1);
  }
}

bool Unescape(std::string_view in, std::string *out) {
  out->clear();
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '\\') {
      out->push_back(in[i]);
      continue;
    }
    // A backslash with nothing after it is the one broken escape; *out then holds what was decoded
    // before it.
    if (i + 1 >= in.size()) return false;
    int hi = HexValue(in[i + 1]);
    int lo = i + 2 < in.size() ? HexValue(in[i + 2]) : -1;
    // Two hex digits make one byte: "\0A" is 0 * 16 + 10, a line feed. Otherwise the character
    // after the backslash is taken literally, as in "\,".
    if (hi >= 0 && lo >= 0) {
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(in[++i]);
    }
  }
  return true;
}

bool FitsLine(std::string_view s) {
  // The explicit length 4 keeps the NUL in the set; without it the literal would end there.
  return !s.empty() && s.find_first_of(std::string_view("\t\r\n\0", 4)) == std::string_view::npos;
}

std::string EscapeLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\t') out += "\\09";
    else if (c == '\r') out += "\\0D";
    else if (c == '\n') out += "\\0A";
    else out.push_back(c);
  }
  return out;
}

bool ParseInt64(std::string_view s, int64_t *v) {
  // The longest value, "-9223372036854775808", has 20 characters.
  if (s.empty() || s.size() > 20) return false;
  std::string copy(s);
  char *end = nullptr;
  errno = 0;
  long long x = std::strtoll(copy.c_str(), &end, 10);
  if (errno != 0 || end != copy.c_str() + copy.size()) return false;
  *v = x;
  return true;
}

std::string ParentDn(std::string_view dn) {
  size_t end = FirstRdnEnd(dn);
  if (end == std::string_view::npos) return {};
  dn.remove_prefix(end + 1);
  while (!dn.empty() && dn[0] == ' ') dn.remove_prefix(1);
  return std::string(dn);
}

bool FirstRdnValue(std::string_view dn, std::string_view type, std::string *value) {
  std::string_view rdn = dn.substr(0, FirstRdnEnd(dn));
  size_t eq = rdn.find('=');
  if (eq == std::string_view::npos || !EqualNoCase(rdn.substr(0, eq), type)) return false;
  return Unescape(rdn.substr(eq + 1), value);
}

std::string DnsNameOfDn(std::string_view dn) {
  std::string dns;
  ForEachRdn(dn, [&](std::string_view rdn) {
    std::string value;
    if (rdn.size() > 3 && EqualNoCase(rdn.substr(0, 3), "DC=") && Unescape(rdn.substr(3), &value)) {
      if (!dns.empty()) dns.push_back('.');
      dns += LowerAscii(value);
    }
  });
  return dns;
}

bool RidInDomain(std::string_view sid, std::string_view domain_sid, uint32_t *rid) {
  // The dash must follow directly, or domain "S-1-5-21-1-2-3" would claim "S-1-5-21-1-2-30-500".
  if (domain_sid.empty() || sid.size() <= domain_sid.size() + 1 ||
      sid.substr(0, domain_sid.size()) != domain_sid || sid[domain_sid.size()] != '-')
    return false;
  std::string_view tail = sid.substr(domain_sid.size() + 1);
  // Ten digits can't overflow the 64-bit sum, so the range check below sees the true value.
  if (tail.size() > 10) return false;
  uint64_t v = 0;
  for (char c : tail) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  *rid = static_cast<uint32_t>(v);
  return true;
}

bool LockoutSeconds(std::string_view value, int64_t *seconds) {
  int64_t v = 0;
  if (!ParseInt64(value, &v)) return false;
  // Negating INT64_MIN would overflow, so it skips the division. Other values lose their sign:
  // -18000000000 becomes 1800 seconds.
  if (v == INT64_MIN) {
    *seconds = v;
  } else {
    *seconds = (v < 0 ? -v : v) / 10000000;
  }
  return true;
}

}  // namespace velkadapter
