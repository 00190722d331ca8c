// "net getauthuser" output ("DOMAIN\user%password"), read as the library
// reads it (its first line, at most 1023 bytes) into three caller buffers
// of any size: each field cut to its buffer and NUL-terminated there.
//
// Input: three bytes for the buffer sizes, then the output.
#include "fuzz.h"
#include "kerberos/account.h"
#include "kerberos/tool_output.h"

namespace {

void CheckCut(const fuzz::Buffer &buf, std::string_view want) {
  const std::string_view got = buf.Text();
  FUZZ_CHECK(got == want.substr(0, std::min(want.size(), buf.size() - 1)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  fuzz::Buffer domain(fuzz::SizeFrom(data[0])), user(fuzz::SizeFrom(data[1])),
      pass(fuzz::SizeFrom(data[2]));
  fuzz::Stream in(fuzz::AsText(data + 3, size - 3));
  char line[1024];
  if (!velk::kerberos::ReadCappedLine(in.get(), line, sizeof line)) return 0;
  FUZZ_CHECK(std::memchr(line, '\0', sizeof line) != nullptr);
  domain.get()[0] = user.get()[0] = pass.get()[0] = '\0';

  const int rc = velk::kerberos::ParseAuthUserLine(line, domain.get(), static_cast<int>(domain.size()),
                                                   user.get(), static_cast<int>(user.size()),
                                                   pass.get(), static_cast<int>(pass.size()));
  std::string_view rest(line), want_domain;
  if (size_t slash = rest.find('\\'); slash != std::string_view::npos) {
    want_domain = rest.substr(0, slash);
    rest.remove_prefix(slash + 1);
  }
  CheckCut(domain, want_domain);
  const size_t pct = rest.find('%');
  FUZZ_CHECK(rc == (pct == std::string_view::npos ? -1 : 0));
  if (rc != 0) return 0;
  CheckCut(user, rest.substr(0, pct));
  std::string_view password = rest.substr(pct + 1);
  CheckCut(pass, password.substr(0, password.find('\n')));
  return 0;
}
