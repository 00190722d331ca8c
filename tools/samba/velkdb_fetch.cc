// The fetch (in full, or the changes since the last one).
#include "velkdb_fetch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dirsync.h"
#include "frame/replacement.h"
#include "text.h"
#include "velkdb_dn.h"
#include "velkdb_domain.h"
#include "velkdb_files.h"
#include "velkdb_kind_writer.h"

namespace velkadapter {
namespace {

constexpr char kAccountsFilter[] =
    "(|(objectCategory=Person)(&(objectCategory=group)(!(groupType=-2147483643))))";

// What an account's row is made of. "name" changes with every rename or
// move, so that the synchronisation control reports those too.
const std::vector<std::string> kAccountAttrs = {
    "objectGUID",      "sAMAccountName", "objectSid",   "sAMAccountType",
    "userAccountControl", "accountExpires", "lockoutTime", "pwdLastSet",
    "groupType",       "managedBy",      "displayName", "mail",
    "description",     "physicalDeliveryOfficeName", "telephoneNumber", "title",
    "department",      "company",        "name"};

// userAccountControl: the account is another domain's trust.
constexpr int64_t kUacInterdomainTrust = 0x800;

// An entry as an account of the domain: a user or group with one name, one
// SID of this domain, its GUID and texts that fit a raw-list line. False
// for anything else (contacts, foreign principals, other domains' built-ins
// and trust accounts, objects that are deleted).
bool ToAccount(const LdapRecord &r, const Domain &d, Account *a) {
  if (r.dn.empty() || r.Count("sAMAccountName") != 1 || r.Count("objectSid") != 1 ||
      r.Count("sAMAccountType") != 1 || r.Count("objectGUID") != 1 ||
      r.Get("objectGUID")->empty())
    return false;
  if (const std::string *deleted = r.Get("isDeleted"); deleted && EqualNoCase(*deleted, "TRUE"))
    return false;
  int64_t type = 0;
  if (!ParseInt64(*r.Get("sAMAccountType"), &type)) return false;
  // 0x3...: user accounts; 0x1... and 0x2...: groups and aliases.
  switch (type >> 28) {
    case 3: a->kind = kUser; break;
    case 1:
    case 2: a->kind = kGroup; break;
    default: return false;
  }
  int64_t uac = 0;
  if (const std::string *v = r.Get("userAccountControl");
      v && ParseInt64(*v, &uac) && (uac & kUacInterdomainTrust) != 0)
    return false;
  a->name = r.Get("sAMAccountName");
  a->dn = &r.dn;
  a->guid = r.Get("objectGUID");
  a->record = &r;
  // The full database takes the DN as it is; the raw list escapes what
  // its tab-separated line can't carry (a CN may hold a tab).
  return RidInDomain(*r.Get("objectSid"), d.sid, &a->rid) && FitsLine(*a->name) &&
         FitsLine(EscapeLineBreaks(*a->dn));
}

class Fetch {
 public:
  Fetch(const Domain &d, int64_t now) : domain_(d), now_(now) {}

  // `incremental`: the changes go into copies of the current databases,
  // and a kind that nothing changes keeps its files.
  bool Open(bool incremental, std::string *err) {
    incremental_ = incremental;
    for (Kind k : {kUser, kGroup})
      if (!writers_[k].Open(k, domain_, incremental ? CurrentFullDb(k) : std::string(), err))
        return false;
    return true;
  }

  // One entry of the filter, as it arrives: an account's row, or, for any
  // other object, its GUID among the others. After changes, whatever the
  // object was before goes first.
  bool Take(const LdapRecord &r, std::string *err) {
    const std::string *guid = r.Get("objectGUID");
    if (const std::string *del = r.Get("isDeleted"); del && EqualNoCase(*del, "TRUE"))
      return !incremental_ || guid == nullptr || Remove(*guid, err);
    if (incremental_ && guid != nullptr && !Remove(*guid, err)) return false;
    Account a;
    if (ToAccount(r, domain_, &a)) return writers_[a.kind].Add(a, now_, err);
    return guid == nullptr || guid->empty() || writers_[kUser].AddOther(*guid, err);
  }

