// Owners for libkrb5's objects, for the login and for whoever reads the
// caches back.
#ifndef VELK_KERBEROS_KRB5_OWNERS_H
#define VELK_KERBEROS_KRB5_OWNERS_H

#include <krb5.h>

#include <memory>
#include <type_traits>

namespace velk::kerberos {

// All but the context need the context that
// made them, so it is declared first and outlives them.
struct ContextFree {
  void operator()(krb5_context c) const { krb5_free_context(c); }
};
using Context = std::unique_ptr<std::remove_pointer_t<krb5_context>, ContextFree>;

struct CcacheClose {
  krb5_context ctx;
  void operator()(krb5_ccache cc) const { krb5_cc_close(ctx, cc); }
};
using Ccache = std::unique_ptr<std::remove_pointer_t<krb5_ccache>, CcacheClose>;

struct PrincipalFree {
  krb5_context ctx;
  void operator()(krb5_principal p) const { krb5_free_principal(ctx, p); }
};
using Principal = std::unique_ptr<std::remove_pointer_t<krb5_principal>, PrincipalFree>;

struct UnparsedNameFree {
  krb5_context ctx;
  void operator()(char *name) const { krb5_free_unparsed_name(ctx, name); }
};
using UnparsedName = std::unique_ptr<char, UnparsedNameFree>;

struct InitCredsOptFree {
  krb5_context ctx;
  void operator()(krb5_get_init_creds_opt *o) const { krb5_get_init_creds_opt_free(ctx, o); }
};
using InitCredsOpt = std::unique_ptr<krb5_get_init_creds_opt, InitCredsOptFree>;

}  // namespace velk::kerberos

#endif  // VELK_KERBEROS_KRB5_OWNERS_H
