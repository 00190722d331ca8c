// Kerberos login with a password through MIT libkrb5: the join's login (with
// krb5.conf and the clock set first) and the plain kinit. The credential
// cache is chosen as MIT kinit chooses it in a cache collection, so that the
// system's tools and Samba's net find the ticket where they look.
#include <krb5.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "frame/c_edge.h"
#include "frame/log.h"
#include "frame/text.h"
#include "kerberos/krb5_login.h"
#include "kerberos/krb5_owners.h"
#include "velkwins.h"

namespace velk::kerberos {
namespace {

constexpr char kSource[] = "domain_do_krb5login";
constexpr char kSyncDcTime[] = "/usr/velk/sbin/velksyncdctime";

// The contents of credentials the library filled in.
class Creds {
 public:
  Creds(krb5_context ctx, krb5_principal me) : ctx_(ctx), me_(me) {}
  Creds(const Creds &) = delete;
  Creds &operator=(const Creds &) = delete;
  ~Creds() {
    // Should the library ever hand back our own principal, it stays ours.
    if (creds_.client == me_) creds_.client = nullptr;
    krb5_free_cred_contents(ctx_, &creds_);
  }
  krb5_creds *get() { return &creds_; }

 private:
  krb5_context ctx_;
  krb5_principal me_;
  krb5_creds creds_{};
};

// Runs Krb5LoginEnd however the login ends.
class Login {
 public:
  Login() = default;
  Login(const Login &) = delete;
  Login &operator=(const Login &) = delete;
  ~Login() { Krb5LoginEnd(&ctx_); }
  Krb5LoginCtx *get() { return &ctx_; }

