// The directory over libldap: the machine account's ticket, the SASL
// GSSAPI bind, paged searches and the directory-synchronisation control.
#include "ldap_client.h"

#define LDAP_DEPRECATED 0
#include <fcntl.h>
#include <lber.h>
#include <ldap.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openldap.h>
#include <poll.h>
#include <sasl/sasl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "passthrough.h"
#include "text.h"

namespace velkadapter {
namespace {

constexpr char kDirSyncOid[] = "1.2.840.113556.1.4.841";
// Only what the caller may read: the machine account holds no replication
// right, and without this flag the DC refuses the control.
constexpr int kDirSyncObjectSecurity = 0x1;
constexpr char kShowDeletedOid[] = "1.2.840.113556.1.4.417";
constexpr char kShowRecycledOid[] = "1.2.840.113556.1.4.2064";
constexpr int kMaxPageSize = 1000;
constexpr int kConnectSeconds = 15;
// The longest wait for an answer to a bind or another single request.
constexpr int kRequestSeconds = 300;
// The longest wait for the next message of a search. A DC may gather a
// whole result before it sends its first entry (Samba does, also for a
// paged search: minutes at a million accounts), so this is long, and a
// controller that went away is found by TCP keepalive instead: after a
// minute of silence a probe every 10 s, given up after 6 unanswered.
constexpr int kReplySeconds = 3600;
constexpr int kKeepaliveIdle = 60, kKeepaliveInterval = 10, kKeepaliveProbes = 6;

std::string LdapError(LDAP *ld, int code, const char *what) {
  std::string text = std::string(what) + ": " + ldap_err2string(code);
  char *diag = nullptr;
  if (ld != nullptr && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_SUCCESS &&
      diag != nullptr) {
    if (*diag != '\0') text += " (" + std::string(diag) + ")";
    ldap_memfree(diag);
  }
  return text;
}

// ---- the machine account's ticket -------------------------------------------------------

// A credential cache of our own for the length of the bind: the
// environment names it while the ticket is fetched and used, and what was
// there before comes back with the cache's removal.
class MachineTicket {
 public:
  MachineTicket() = default;
  MachineTicket(const MachineTicket &) = delete;
  MachineTicket &operator=(const MachineTicket &) = delete;
  ~MachineTicket() { Remove(); }

  bool Get(std::string *err) {
    char dir[] = "/tmp/velkdb-cc.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      *err = std::string("can't make a private credential cache: ") + std::strerror(errno);
      return false;
    }
    dir_ = dir;
    cache_ = dir_ + "/ccache";
    dir_slot_ = RegisterStopCleanup(dir_);
    cache_slot_ = RegisterStopCleanup(cache_);
    if (const char *old = std::getenv("KRB5CCNAME")) saved_ = std::string(old);
    setenv("KRB5CCNAME", ("FILE:" + cache_).c_str(), 1);
    std::string complaint;
    int rc = RunStockTool("net", {"ads", "kerberos", "kinit", "-P"}, [](std::string_view) {}, err,
                          Stderr::kCapture, &complaint);
    if (rc < 0) return false;
    if (rc != 0 || access(cache_.c_str(), F_OK) != 0) {
      std::string_view why = Trim(complaint.substr(0, complaint.find('\n')));
      *err = "no Kerberos ticket for the machine account (net ads kerberos kinit -P: " +
             (why.empty() ? "exit status " + std::to_string(rc) : std::string(why)) + ")";
      return false;
    }
    return true;
  }

  void Remove() {
    if (dir_.empty()) return;
    unlink(cache_.c_str());
    rmdir(dir_.c_str());
    UnregisterStopCleanup(cache_slot_);
    UnregisterStopCleanup(dir_slot_);
    dir_.clear();
    if (saved_) {
      setenv("KRB5CCNAME", saved_->c_str(), 1);
    } else {
      unsetenv("KRB5CCNAME");
    }
  }

