// The domain cache's form: the name of every file the fetch, the build, the
// readers and the leave's clean-up share, and the full databases' schema
// (docs/domain-cache.md). Each name is spelled here once; the others are
// made from it. Header-only, on nothing, so the platform may include it too.
#ifndef VELK_CACHE_FORM_H
#define VELK_CACHE_FORM_H

#include <string>

// String literals, so the paths below stay constants for C calls. The
// private directory's is kept for the other files there
// (VELK_CACHE_PRIVATE_DIR "domain_info").
#define VELK_CACHE_PRIVATE_DIR "/usr/velk/etc/private/"
#define VELK_CACHE_USER_DB ".db.domain_user"
#define VELK_CACHE_GROUP_DB ".db.domain_group"
#define VELK_CACHE_USER_FULL ".db.domain_user_full"
#define VELK_CACHE_GROUP_FULL ".db.domain_group_full"
#define VELK_CACHE_USER_RAW "domain_user"
#define VELK_CACHE_GROUP_RAW "domain_group"
#define VELK_CACHE_BUILDING ".building"

namespace velk::cacheform {

enum Kind { kUser = 0, kGroup = 1 };

// The library's private directory, where every file below lives but the
// PID files.
constexpr char kPrivateDir[] = VELK_CACHE_PRIVATE_DIR;

// What "net ads info" said last (key=value lines), which velkwin reads too;
// the list of the domains served, by name in the directory.
constexpr char kAdsInfo[] = VELK_CACHE_PRIVATE_DIR "adsinfo";
constexpr char kDomainListName[] = "domain_list";

// Each kind's raw list without the domain ("domain_user"); RawList gives
// one domain's.
constexpr char kRawBase[2][16] = {VELK_CACHE_USER_RAW, VELK_CACHE_GROUP_RAW};
// The built lookup databases of all domains, and the marker of a build
// under way beside each.
constexpr char kBuiltDbName[2][24] = {VELK_CACHE_USER_DB, VELK_CACHE_GROUP_DB};
constexpr char kBuiltDb[2][48] = {VELK_CACHE_PRIVATE_DIR VELK_CACHE_USER_DB,
                                  VELK_CACHE_PRIVATE_DIR VELK_CACHE_GROUP_DB};
constexpr char kBuildingSuffix[] = VELK_CACHE_BUILDING;
constexpr char kBuildingName[2][40] = {VELK_CACHE_USER_DB VELK_CACHE_BUILDING,
                                       VELK_CACHE_GROUP_DB VELK_CACHE_BUILDING};
// The raw lists' paths without the domain.
constexpr char kRawListPath[2][48] = {VELK_CACHE_PRIVATE_DIR VELK_CACHE_USER_RAW,
                                      VELK_CACHE_PRIVATE_DIR VELK_CACHE_GROUP_RAW};
// The link to the joined domain's full database of the kind: its name, and
// its path.
constexpr char kFullBase[2][24] = {VELK_CACHE_USER_FULL, VELK_CACHE_GROUP_FULL};
constexpr char kFullLink[2][48] = {VELK_CACHE_PRIVATE_DIR VELK_CACHE_USER_FULL,
                                   VELK_CACHE_PRIVATE_DIR VELK_CACHE_GROUP_FULL};
// The DirSync cookie's name without the domain.
constexpr char kCookieBase[] = ".dirsync.";
// The PID file of a running fetch and build of the kind.
constexpr char kPidFile[2][24] = {"/tmp/domain_user.pid", "/tmp/domain_group.pid"};

// Names in the private directory of one domain's files (upper-case NetBIOS).
inline std::string RawListName(const std::string &domain, Kind kind) {
  return std::string(kRawBase[kind]) + "." + domain;
}
inline std::string FullDbName(const std::string &domain, Kind kind) {
  return std::string(kFullBase[kind]) + "." + domain;
}
inline std::string CookieName(const std::string &domain) { return kCookieBase + domain; }

// Their paths.
inline std::string RawList(const std::string &domain, Kind kind) {
  return kPrivateDir + RawListName(domain, kind);
}
inline std::string FullDb(const std::string &domain, Kind kind) {
  return kPrivateDir + FullDbName(domain, kind);
}
inline std::string Cookie(const std::string &domain) { return kPrivateDir + CookieName(domain); }
inline const char *PidFile(Kind kind) { return kPidFile[kind]; }

// The full databases' tables and the columns their readers name.
#define VELK_CACHE_ACCOUNTS "accounts"
#define VELK_CACHE_DOMINFO "dominfo"
#define VELK_CACHE_UPDATE_TIME "updateTime"
#define VELK_CACHE_LOCKOUT_DURATION "lockoutDuration"
#define VELK_CACHE_LAST_UPDATE "lastUpdate"
constexpr char kAccountsTable[] = VELK_CACHE_ACCOUNTS;
constexpr char kDomInfoTable[] = VELK_CACHE_DOMINFO;
constexpr char kUpdateTimeColumn[] = VELK_CACHE_UPDATE_TIME;
constexpr char kLockoutDurationColumn[] = VELK_CACHE_LOCKOUT_DURATION;
constexpr char kLastUpdateColumn[] = VELK_CACHE_LAST_UPDATE;

// The full databases' schema: written by "net ads velkdb", and by the tests'
// generator of big domains.
constexpr char kFullDbSchema[] =
    "CREATE TABLE " VELK_CACHE_ACCOUNTS "("
    "rid INTEGER PRIMARY KEY,"
    "Name TEXT NOT NULL COLLATE NOCASE,"
    "distinguishedName TEXT,"
    "ou TEXT,"
    "FullName TEXT,"
    "Email TEXT,"
    "Description TEXT,"
    "Office TEXT,"
    "Telephone TEXT,"
    "Title TEXT,"
    "Department TEXT,"
    "Company TEXT,"
    "AccountExpires INTEGER,"
    "AccountEnable INTEGER,"
    "LockoutTime INTEGER,"
    "pwdLastSet INTEGER,"
    "ManagedBy TEXT,"
    "groupType INTEGER,"
    VELK_CACHE_UPDATE_TIME " INTEGER NOT NULL,"
    "objectGUID TEXT);"
    "CREATE TABLE " VELK_CACHE_DOMINFO "(domain TEXT NOT NULL, " VELK_CACHE_LOCKOUT_DURATION
    " INTEGER, " VELK_CACHE_LAST_UPDATE " INTEGER NOT NULL);"
    // The objects the fetch's filter matched that are no accounts of ours
    // (contacts, trust accounts, ...), by GUID: with the rows, all that the
    // DC lists.
    "CREATE TABLE others(objectGUID TEXT PRIMARY KEY) WITHOUT ROWID;";

// Made after the rows: one sort instead of a tree kept in order.
constexpr char kFullDbIndexes[] =
    "CREATE INDEX accounts_Name ON " VELK_CACHE_ACCOUNTS
    "(Name COLLATE NOCASE, rid, " VELK_CACHE_UPDATE_TIME ");"
    "CREATE INDEX accounts_ou_Name ON " VELK_CACHE_ACCOUNTS "(ou, Name COLLATE NOCASE);"
    "CREATE UNIQUE INDEX accounts_objectGUID ON " VELK_CACHE_ACCOUNTS "(objectGUID);";

}  // namespace velk::cacheform

#undef VELK_CACHE_USER_DB
#undef VELK_CACHE_GROUP_DB
#undef VELK_CACHE_USER_FULL
#undef VELK_CACHE_GROUP_FULL
#undef VELK_CACHE_USER_RAW
#undef VELK_CACHE_GROUP_RAW
#undef VELK_CACHE_BUILDING
#undef VELK_CACHE_ACCOUNTS
#undef VELK_CACHE_DOMINFO
#undef VELK_CACHE_UPDATE_TIME
#undef VELK_CACHE_LOCKOUT_DURATION
#undef VELK_CACHE_LAST_UPDATE

#endif  // VELK_CACHE_FORM_H
