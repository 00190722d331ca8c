#include "kerberos_cause.h"

#include <krb5.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"

namespace velkwin {
namespace {

// A value goes into the profile only when it can't change its shape.
bool ProfileSafe(const std::string &s) {
  // A newline could begin another setting and a brace could end the realm's block, so these refuse
  // the whole value. Where char is signed, bytes from 0x80 up are negative and are refused too.
  if (s.empty()) return false;
  for (char c : s)
    if (c <= ' ' || c == '{' || c == '}' || c == '=' || c == '#' || c == ';' || c == 0x7f)
      return false;
  return true;
}

// "DOMAIN\user" and "user" become user@REALM; "user@realm" stays.
std::string Principal(const std::string &user, const std::string &realm) {
  if (user.find('@') != std::string::npos) return user;
  size_t slash = user.find('\\');
  return (slash == std::string::npos ? user : user.substr(slash + 1)) + "@" + realm;
}

struct Context {
  krb5_context ctx = nullptr;
  krb5_principal client = nullptr;
  krb5_get_init_creds_opt *opt = nullptr;
  // Runs on every return of KerberosCause, however far the setup got. The context goes last
  // because freeing the other two needs it.
  ~Context() {
    if (opt) krb5_get_init_creds_opt_free(ctx, opt);
    if (client) krb5_free_principal(ctx, client);
    if (ctx) krb5_free_context(ctx);
  }
};

// A file cache (KRB5CCNAME=FILE:/dev/null, as a web console's bridge sets
// it) where the login can't store its ticket fails the join whatever the
// password: that is the cause to name, not the password.
std::string UnwritableCache() {
  const char *env = getenv("KRB5CCNAME");
  if (env == nullptr || *env == '\0') return "";
  std::string name = env, path;
  if (name.rfind("FILE:", 0) == 0)
    path = name.substr(5);
  else if (name.find(':') == std::string::npos)
    path = name;
  else
    return "";
  struct stat st;
  bool ok;
  if (stat(path.c_str(), &st) == 0) {
    ok = S_ISREG(st.st_mode) && access(path.c_str(), W_OK) == 0;
  } else {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    ok = access(dir.c_str(), W_OK) == 0;
  }
  if (ok) return "";
  return "the Kerberos credential cache " + name +
         " (KRB5CCNAME) can't be written: run the join without that variable, or with a "
         "cache it can write";
}

}  // namespace

std::string KerberosCause(const std::string &realm, const std::vector<std::string> &kdcs,
                          const std::string &user, const char *password) {
  if (std::string cache = UnwritableCache(); !cache.empty()) return cache;
  if (!ProfileSafe(realm)) return "";
  std::string profile = "[libdefaults]\n\tdefault_realm = " + realm +
                        "\n\tdns_lookup_realm = false\n\tdns_lookup_kdc = " +
                        (kdcs.empty() ? "true" : "false") + "\n[realms]\n\t" + realm + " = {\n";
  std::string where;
  for (const std::string &k : kdcs) {
    if (!ProfileSafe(k)) return "";
    profile += "\t\tkdc = " + k + "\n";
    where += (where.empty() ? "" : ", ") + k;
  }
  profile += "\t}\n";
  char path[] = "/tmp/velkwin-krb5.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  bool written = write(fd, profile.data(), profile.size()) == static_cast<ssize_t>(profile.size());
  close(fd);
  std::string cause;
  Context c;
  // Only this profile, so that whatever krb5.conf holds after the join's
  // restore plays no part.
  const char *old = getenv("KRB5_CONFIG");
  std::string saved = old ? old : "";
  if (written) setenv("KRB5_CONFIG", path, 1);
  krb5_error_code rc = written ? krb5_init_context(&c.ctx) : -1;
  if (old) setenv("KRB5_CONFIG", saved.c_str(), 1); else unsetenv("KRB5_CONFIG");
  unlink(path);
  if (rc != 0) return "";
  const std::string principal = Principal(user, realm);
  if (krb5_parse_name(c.ctx, principal.c_str(), &c.client) != 0 ||
      krb5_get_init_creds_opt_alloc(c.ctx, &c.opt) != 0)
    return "";
  // No pre-authentication: the KDC then says whether the user exists
  // without counting a try of the password against the account's lockout.
  krb5_get_init_creds_opt_set_preauth_list(c.opt, nullptr, 0);
  krb5_get_init_creds_opt_set_tkt_life(c.opt, 60);
  krb5_creds creds;
  rc = krb5_get_init_creds_password(c.ctx, &creds, c.client, password, nullptr, nullptr, 0,
                                    nullptr, c.opt);
  if (rc == 0) {
    krb5_free_cred_contents(c.ctx, &creds);
    return "";
  }
  const std::string kdc_text = where.empty() ? "found through DNS" : "at " + where;
  switch (rc) {
    case KRB5KDC_ERR_PREAUTH_REQUIRED:
    case KRB5KDC_ERR_PREAUTH_FAILED:
    case KRB5KRB_AP_ERR_BAD_INTEGRITY:
      return "the password of " + principal + " is wrong";
    case KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN:
      return "the domain has no user " + principal;
    case KRB5_KDC_UNREACH:
    case KRB5_REALM_CANT_RESOLVE:
    case KRB5_REALM_UNKNOWN:
      return "no KDC of " + realm + " answered (" + kdc_text + ", port 88)";
    case KRB5KDC_ERR_CLIENT_REVOKED:
      return "the account " + principal + " is disabled or locked";
    case KRB5KDC_ERR_KEY_EXP:
      return "the password of " + principal + " has expired";
    case KRB5KRB_AP_ERR_SKEW:
      return "this appliance's clock is too far off the domain controller's";
    default: {
      const char *m = krb5_get_error_message(c.ctx, rc);
      cause = std::string("the KDC said: ") + (m ? m : "an unknown error");
      krb5_free_error_message(c.ctx, m);
      return cause;
    }
  }
}

}  // namespace velkwin