 private:
  std::string dir_, cache_;
  std::optional<std::string> saved_;
  int dir_slot_ = -1, cache_slot_ = -1;
};

// GSSAPI asks for nothing but an authorisation identity, which stays empty.
int SaslInteract(LDAP *, unsigned, void *, void *in) {
  for (auto *i = static_cast<sasl_interact_t *>(in); i->id != SASL_CB_LIST_END; i++) {
    i->result = "";
    i->len = 0;
  }
  return LDAP_SUCCESS;
}

// ---- entries -------------------------------------------------------------------------------

LdapRecord ToRecord(LDAP *ld, LDAPMessage *e) {
  LdapRecord r;
  if (char *dn = ldap_get_dn(ld, e)) {
    r.dn = dn;
    ldap_memfree(dn);
  }
  BerElement *ber = nullptr;
  for (char *a = ldap_first_attribute(ld, e, &ber); a != nullptr;
       a = ldap_next_attribute(ld, e, ber)) {
    const bool sid = EqualNoCase(a, "objectSid"), guid = EqualNoCase(a, "objectGUID");
    if (berval **vals = ldap_get_values_len(ld, e, a)) {
      for (berval **v = vals; *v != nullptr; v++) {
        std::string value((*v)->bv_val, (*v)->bv_len);
        if (sid) value = SidToText(value);
        if (guid) value = GuidToText(value);
        r.attrs.emplace(a, std::move(value));
      }
      ldap_value_free_len(vals);
    }
    ldap_memfree(a);
  }
  if (ber != nullptr) ber_free(ber, 0);
  return r;
}

struct MsgFree {
  void operator()(LDAPMessage *m) const { ldap_msgfree(m); }
};
using Msg = std::unique_ptr<LDAPMessage, MsgFree>;

struct ControlsFree {
  void operator()(LDAPControl **c) const { ldap_controls_free(c); }
};
using Controls = std::unique_ptr<LDAPControl *, ControlsFree>;

// ---- the directory over libldap ---------------------------------------------------------------

class LdapDirectory : public Directory {
 public:
  explicit LdapDirectory(LDAP *ld) : ld_(ld) {}
  ~LdapDirectory() override { ldap_unbind_ext_s(ld_, nullptr, nullptr); }

  bool Search(const std::string &base, Scope scope, const std::string &filter,
              const std::vector<std::string> &attrs, const EntryFn &on_entry,
              std::string *err) override {
    return Paged(base, scope, filter, attrs, {}, on_entry, err);
  }

  bool SearchDeleted(const std::string &base, Scope scope, const std::string &filter,
                     const std::vector<std::string> &attrs, const EntryFn &on_entry,
                     std::string *err) override {
    // Without the first the DC would hide what is asked for: critical. The
    // second adds objects past their deleted state, where there is a
    // recycle bin; a DC without one may ignore it.
    LDAPControl deleted = {const_cast<char *>(kShowDeletedOid), {0, nullptr}, 1};
    LDAPControl recycled = {const_cast<char *>(kShowRecycledOid), {0, nullptr}, 0};
    return Paged(base, scope, filter, attrs, {&deleted, &recycled}, on_entry, err);
  }

  // A search with `extra` controls that follows every page of paged
  // results (one answer for a base search).
  bool Paged(const std::string &base, Scope scope, const std::string &filter,
             const std::vector<std::string> &attrs, const std::vector<LDAPControl *> &extra,
             const EntryFn &on_entry, std::string *err) {
    std::string cookie;
    bool paged = scope != Scope::kBase;
    do {
      LDAPControl *page = nullptr;
      if (paged) {
        berval bv = {static_cast<ber_len_t>(cookie.size()), cookie.data()};
        int rc = ldap_create_page_control(ld_, LdapPageSize(), cookie.empty() ? nullptr : &bv, 1,
                                          &page);
        if (rc != LDAP_SUCCESS) {
          *err = LdapError(ld_, rc, "paged results");
          return false;
        }
      }
      std::vector<LDAPControl *> ctrls = extra;
      if (page != nullptr) ctrls.push_back(page);
      ctrls.push_back(nullptr);
      Controls response;
      int code = Run(base, scope, filter, attrs, ctrls.size() > 1 ? ctrls.data() : nullptr,
                     on_entry, &response, err);
      if (page != nullptr) ldap_control_free(page);
      if (code != LDAP_SUCCESS) return false;
      cookie.clear();
      if (!paged) break;
      LDAPControl *c = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, response.get(), nullptr);
      if (c == nullptr) break;  // everything came in one answer
      ber_int_t estimate = 0;
      berval next = {0, nullptr};
      if (ldap_parse_pageresponse_control(ld_, c, &estimate, &next) != LDAP_SUCCESS) {
        *err = "the DC's paged-results answer can't be read";
        return false;
      }
      cookie.assign(next.bv_val ? next.bv_val : "", next.bv_len);
      ber_memfree(next.bv_val);
    } while (!cookie.empty());
    return true;
  }

