// The domain's account-lockout duration, read from its user full database.
// A database in which the query can't run fails its integrity check here.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "cache_form.h"
#include "domaindb/cache_util.h"
#include "frame/c_edge.h"
#include "frame/log.h"
#include "frame/sqlite_owners.h"
#include "velkwins.h"

namespace velk::domaindb {
namespace {

constexpr char kSource[] = "domain_get_lockoutDuration";
constexpr char kQuery[] = "SELECT LockoutDuration FROM dominfo";
// What the fetch stores when the domain reports no duration.
constexpr char kNoDuration[] = "-9223372036854775808";

struct Duration {
  // Room for the longest signed 64-bit number: 20 characters, as in kNoDuration, and the
  // terminator. Zeroed, so it reads as "" when no row sets it.
  char text[21] = {};
};

int OnRow(void *data, int nColumn, char **value, char **name) {
  if (nColumn != 1 || name[0] == nullptr ||
      std::strcmp(name[0], cacheform::kLockoutDurationColumn) != 0)
    return 1;
  // NULL is no duration: like the sentinel, it leaves what was taken before.
  if (value[0] == nullptr || std::strcmp(value[0], kNoDuration) == 0) return 0;
  auto *d = static_cast<Duration *>(data);
  std::snprintf(d->text, sizeof d->text, "%s", value[0]);
  return 0;
}

int GetLockoutDuration(const char *szDomain, char *szDuration, int cbDuration) {
  VELK_CHECK_ARG(szDomain != nullptr, "((void *)0) != szDomain");
  if (!IsFileNamePart(szDomain)) {
    VELK_ERR_SET(err::kBadArg);
    return -1;
  }
  char upper[128] = {};
  if (VLIBCUnicodeUTF8StrUpper(szDomain, upper, sizeof upper) < 0) return -1;

  char path[4096] = {};
  std::snprintf(path, sizeof path, "%s", cacheform::FullDb(upper, cacheform::kUser).c_str());
  if (VLIBCFileExist(path) != 1) return -1;

  sqlite3 *raw = nullptr;
  int rc = sqlite3_open_v2(path, &raw, SQLITE_OPEN_READONLY, nullptr);
  frame::SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    VELK_LOG_ERR("%s:%d Can't open database: %s", kSource, __LINE__,
                 db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
    VELK_ERR_SET(err::kOpen);
    return -1;
  }

  Duration duration;
  char *errRaw = nullptr;
  rc = sqlite3_exec(db.get(), kQuery, OnRow, &duration, &errRaw);
  frame::SqliteText err(errRaw);
  if (rc != SQLITE_OK) {
    VELK_LOG_ERR("%s:%d check full db(%s) integrity fail: %s", kSource, __LINE__, path,
                 err ? err.get() : sqlite3_errmsg(db.get()));
    VELK_ERR_SET(err::kOpen);
    return -1;
  }
  if (szDuration != nullptr && cbDuration > 0)
    std::snprintf(szDuration, static_cast<size_t>(cbDuration), "%s", duration.text);
  return 0;
}

}  // namespace
}  // namespace velk::domaindb

extern "C" int VELKWinsDomainGetLockoutDuration(const char *szDomain, char *szDuration,
                                                int cbDuration) {
  return velk::frame::Guard("domain_get_lockoutDuration", [&] {
    return velk::domaindb::GetLockoutDuration(szDomain, szDuration, cbDuration);
  });
}