 private:
  Krb5LoginCtx ctx_{};
};

}  // namespace

int DoKrb5Login(const VELKWinsJoinParam *pParam, int bUseDCList) {
  VELK_CHECK_ARG(pParam != nullptr, "((void *)0) != pParam");
  std::string realm(frame::FieldText(pParam->szRealm));
  if (realm == "*") return -1;
  // The join checks these before it calls; another caller gets refused
  // before krb5.conf is touched.
  VELK_CHECK_ARG(pParam->szUser != nullptr, "((void *)0) != pParam->szUser");
  VELK_CHECK_ARG(pParam->szPassword != nullptr, "NULL != pParam->szPassword");
  // The clock tool takes the realm as a plain argument.
  VELK_CHECK_ARG(realm[0] != '-', "'-' != *pParam->szRealm");

  int result = -1;
  for (int attempt = 0; attempt < 2; attempt++) {
    // The second try leaves the KDCs to the address list alone.
    int dns_lookup = attempt == 0 ? 1 : 0;
    if (VELKWinsCreateKrb5Conf(pParam, bUseDCList, dns_lookup) == -1) {
      VELK_LOG_ERR("%s:%d can't create krb5 conf", kSource, __LINE__);
      VELKWinsJoinStateSet("VELKWinsDoKrb5Login", "Error System.");
      return attempt == 0 ? -1 : result;
    }
    // A clock too far from the KDC's fails the login; the tool's own
    // verdict does not matter here.
    VLIBCExec(kSyncDcTime, realm.c_str(), nullptr, nullptr, nullptr);
    result = KinitWithKrb5lib(pParam);
    if (result == 0) {
      VELK_LOG_ERR("%s:%d kinit success", kSource, __LINE__);
      return 0;
    }
    if (bUseDCList != 1) break;
  }
  VELK_LOG_ERR("%s:%d kinit failed", kSource, __LINE__);
  return result;
}

namespace {

int Kinit(const char *szUPN, const char *szPassword) {
  VELK_CHECK_ARG(szUPN != nullptr, "((void *)0) != szUPN");
  VELK_CHECK_ARG(szPassword != nullptr, "NULL != szPassword");
  int stored = -1;
  {
    Login login;
    if (Krb5LoginBegin(szUPN, login.get()) == 1)
      stored = Krb5LoginGetCreds(szPassword, login.get());
  }
  VELK_LOG_ERR("%s:%d kinit %s", kSource, __LINE__, stored == 1 ? "success" : "failed");
  if (stored == 1) return 0;
  return stored == 0 ? 1 : -1;
}

}  // namespace

std::string JoinPrincipalText(const char *szUser, const char *szRealm) {
  // The backslash is libkrb5's escape character: the parsed name is still "-user".
  const char *prefix = szUser[0] == '-' ? "\\" : "";
  char text[1024];
  std::snprintf(text, sizeof text, "%s%s@%s", prefix, szUser, szRealm);
  return text;
}

int KinitWithKrb5lib(const VELKWinsJoinParam *pParam) {
  if (pParam == nullptr || pParam->szUser == nullptr || pParam->szPassword == nullptr) return -1;
  std::string principal =
      JoinPrincipalText(pParam->szUser, std::string(frame::FieldText(pParam->szRealm)).c_str());
  int stored;
  {
    Login login;
    if (Krb5LoginBegin(principal.c_str(), login.get()) != 1) return -1;
    stored = Krb5LoginGetCreds(pParam->szPassword, login.get());
  }
  if (stored == -1) return -1;
  if (stored == 1) return 0;
  // Whatever the KDC said: this is the text the join's callers know.
  VELKWinsJoinStateSet("KinitWithKrb5lib",
                       "Client not found in Kerberos database while getting initial credentials");
  return 1;
}

int Krb5LoginBegin(const char *szPrincipal, Krb5LoginCtx *pCtx) {
  if (szPrincipal == nullptr || pCtx == nullptr) return 0;

  krb5_context raw_ctx = nullptr;
  if (krb5_init_context(&raw_ctx) != 0) {
    VELK_LOG_ERR("%s:%d initial krb5 lib err", kSource, __LINE__);
    return 0;
  }
  Context context(raw_ctx);

  krb5_ccache raw_def = nullptr;
  if (krb5_cc_default(raw_ctx, &raw_def) != 0) {
    VELK_LOG_ERR("%s:%d get default ccache error", kSource, __LINE__);
    return 0;
  }
  Ccache defcache(raw_def, CcacheClose{raw_ctx});
  const char *deftype = krb5_cc_get_type(raw_ctx, raw_def);
  krb5_principal raw_def_princ = nullptr;
  if (krb5_cc_get_principal(raw_ctx, raw_def, &raw_def_princ) != 0) raw_def_princ = nullptr;
  Principal defcache_princ(raw_def_princ, PrincipalFree{raw_ctx});

  krb5_principal raw_me = nullptr;
  if (krb5_parse_name_flags(raw_ctx, szPrincipal, 0, &raw_me) != 0) {
    VELK_LOG_ERR("%s:%d parsing principal name error %s", kSource, __LINE__, szPrincipal);
    return 0;
  }
  Principal me(raw_me, PrincipalFree{raw_ctx});

  Ccache out(nullptr, CcacheClose{raw_ctx});
  int switch_to_cache = 0;
  if (krb5_cc_support_switch(raw_ctx, deftype)) {
    krb5_ccache raw_out = nullptr;
    krb5_error_code rc = krb5_cc_cache_match(raw_ctx, me.get(), &raw_out);
    if (rc == 0) {
      out.reset(raw_out);
      switch_to_cache = 1;
    } else if (rc == KRB5_CC_NOTFOUND) {
      // The default cache belongs to someone else: leave it to them.
      if (defcache_princ) {
        if (krb5_cc_new_unique(raw_ctx, deftype, nullptr, &raw_out) != 0) {
          VELK_LOG_ERR("%s:%d generating new cache", kSource, __LINE__);
          return 0;
        }
        out.reset(raw_out);
        switch_to_cache = 1;
      }
    } else {
      VELK_LOG_ERR("%s:%d searching for ccache for  %s", kSource, __LINE__, szPrincipal);
      return 0;
    }
  }
  if (!out) out = std::move(defcache);

  char *raw_name = nullptr;
  if (krb5_unparse_name(raw_ctx, me.get(), &raw_name) != 0) {
    VELK_LOG_ERR("%s:%d unparsing name", kSource, __LINE__);
    return 0;
  }
  UnparsedName name(raw_name, UnparsedNameFree{raw_ctx});
  VELK_LOG_ERR("%s:%d using principal: %s", kSource, __LINE__, name.get());

  pCtx->name = name.release();
  pCtx->me = me.release();
  pCtx->out_cc = out.release();
  pCtx->switch_to_cache = switch_to_cache;
  pCtx->context = context.release();
  return 1;
}

int Krb5LoginGetCreds(const char *szPassword, Krb5LoginCtx *pCtx) {
  if (szPassword == nullptr || pCtx == nullptr || pCtx->context == nullptr ||
      pCtx->out_cc == nullptr || pCtx->me == nullptr)
    return -1;
  krb5_context ctx = pCtx->context;

  krb5_get_init_creds_opt *raw_opt = nullptr;
  if (krb5_get_init_creds_opt_alloc(ctx, &raw_opt) != 0) return -1;
  InitCredsOpt opt(raw_opt, InitCredsOptFree{ctx});
  if (krb5_get_init_creds_opt_set_out_ccache(ctx, opt.get(), pCtx->out_cc) != 0) return -1;

  Creds creds(ctx, pCtx->me);
  if (krb5_get_init_creds_password(ctx, creds.get(), pCtx->me, szPassword, nullptr, nullptr, 0,
                                   nullptr, opt.get()) != 0) {
    VELK_LOG_ERR("%s:%d Password incorrect", kSource, __LINE__);
    return 0;
  }
  if (pCtx->switch_to_cache != 0 && krb5_cc_switch(ctx, pCtx->out_cc) != 0)
    VELK_LOG_ERR("%s:%d switching to new ccache error", kSource, __LINE__);
  return 1;
}

void Krb5LoginEnd(Krb5LoginCtx *pCtx) {
  if (pCtx == nullptr) return;
  // Taken over by owners that release them in the right order: the
  // context last. Closing the cache keeps what was stored in it.
  krb5_context ctx = pCtx->context;
  Context context(ctx);
  Ccache out(pCtx->out_cc, CcacheClose{ctx});
  Principal me(pCtx->me, PrincipalFree{ctx});
  UnparsedName name(pCtx->name, UnparsedNameFree{ctx});
  *pCtx = Krb5LoginCtx{};
}

}  // namespace velk::kerberos

using velk::frame::Guard;

extern "C" int VELKWinsDoKrb5Login(const VELKWinsJoinParam *pParam, int bUseDCList) {
  return Guard("domain_do_krb5login",
               [&] { return velk::kerberos::DoKrb5Login(pParam, bUseDCList); });
}

extern "C" int VELKWinsKinit(const char *szUPN, const char *szPassword) {
  return Guard("domain_do_krb5login", [&] { return velk::kerberos::Kinit(szUPN, szPassword); });
}