  Sync DirSync(const std::string &base, const std::string &filter,
               const std::vector<std::string> &attrs, std::string *cookie,
               const EntryFn &on_entry, std::string *err) override {
    bool first = true;
    for (;;) {
      BerElement *ber = ber_alloc_t(LBER_USE_DER);
      if (ber == nullptr) {
        *err = "out of memory";
        return Sync::kFailed;
      }
      berval in = {static_cast<ber_len_t>(cookie->size()), cookie->data()};
      berval *value = nullptr;
      bool encoded = ber_printf(ber, "{iiO}", kDirSyncObjectSecurity, 0, &in) != -1 &&
                     ber_flatten(ber, &value) == 0;
      ber_free(ber, 1);
      if (!encoded) {
        *err = "can't encode the directory-synchronisation control";
        return Sync::kFailed;
      }
      LDAPControl control = {};
      control.ldctl_oid = const_cast<char *>(kDirSyncOid);
      control.ldctl_value = *value;
      control.ldctl_iscritical = 1;
      LDAPControl *ctrls[] = {&control, nullptr};
      Controls response;
      bool received = false;
      EntryFn counting = [&](LdapRecord &&r, std::string *e) {
        received = true;
        return on_entry(std::move(r), e);
      };
      int code = Run(base, Scope::kSubtree, filter, attrs, ctrls, counting, &response, err);
      ber_bvfree(value);
      if (code != LDAP_SUCCESS) {
        if (code <= 0) return Sync::kFailed;
        // Samba answers a round whole and refuses one over 256 MiB.
        if (code == LDAP_SIZELIMIT_EXCEEDED || code == LDAP_ADMINLIMIT_EXCEEDED)
          return Sync::kTooLarge;
        // A DC that answers, and refuses the very first round of a cookie
        // it was given, refuses the cookie.
        return first && !cookie->empty() && !received ? Sync::kRefused : Sync::kFailed;
      }
      first = false;
      LDAPControl *c = ldap_control_find(kDirSyncOid, response.get(), nullptr);
      ber_int_t more = 0, unused = 0;
      berval out = {0, nullptr};
      BerElement *reply = c ? ber_init(&c->ldctl_value) : nullptr;
      bool parsed = reply != nullptr && ber_scanf(reply, "{iio}", &more, &unused, &out) != LBER_ERROR;
      if (reply != nullptr) ber_free(reply, 1);
      if (!parsed || out.bv_len == 0) {
        ber_memfree(out.bv_val);
        *err = "the DC's answer to the directory-synchronisation control holds no cookie";
        return Sync::kFailed;
      }
      cookie->assign(out.bv_val, out.bv_len);
      ber_memfree(out.bv_val);
      if (more == 0) return Sync::kOk;
    }
  }

