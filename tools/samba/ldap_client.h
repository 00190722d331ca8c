// Reading the directory over LDAP with OpenLDAP's client library, bound
// with SASL GSSAPI as the machine account.
//
// The machine account's ticket comes from stock "net ads kerberos kinit -P"
// into a credential cache of our own (a fresh directory of mode 0700); it
// is needed only for the bind and is removed right after it, whether the
// bind worked or not, and by the fetch's stop handler when it is stopped.
// Entries are handed over one by one as they arrive, so that a search's
// memory does not grow with the domain. Values are the bytes the DC holds
// (free text with line breaks, blank lines or bytes that are not UTF-8
// included), but for objectSid and objectGUID, which are given in their
// text forms ("S-1-5-21-...", "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx").
#ifndef VELK_TOOLS_SAMBA_LDAP_CLIENT_H
#define VELK_TOOLS_SAMBA_LDAP_CLIENT_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ads_search.h"

namespace velkadapter {

// One entry; false (with *err) stops the search, which then fails.
using EntryFn = std::function<bool(LdapRecord &&entry, std::string *err)>;

enum class Scope { kBase, kOneLevel, kSubtree };

// The directory as the fetch reads it. Over libldap (OpenDirectory); the
// tests put their own behind it.
class Directory {
 public:
  virtual ~Directory() = default;

  // A search that follows every page of paged results.
  virtual bool Search(const std::string &base, Scope scope, const std::string &filter,
                      const std::vector<std::string> &attrs, const EntryFn &on_entry,
                      std::string *err) = 0;

  // The changes since *cookie (empty: everything) under `base` that match
  // `filter`, as the directory-synchronisation control gives them with
  // object security (only what the caller may read): a changed entry holds
  // the attributes of `attrs` that changed, its objectGUID and its DN.
  // Every round the DC says has more is followed; on success *cookie is the
  // last one. kRefused: the DC would not take the cookie (nothing was handed
  // over); kTooLarge: the DC would not give an answer that large (its size
  // limit; what was handed over is not the whole); kFailed: any other
  // failure.
  enum class Sync { kOk, kRefused, kTooLarge, kFailed };
  virtual Sync DirSync(const std::string &base, const std::string &filter,
                       const std::vector<std::string> &attrs, std::string *cookie,
                       const EntryFn &on_entry, std::string *err) = 0;

  // A search as Search() does it that also shows deleted objects (the
  // show-deleted control, critical; show-recycled where the DC knows it),
  // as far as the DC lets this account see them.
  virtual bool SearchDeleted(const std::string &base, Scope scope, const std::string &filter,
                             const std::vector<std::string> &attrs, const EntryFn &on_entry,
                             std::string *err) = 0;

  // How many entries a subtree search of `filter` gives, as the DC counts
  // them for paged results without sending them; false when the DC gives no
  // such count (an estimate of 0) or the search fails.
  virtual bool Count(const std::string &base, const std::string &filter, long *count,
                     std::string *err) = 0;

  // The naming context of the domain the DC serves ("DC=corp,DC=example").
  virtual bool DefaultNamingContext(std::string *dn, std::string *err) = 0;
};

// Entries per page of paged results: 1000 (the most Windows' default
// MaxPageSize lets through), or VELK_LDAP_PAGE_SIZE when it holds a number
// from 1 to 1000 (for proving that every page is followed).
int LdapPageSize();

// Connects to the controller at `address` (numeric; empty: `dc_host` is
// looked up) and binds as the machine account for the controller's DNS
// host name `dc_host` (Kerberos needs the name; the address has no reverse
// record). Null with *err on failure.
std::unique_ptr<Directory> OpenDirectory(const std::string &dc_host, const std::string &address,
                                         std::string *err);

// The opener the fetch uses; the tests give one of their own.
using DirectoryOpener = std::function<std::unique_ptr<Directory>(
    const std::string &dc_host, const std::string &address, std::string *err)>;

// The text forms of binary values.
std::string GuidToText(std::string_view binary);  // empty unless 16 bytes
// "xxxxxxxx-..." as the bytes of the filter value that matches it
// ("\\2b\\af..."); empty when `text` is not a GUID's text form.
std::string GuidFilterValue(std::string_view text);

// The stop handler's part: registers a path to remove when the fetch is
// stopped by a signal (files first, then directories); -1 when full.
int RegisterStopCleanup(const std::string &path);
void UnregisterStopCleanup(int slot);

}  // namespace velkadapter

#endif  // VELK_TOOLS_SAMBA_LDAP_CLIENT_H