  bool Remove(const std::string &guid, std::string *err) {
    return writers_[kUser].Remove(guid, err) && writers_[kGroup].Remove(guid, err);
  }
  bool BeginSweep(std::string *err) {
    return writers_[kUser].BeginSweep(err) && writers_[kGroup].BeginSweep(err);
  }
  bool Listed(const std::string &guid, std::string *err) {
    return writers_[kUser].Listed(guid, err) && writers_[kGroup].Listed(guid, err);
  }
  bool EndSweep(std::string *err) {
    return writers_[kUser].EndSweep(err) && writers_[kGroup].EndSweep(err);
  }
  bool Known(const std::string &guid, bool *known, std::string *err) {
    if (!writers_[kUser].Known(guid, known, err)) return false;
    return *known || writers_[kGroup].Known(guid, known, err);
  }
  bool KnownCount(long *count, std::string *err) {
    long users = 0, groups = 0;
    if (!writers_[kUser].KnownCount(&users, err) || !writers_[kGroup].KnownCount(&groups, err))
      return false;
    *count = users + groups;
    return true;
  }

  bool Store(std::string *err) {
    if (!writers_[kUser].Finish(domain_, now_, err) || !writers_[kGroup].Finish(domain_, now_, err) ||
        !writers_[kUser].Commit(err) || !writers_[kGroup].Commit(err))
      return false;
    if (domain_.own) {
      for (Kind k : {kUser, kGroup})
        if (!PutLink(velk::cacheform::kFullLink[k], velk::cacheform::FullDbName(domain_.netbios, k),
                     err))
          return false;
    }
    // The renames last only once the directory is on disk.
    if (!velk::frame::SyncDirectoryOf(kPrivateDir)) {
      *err = std::string("can't sync ") + kPrivateDir + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

  std::string CurrentFullDb(Kind k) const {
    return velk::cacheform::FullDb(domain_.netbios, k);
  }

 private:
  const Domain &domain_;
  int64_t now_;
  bool incremental_ = false;
  KindWriter writers_[2];
};

// The accounts, and the objects that are deleted where the DC shows them.
std::string SyncFilter() { return std::string("(|") + kAccountsFilter + "(isDeleted=TRUE))"; }

std::vector<std::string> SyncAttrs() {
  std::vector<std::string> attrs = kAccountAttrs;
  attrs.push_back("isDeleted");
  return attrs;
}

// Everything of the filter, page by page, into new databases.
bool FetchBySearch(Directory &dir, const Domain &d, const std::string &filter, int64_t now,
                   std::string *err) {
  Fetch fetch(d, now);
  return fetch.Open(false, err) &&
         dir.Search(d.dn, Scope::kSubtree, filter, kAccountAttrs,
                    [&](LdapRecord &&r, std::string *e) { return fetch.Take(r, e); }, err) &&
         fetch.Store(err);
}

// The synchronisation filter narrowed to nothing: the null GUID, which no
// object has.
std::string NothingFilter() {
  return "(&(objectGUID=\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00\\00)" +
         SyncFilter() + ")";
}

// A fetch in full of a domain whose databases hold this many objects
// already goes page by page at once: at Samba the one answer of
// everything is refused above a few hundred thousand accounts, after 10
// minutes of gathering at a million, and the paged route costs about one
// pass over the domain more where that answer would have come.
// VELK_LDAP_FULL_IN_PAGES=N sets the count (0: every fetch in full takes
// the paged route, for tests).
constexpr long kInPagesFrom = 200000;

long InPagesFrom() {
  const char *v = std::getenv("VELK_LDAP_FULL_IN_PAGES");
  int64_t n = 0;
  return v != nullptr && ParseInt64(v, &n) && n >= 0 ? static_cast<long>(n) : kInPagesFrom;
}

// The objects the domain's databases hold now; 0 without them.
long HeldObjects(const Domain &d, int64_t now) {
  Fetch held(d, now);
  long count = 0;
  std::string unused;
  return held.Open(true, &unused) && held.KnownCount(&count, &unused) ? count : 0;
}

// The first value of `attr` of the object `base`, as a base search reads
// it; false when the object can't be read (the value may still be absent).
bool ReadValue(Directory &dir, const std::string &base, const std::string &attr,
               std::optional<std::string> *value) {
  std::string unused;
  bool found = false;
  value->reset();
  return dir.Search(base, Scope::kBase, "(objectClass=*)", {attr},
                    [&](LdapRecord &&r, std::string *) {
                      found = true;
                      if (const std::string *v = r.Get(attr)) *value = *v;
                      return true;
                    },
                    &unused) &&
         found;
}

// RIDs below the first pool a domain hands out (Samba's first DC starts
// at 1100; the well-known RIDs are below).
constexpr long kFirstPooledRid = 1100;

// A sign of the domain's size that the machine account may read before it
// asks for everything: the RIDs the domain has handed out to its DCs, from
// the RID Manager's rIDAvailablePool (its low half is the first RID of the
// next pool). Every account, group and computer ever made took one, so it
// is at least the objects the fetch would read less the built-in ones;
// deleted objects and each DC's unused pool (500 RIDs by default) count
// too. False when it can't be read.
bool RidsHandedOut(Directory &dir, const Domain &d, long *rids) {
  std::optional<std::string> pool;
  if (!ReadValue(dir, "CN=RID Manager$,CN=System," + d.dn, "rIDAvailablePool", &pool) || !pool)
    return false;
  // Over LDAP a 64-bit integer (high half the last RID, low half the
  // next); ldb's tools show it as "low-high".
  int64_t low = 0;
  if (const size_t dash = pool->find('-'); dash != std::string::npos) {
    if (!ParseInt64(pool->substr(0, dash), &low)) return false;
  } else {
    int64_t v = 0;
    if (!ParseInt64(*pool, &v)) return false;
    low = v & 0xFFFFFFFFLL;
  }
  if (low < 0 || low > 0xFFFFFFFFLL) return false;
  *rids = low > kFirstPooledRid ? static_cast<long>(low - kFirstPooledRid) : 0;
  return true;
}

// Everything, with a cookie that follows the changes from here on: one
// synchronisation request of everything. A DC that won't give an answer
// that large (Samba answers a request whole and refuses one over 256 MiB,
// which a few hundred thousand accounts reach), or a domain that large
// already, gives the cookie to a request that matches nothing (it holds
// the directory's change count as it is then), and everything is read
// page by page after it: what changes meanwhile is announced again by the
// next fetch and read by GUID.
bool FetchAllBySync(Directory &dir, const Domain &d, int64_t now, std::string *cookie,
                    std::string *err) {
  cookie->clear();
  long rids = 0;
  if (const long held = HeldObjects(d, now); held >= InPagesFrom()) {
    *err = "the databases hold " + std::to_string(held) + " objects";
  } else if (RidsHandedOut(dir, d, &rids) && rids >= InPagesFrom()) {
    // A domain's first fetch: no databases tell its size yet.
    *err = "the domain has handed out " + std::to_string(rids) + " RIDs";
  } else {
    Fetch fetch(d, now);
    if (!fetch.Open(false, err)) return false;
    const Directory::Sync sync =
        dir.DirSync(d.dn, SyncFilter(), SyncAttrs(), cookie,
                    [&](LdapRecord &&r, std::string *e) { return fetch.Take(r, e); }, err);
    if (sync == Directory::Sync::kOk) return fetch.Store(err);
    if (sync != Directory::Sync::kTooLarge) return false;
  }
  std::fprintf(stderr, "net ads velkdb: %s; reading everything page by page\n", err->c_str());
  cookie->clear();
  if (dir.DirSync(d.dn, NothingFilter(), SyncAttrs(), cookie,
                  [](LdapRecord &&, std::string *) { return true; },
                  err) != Directory::Sync::kOk)
    return false;
  return FetchBySearch(dir, d, kAccountsFilter, now, err);
}

// The GUIDs of the changed objects per search: a filter of a few kB.
constexpr size_t kGuidsPerSearch = 64;

// The objects of `guids` read again whole: each replaces what the
// databases held of it, and one that the filter no longer matches (or that
// is gone) leaves them.
bool ReadAgain(Directory &dir, const Domain &d, Fetch &fetch, const std::set<std::string> &guids,
               std::string *err) {
  for (auto it = guids.begin(); it != guids.end();) {
    std::string any;
    std::set<std::string> asked;
    for (size_t n = 0; it != guids.end() && n < kGuidsPerSearch; ++it, n++) {
      std::string value = GuidFilterValue(*it);
      if (value.empty()) continue;
      any += "(objectGUID=" + value + ")";
      asked.insert(*it);
    }
    if (asked.empty()) continue;
    const std::string filter = std::string("(&") + kAccountsFilter + "(|" + any + "))";
    if (!dir.Search(d.dn, Scope::kSubtree, filter, kAccountAttrs,
                    [&](LdapRecord &&r, std::string *e) {
                      if (const std::string *g = r.Get("objectGUID")) asked.erase(*g);
                      return fetch.Take(r, e);
                    },
                    err))
      return false;
    for (const std::string &gone : asked)
      if (!fetch.Remove(gone, err)) return false;
  }
  return true;
}

// When the DC counts other than the databases know: every GUID the filter
// matches is listed, the rows of objects the DC no longer lists go, and
// objects that no change announced are read.
bool Sweep(Directory &dir, const Domain &d, Fetch &fetch, std::string *err) {
  long at_dc = 0, known = 0;
  std::string no_count;
  if (!fetch.KnownCount(&known, err)) return false;
  if (dir.Count(d.dn, kAccountsFilter, &at_dc, &no_count) && at_dc == known) return true;
  std::set<std::string> unknown;
  return fetch.BeginSweep(err) &&
         dir.Search(d.dn, Scope::kSubtree, kAccountsFilter, {"objectGUID"},
                    [&](LdapRecord &&r, std::string *e) {
                      const std::string *g = r.Get("objectGUID");
                      bool is_known = true;
                      if (g == nullptr || !fetch.Listed(*g, e) || !fetch.Known(*g, &is_known, e))
                        return g == nullptr;
                      if (!is_known) unknown.insert(*g);
                      return true;
                    },
                    err) &&
         fetch.EndSweep(err) && ReadAgain(dir, d, fetch, unknown, err);
}

// The GUID in the first RDN of a deleted object's DN, which the DC renamed
// "<old name>\0ADEL:<objectGUID>" at the deletion (a line feed cannot be
// part of a name); empty when there is none.
std::string GuidOfDeletedName(const std::string &dn) {
  size_t end = 0;
  while (end < dn.size() && dn[end] != ',') end += dn[end] == '\\' ? 2 : 1;
  // Lowered whole: the escape's hex digit comes in either case.
  std::string rdn = dn.substr(0, std::min(end, dn.size()));
  for (char &c : rdn) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string mark = "\\0adel:";
  const size_t at = rdn.rfind(mark);
  if (at == std::string::npos) return {};
  std::string guid = rdn.substr(at + mark.size());
  return GuidFilterValue(guid).empty() ? std::string() : guid;
}

// The domain's Deleted Objects container, by its well-known GUID.
std::string DeletedObjectsDn(const Domain &d) {
  return "<WKGUID=18e2ea80684f11d2b9aa00c04f79f805," + d.dn + ">";
}

// Whether the DC shows this account every object deleted from the domain
// since the fetch at `since`: *shown, and then the rows of those objects
// are gone from the databases. It does so where the domain lets the
// account list its Deleted Objects container (not by default): who sees
// one object there sees all of them, unless the directory lets accounts
// list objects one by one (the third character of dSHeuristics,
// fDoListObject). A deleted object stays there for the tombstone lifetime
// (60 days when the directory names none), so a fetch after a longer
// pause can't rely on it. False only when the databases fail.
bool RemoveShownDeleted(Directory &dir, const Domain &d, int64_t since, int64_t now, Fetch &fetch,
                        bool *shown, std::string *err) {
  *shown = false;
  std::optional<std::string> config, heuristics, lifetime;
  if (!ReadValue(dir, "", "configurationNamingContext", &config) || !config) return true;
  const std::string service = "CN=Directory Service,CN=Windows NT,CN=Services," + *config;
  if (!ReadValue(dir, service, "dSHeuristics", &heuristics) ||
      !ReadValue(dir, service, "tombstoneLifetime", &lifetime))
    return true;
  if (heuristics && heuristics->size() >= 3 && (*heuristics)[2] != '0') return true;
  int64_t days = 60;
  if (lifetime && (!ParseInt64(*lifetime, &days) || days < 1)) return true;
  // A day to spare for the clocks.
  if (now - since > (days - 1) * 86400) return true;

  std::vector<std::string> deleted;
  bool unnamed = false;
  std::string search_err;
  if (!dir.SearchDeleted(DeletedObjectsDn(d), Scope::kOneLevel, "(isDeleted=TRUE)",
                         {"objectGUID"},
                         [&](LdapRecord &&r, std::string *) {
                           const std::string *g = r.Get("objectGUID");
                           std::string guid = g && !g->empty() ? *g : GuidOfDeletedName(r.dn);
                           if (guid.empty()) unnamed = true;
                           deleted.push_back(std::move(guid));
                           return true;
                         },
                         &search_err) ||
      deleted.empty() || unnamed)
    return true;
  for (const std::string &guid : deleted)
    if (!fetch.Remove(guid, err)) return false;
  *shown = true;
  return true;
}

// Where an administrator sets the least time between two sweeps for
// deletions ("deletion_sweep_hours = N"; 0: at every fetch).
constexpr char kConfPath[] = "/usr/velk/etc/velkdb.conf";
constexpr int64_t kSweepEveryDefault = 24 * 3600;

int64_t SweepEvery() {
  std::FILE *f = std::fopen(kConfPath, "re");
  if (f == nullptr) return kSweepEveryDefault;
  int64_t every = kSweepEveryDefault;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string_view l(line);
    if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
    l = Trim(l);
    if (l.empty() || l[0] == '#') continue;
    const size_t eq = l.find('=');
    if (eq == std::string_view::npos || Trim(l.substr(0, eq)) != "deletion_sweep_hours") continue;
    int64_t hours = 0;
    // A year at most: a typing slip must not stop the sweeps for good.
    if (ParseInt64(std::string(Trim(l.substr(eq + 1))), &hours) && hours >= 0 && hours <= 8760)
      every = hours * 3600;
    else
      std::fprintf(stderr, "net ads velkdb: %s: deletion_sweep_hours is a number of hours from 0 "
                   "to 8760; %lld h taken\n",
                   kConfPath, static_cast<long long>(kSweepEveryDefault / 3600));
  }
  std::fclose(f);
  return every;
}

// How a fetch of changes looked for deletions: "deleted-objects", "sweep",
// or "" when it did not (the last sweep is less than its period ago).
struct Deletions {
  int64_t last = 0;   // when they were last looked for
  int64_t every = 0;  // the least time between two sweeps
  std::string by;     // out
};

// The changes since the cookie, into copies of the databases (made only
// for a kind that changes): a changed object is read again whole (the
// control gives only what changed). The machine account is not shown
// deleted objects by the control: where the DC shows it the domain's
// deleted objects, their rows go; else the counts decide on a sweep, which
// costs about a fetch in full at Samba and so runs at most once per period
// (a deleted account may stay cached that long). `since`: the time of the
// last fetch. *refused: the DC would not take the cookie.
bool FetchChanges(Directory &dir, const Domain &d, int64_t since, int64_t now, Deletions *del,
                  std::string *cookie, bool *refused, std::string *err) {
  std::set<std::string> changed;
  Fetch fetch(d, now);
  if (!fetch.Open(true, err)) return false;
  // The control reports an object only when one of the attributes asked
  // for changed: all of the row's.
  Directory::Sync sync = dir.DirSync(
      d.dn, SyncFilter(), SyncAttrs(), cookie,
      [&](LdapRecord &&r, std::string *e) {
        const std::string *guid = r.Get("objectGUID");
        if (guid == nullptr || guid->empty()) return true;
        if (const std::string *dl = r.Get("isDeleted"); dl && EqualNoCase(*dl, "TRUE"))
          return fetch.Remove(*guid, e);
        changed.insert(*guid);
        return true;
      },
      err);
  // A change too large for one answer is read again in full too.
  *refused = sync == Directory::Sync::kRefused || sync == Directory::Sync::kTooLarge;
  if (sync != Directory::Sync::kOk || !ReadAgain(dir, d, fetch, changed, err)) return false;

  bool deletions_shown = false;
  del->by.clear();
  if (!RemoveShownDeleted(dir, d, since, now, fetch, &deletions_shown, err)) return false;
  if (deletions_shown) {
    del->by = "deleted-objects";
  } else if (now - del->last >= del->every || now < del->last) {
    // (A clock set back counts as a period gone by.)
    if (!Sweep(dir, d, fetch, err)) return false;
    del->by = "sweep";
  }
  return fetch.Store(err);
}

// The cookie of the last fetch, when it was taken from this controller for
// the databases that are there now.
bool UsableSyncState(const Domain &d, const std::string &user_db, const std::string &group_db,
                     SyncState *state) {
  FileId user, group;
  return ReadSyncState(SyncStatePath(d.netbios), state) && state->dc == d.dc &&
         state->domain_sid == d.sid && state->filter == SyncFilter() &&
         FileIdOf(user_db, &user) && FileIdOf(group_db, &group) && user == state->user_db &&
         group == state->group_db;
}

// The refresh this fetch is part of, as the caller names it: one run of
// `velkwin refresh` fetches once per kind, and each fetch reads both.
std::string RefreshId() {
  const char *v = std::getenv("VELK_REFRESH_ID");
  if (v == nullptr || *v == '\0' || std::strlen(v) > 64) return {};
  for (const char *c = v; *c; c++)
    if (!std::isalnum(static_cast<unsigned char>(*c))) return {};
  return v;
}

bool FetchByDirSync(Directory &dir, const Domain &d, int64_t now, std::string *err) {
  const std::string path = SyncStatePath(d.netbios);
  const std::string user_db = velk::cacheform::FullDb(d.netbios, kUser);
  const std::string group_db = velk::cacheform::FullDb(d.netbios, kGroup);
  SyncState state;
  bool done = false;
  Deletions del;
  del.every = SweepEvery();
  if (UsableSyncState(d, user_db, group_db, &state)) {
    bool refused = false;
    // The last fetch stored the cookie; a fetch that found nothing new left
    // the databases older than that.
    FileId stored;
    const uint64_t at = FileIdOf(path, &stored) ? stored.mtime_ns : state.user_db.mtime_ns;
    const int64_t since = static_cast<int64_t>(at / 1000000000ULL);
    del.last = state.deletions;
    done = FetchChanges(dir, d, since, now, &del, &state.cookie, &refused, err);
    if (!done && !refused) return false;
    if (!done) {
      std::fprintf(stderr, "net ads velkdb: %s; reading everything again\n", err->c_str());
      unlink(path.c_str());
    }
  }
  state.fetched = now;
  state.fetched_full = !done;
  if (!done) {
    if (!FetchAllBySync(dir, d, now, &state.cookie, err)) return false;
    del.by = "full";
  }
  if (!del.by.empty()) {
    state.deletions = now;
    state.deletions_by = del.by;
  }
  state.sweep_every = del.every;
  state.dc = d.dc;
  state.domain_sid = d.sid;
  state.dns = d.dns;
  state.filter = SyncFilter();
  state.refresh = RefreshId();
  std::string why;
  // Without the file the next fetch reads everything: slower, never wrong.
  if (!FileIdOf(user_db, &state.user_db) || !FileIdOf(group_db, &state.group_db) ||
      !WriteSyncState(path, state, &why)) {
    std::fprintf(stderr, "net ads velkdb: the synchronisation cookie was not kept: %s\n",
                 why.empty() ? "the databases can't be found" : why.c_str());
    unlink(path.c_str());
  }
  return true;
}

// One fetch at a time writes a domain's files: the cookie and the
// databases it belongs to must come from the same run.
class PrivateDirLock {
 public:
  ~PrivateDirLock() {
    if (fd_ >= 0) close(fd_);
  }
  bool Take(std::string *err) {
    fd_ = open(kPrivateDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int rc = -1;
    if (fd_ >= 0)
      while ((rc = flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
      }
    if (rc != 0) {
      *err = std::string("can't lock ") + kPrivateDir + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

 private:
  int fd_ = -1;
};

// The domain whose last fetch, of both kinds, was part of this same
// refresh: the one `server` names (its DNS name or controller; the own
// domain without it), with the databases that fetch left. Empty for none.
std::string FetchedInThisRefresh(const Args &args, const std::string &refresh) {
  std::vector<std::string> names;
  if (DIR *dir = opendir(kPrivateDir)) {
    while (const dirent *e = readdir(dir)) {
      const std::string name = e->d_name;
      constexpr size_t base = sizeof velk::cacheform::kCookieBase - 1;
      if (name.rfind(velk::cacheform::kCookieBase, 0) == 0 && name.size() > base)
        names.push_back(name.substr(base));
    }
    closedir(dir);
  }
  // The own domain's name costs a run of testparm: asked for only when a
  // fetch of this refresh stored a cookie (not at the refresh's first).
  std::optional<std::string> own;
  for (const std::string &netbios : names) {
    SyncState state;
    if (!ReadSyncState(SyncStatePath(netbios), &state) || state.refresh != refresh ||
        state.filter != SyncFilter())
      continue;
    if (args.server.empty() && !own) own = LocalWorkgroup();
    if (args.server.empty() ? !EqualNoCase(*own, netbios)
                            : !EqualNoCase(args.server, state.dns) &&
                                  !EqualNoCase(args.server, state.dc))
      continue;
    FileId user, group;
    if (FileIdOf(velk::cacheform::FullDb(netbios, kUser), &user) && user == state.user_db &&
        FileIdOf(velk::cacheform::FullDb(netbios, kGroup), &group) && group == state.group_db)
      return netbios;
  }
  return {};
}

// The second fetch of one refresh: the first read both kinds a moment
// ago, so nothing goes to the DC; a raw list that the library removed
// since is written again from its database. What changed at the DC in the
// meantime follows at the next refresh, from the cookie the first left.
bool KeepWhatThisRefreshFetched(const std::string &netbios, std::string *err) {
  Domain d;
  d.netbios = netbios;
  for (Kind k : {kUser, kGroup}) {
    KindWriter w;
    if (!w.Open(k, d, velk::cacheform::FullDb(netbios, k), err) ||
        !w.KeepAsIs(err))
      return false;
  }
  return true;
}

}  // namespace

int FetchDomain(const Args &args, const DirectoryOpener &open) {
  RemoveTempsOnStop();
  std::string err;
  if (const std::string refresh = RefreshId(); args.sub == "dirsync" && !refresh.empty()) {
    PrivateDirLock lock;
    if (!lock.Take(&err)) {
      Fail(err);
      return 1;
    }
    if (const std::string netbios = FetchedInThisRefresh(args, refresh); !netbios.empty()) {
      if (!KeepWhatThisRefreshFetched(netbios, &err)) {
        Fail(err);
        return 1;
      }
      return 0;
    }
  }
  Domain d;
  std::unique_ptr<Directory> dir = OpenDomain(args, open, &d, &err);
  if (dir == nullptr) {
    Fail(err);
    return 1;
  }
  d.own = args.server.empty() || EqualNoCase(LocalWorkgroup(), d.netbios);
  PrivateDirLock lock;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  bool ok = lock.Take(&err) && (args.sub == "search" ? FetchBySearch(*dir, d, args.filter, now, &err)
                                                     : FetchByDirSync(*dir, d, now, &err));
  if (!ok) {
    Fail(err);
    return 1;
  }
  return 0;
}

}  // namespace velkadapter