  bool Count(const std::string &base, const std::string &filter, long *count,
             std::string *err) override {
    // One page of one entry, no attributes: the DC's answer holds its count.
    LDAPControl *page = nullptr;
    int rc = ldap_create_page_control(ld_, 1, nullptr, 1, &page);
    if (rc != LDAP_SUCCESS) {
      *err = LdapError(ld_, rc, "paged results");
      return false;
    }
    LDAPControl *ctrls[] = {page, nullptr};
    Controls response;
    int code = Run(base, Scope::kSubtree, filter, {"1.1"}, ctrls,
                   [](LdapRecord &&, std::string *) { return true; }, &response, err);
    ldap_control_free(page);
    if (code != LDAP_SUCCESS) return false;
    LDAPControl *c = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, response.get(), nullptr);
    berval next = {0, nullptr};
    ber_int_t estimate = 0;
    if (c == nullptr || ldap_parse_pageresponse_control(ld_, c, &estimate, &next) != LDAP_SUCCESS)
      estimate = 0;
    // A page of none with the cookie ends the search at the DC.
    LDAPControl *end = nullptr;
    if (next.bv_len > 0 && ldap_create_page_control(ld_, 0, &next, 1, &end) == LDAP_SUCCESS) {
      LDAPControl *end_ctrls[] = {end, nullptr};
      Controls ignored;
      std::string unused;
      Run(base, Scope::kSubtree, filter, {"1.1"}, end_ctrls,
          [](LdapRecord &&, std::string *) { return true; }, &ignored, &unused);
      ldap_control_free(end);
    }
    ber_memfree(next.bv_val);
    *count = estimate;
    if (estimate <= 0) *err = "the DC gives no count";
    return estimate > 0;
  }

  bool DefaultNamingContext(std::string *dn, std::string *err) override {
    dn->clear();
    bool ok = Search("", Scope::kBase, "(objectClass=*)", {"defaultNamingContext"},
                     [&](LdapRecord &&r, std::string *) {
                       if (const std::string *v = r.Get("defaultNamingContext")) *dn = *v;
                       return true;
                     },
                     err);
    if (ok && dn->empty()) {
      *err = "the DC names no default naming context";
      return false;
    }
    return ok;
  }

 private:
  // One search request with its answers; the LDAP result code, or -1 when
  // none came (with *err either way on failure).
  int Run(const std::string &base, Scope scope, const std::string &filter,
          const std::vector<std::string> &attrs, LDAPControl **ctrls, const EntryFn &on_entry,
          Controls *response, std::string *err) {
    std::vector<char *> names;
    for (const auto &a : attrs) names.push_back(const_cast<char *>(a.c_str()));
    names.push_back(nullptr);
    int msgid = 0;
    const int ldap_scope = scope == Scope::kBase       ? LDAP_SCOPE_BASE
                           : scope == Scope::kOneLevel ? LDAP_SCOPE_ONELEVEL
                                                       : LDAP_SCOPE_SUBTREE;
    int rc = ldap_search_ext(ld_, base.c_str(), ldap_scope,
                             filter.c_str(), names.data(), 0, ctrls, nullptr, nullptr, 0, &msgid);
    if (rc != LDAP_SUCCESS) {
      *err = LdapError(ld_, rc, "LDAP search");
      return rc > 0 ? rc : -1;
    }
    for (;;) {
      timeval tv = {kReplySeconds, 0};
      LDAPMessage *raw = nullptr;
      int type = ldap_result(ld_, msgid, LDAP_MSG_ONE, &tv, &raw);
      Msg msg(raw);
      if (type <= 0) {
        if (type == 0) {
          *err = "the DC sent nothing for " + std::to_string(kReplySeconds) + " s";
          ldap_abandon_ext(ld_, msgid, nullptr, nullptr);
        } else {
          int code = LDAP_OTHER;
          ldap_get_option(ld_, LDAP_OPT_RESULT_CODE, &code);
          *err = LdapError(ld_, code, "LDAP search");
        }
        return -1;
      }
      if (type == LDAP_RES_SEARCH_ENTRY) {
        if (!on_entry(ToRecord(ld_, msg.get()), err)) {
          ldap_abandon_ext(ld_, msgid, nullptr, nullptr);
          return -1;
        }
        continue;
      }
      if (type != LDAP_RES_SEARCH_RESULT) continue;  // referrals lead to other partitions
      int code = LDAP_OTHER;
      char *text = nullptr;
      LDAPControl **got = nullptr;
      rc = ldap_parse_result(ld_, msg.release(), &code, nullptr, &text, nullptr, &got, 1);
      response->reset(got);
      std::string diag = text ? text : "";
      ldap_memfree(text);
      if (rc != LDAP_SUCCESS) {
        *err = LdapError(ld_, rc, "LDAP search result");
        return -1;
      }
      if (code != LDAP_SUCCESS) {
        *err = std::string("LDAP search of \"") + filter + "\" failed: " + ldap_err2string(code) +
               (diag.empty() ? "" : " (" + diag + ")");
      }
      return code;
    }
  }

  LDAP *ld_;
};

// TCP keepalive on fd, as libldap sets it on the sockets it makes.
bool KeepAlive(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepaliveIdle, sizeof kKeepaliveIdle) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepaliveInterval,
                    sizeof kKeepaliveInterval) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepaliveProbes, sizeof kKeepaliveProbes) == 0;
}

// A TCP connection to the LDAP port of a numeric address, made within
// kConnectSeconds; -1 with *err.
int ConnectTo(const std::string &address, std::string *err) {
  addrinfo hints = {};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  if (getaddrinfo(address.c_str(), "389", &hints, &list) != 0 || list == nullptr) {
    *err = "bad controller address \"" + address + "\"";
    return -1;
  }
  int fd = socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int rc = fd < 0 || !KeepAlive(fd) ? -1 : connect(fd, list->ai_addr, list->ai_addrlen);
  freeaddrinfo(list);
  if (fd >= 0 && rc != 0 && errno == EINPROGRESS) {
    pollfd p = {fd, POLLOUT, 0};
    int soerr = 0;
    socklen_t len = sizeof soerr;
    rc = poll(&p, 1, kConnectSeconds * 1000);
    if (rc == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0) {
      rc = 0;
    } else {
      errno = rc == 0 ? ETIMEDOUT : soerr;
      rc = -1;
    }
  }
  if (rc != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    *err = "can't reach the controller at " + address + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int LdapPageSize() {
  const char *env = std::getenv("VELK_LDAP_PAGE_SIZE");
  if (env == nullptr) return kMaxPageSize;
  char *end = nullptr;
  long v = std::strtol(env, &end, 10);
  return *env != '\0' && *end == '\0' && v >= 1 && v <= kMaxPageSize ? static_cast<int>(v)
                                                                     : kMaxPageSize;
}

std::unique_ptr<Directory> OpenDirectory(const std::string &dc_host, const std::string &address,
                                         std::string *err) {
  if (dc_host.empty() || dc_host.find_first_of("/:?#@ \t\r\n") != std::string::npos) {
    *err = "bad controller name \"" + dc_host + "\"";
    return nullptr;
  }
  const std::string url = "ldap://" + dc_host;
  LDAP *ld = nullptr;
  int rc = LDAP_SUCCESS;
  if (address.empty()) {
    rc = ldap_initialize(&ld, url.c_str());
  } else {
    // The address the lookup reached: no name to resolve on the way.
    int fd = ConnectTo(address, err);
    if (fd < 0) return nullptr;
    rc = ldap_init_fd(fd, LDAP_PROTO_TCP, url.c_str(), &ld);
    if (rc != LDAP_SUCCESS) close(fd);
  }
  if (rc != LDAP_SUCCESS) {
    *err = LdapError(nullptr, rc, "LDAP");
    return nullptr;
  }
  auto dir = std::make_unique<LdapDirectory>(ld);
  int v3 = LDAP_VERSION3;
  timeval connect = {kConnectSeconds, 0}, op = {kRequestSeconds, 0};
  int idle = kKeepaliveIdle, interval = kKeepaliveInterval, probes = kKeepaliveProbes;
  // The ticket is for the name as given: the DC's address has no reverse
  // record to canonicalise it by. Nothing goes without at least the
  // integrity layer of the SASL session (a DC insists on sealing anyway).
  ber_len_t min_ssf = 1;
  if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_X_SASL_SSF_MIN, &min_ssf) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &connect) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_TIMEOUT, &op) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_X_KEEPALIVE_IDLE, &idle) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_X_KEEPALIVE_INTERVAL, &interval) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_X_KEEPALIVE_PROBES, &probes) != LDAP_OPT_SUCCESS) {
    *err = "can't set the LDAP options";
    return nullptr;
  }
  MachineTicket ticket;
  if (!ticket.Get(err)) return nullptr;
  rc = ldap_sasl_interactive_bind_s(ld, nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET,
                                    SaslInteract, nullptr);
  ticket.Remove();
  if (rc != LDAP_SUCCESS) {
    *err = LdapError(ld, rc, ("SASL GSSAPI bind to " + dc_host).c_str());
    return nullptr;
  }
  return dir;
}

std::string GuidToText(std::string_view b) {
  if (b.size() != 16) return {};
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string text;
  char hex[3];
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(b[kOrder[i]]));
    text += hex;
  }
  return text;
}

std::string GuidFilterValue(std::string_view text) {
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string digits;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return {};
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      digits.push_back(c);
    } else {
      return {};
    }
  }
  if (text.size() != 36 || digits.size() != 32) return {};
  // Byte i of the text form is byte kOrder[i] of the binary one.
  std::string bytes[16];
  for (int i = 0; i < 16; i++) bytes[kOrder[i]] = digits.substr(2 * i, 2);
  std::string out;
  for (const auto &b : bytes) out += "\\" + b;
  return out;
}

}  // namespace velkadapter
