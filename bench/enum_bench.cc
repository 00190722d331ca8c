// How long a page of a domain listing takes through
// VELKWinsDomainCoreFullDbEnum, next to the same query run straight on the
// full database with SQLite, both measured in this run on this machine.
//
// The direct side does what a listing has to do at least: open the file
// read-only, one read transaction, the page query (the fourteen user fields,
// only accounts the last fetch saw, sorted by Name then rid, LIMIT/OFFSET)
// and the total count with the same conditions, every row's texts handed to
// the same callback. The full database has the indexes the reader relies
// on (Name, and ou with Name). Runs alternate (direct, library, ...); the
// medians are compared.
//
//   enum_bench [--quick] [--pairs N]
//
// Runs as root in a throw-away view of the file system (the library works on
// fixed appliance paths); nothing it writes reaches the host.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "domaindb/fulldb_gen.h"
#include "bench_common.h"
#include "sandbox/sandbox.h"
#include "velkwins.h"

namespace {

constexpr char kWorkgroup[] = "CORP";
constexpr double kTarget = 1.5;  // the library's median over the direct query's
constexpr int kPage = 100;
constexpr char kSubString[] = "petrov";  // in about one name of 24

[[noreturn]] void Die(const std::string &what) {
  std::fprintf(stderr, "enum_bench: %s\n", what.c_str());
  std::exit(1);
}

// What both sides hand every row to: enough work on the texts that neither
// side can skip reading them, and a fingerprint to compare the pages by.
struct Sink {
  int rows = 0;
  uint64_t hash = 1469598103934665603ull;
  std::string first_name;
};

int Collect(void *data, int ncol, char **values, char **names) {
  auto *sink = static_cast<Sink *>(data);
  if (sink->rows == 0 && ncol > 0 && values[0] != nullptr) sink->first_name = values[0];
  sink->rows++;
  for (int i = 0; i < ncol; i++) {
    for (const char *p = values[i]; p != nullptr && *p != '\0'; p++)
      sink->hash = (sink->hash ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
    sink->hash = (sink->hash ^ 0xff) * 1099511628211ull;
  }
  return 0;
}

struct Case {
  const char *what;
  int start;
  bool substring;
  bool skip_total;
  bool seen_only = true;  // the direct side drops the update-time condition when false
};

// ---- the direct query ---------------------------------------------------------

constexpr char kFields[] =
    "\"Name\", \"distinguishedName\", \"FullName\", \"Email\", \"Description\", \"Office\", "
    "\"Telephone\", \"Title\", \"Department\", \"Company\", \"AccountExpires\", "
    "\"AccountEnable\", \"LockoutTime\", \"pwdLastSet\"";
constexpr char kSeen[] = "\"updateTime\" >= (SELECT \"lastUpdate\" FROM \"dominfo\")";
constexpr char kNameLike[] = "(\"Name\" LIKE ? ESCAPE '\\')";

int Direct(const std::string &path, const Case &c, Sink *sink) {
  std::string where;
  if (c.substring) where = kNameLike;
  if (c.seen_only) where += std::string(where.empty() ? "" : " AND ") + kSeen;
  if (!where.empty()) where = " WHERE " + where;
  const std::string page_sql = std::string("SELECT ") + kFields + " FROM \"accounts\"" + where +
                               " ORDER BY \"Name\" ASC, \"rid\" ASC LIMIT ? OFFSET ?";
  const std::string count_sql = "SELECT count(*) FROM \"accounts\"" + where;
  const std::string pattern = std::string("%") + kSubString + "%";

  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    Die("opening " + path);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt *page = nullptr, *total = nullptr;
  if (sqlite3_prepare_v2(db, page_sql.c_str(), -1, &page, nullptr) != SQLITE_OK)
    Die(std::string("direct query: ") + sqlite3_errmsg(db));
  int n = 0;
  if (c.substring)
    sqlite3_bind_text(page, ++n, pattern.c_str(), static_cast<int>(pattern.size()), SQLITE_STATIC);
  sqlite3_bind_int64(page, n + 1, kPage);
  sqlite3_bind_int64(page, n + 2, c.start);

  const int ncol = sqlite3_column_count(page);
  std::vector<char *> values(ncol), names(ncol);
  for (int i = 0; i < ncol; i++) names[i] = const_cast<char *>(sqlite3_column_name(page, i));
  int delivered = 0;
  while (sqlite3_step(page) == SQLITE_ROW) {
    for (int i = 0; i < ncol; i++)
      values[i] = reinterpret_cast<char *>(const_cast<unsigned char *>(sqlite3_column_text(page, i)));
    Collect(sink, ncol, values.data(), names.data());
    delivered++;
  }
  sqlite3_finalize(page);
  int count = delivered;
  if (!c.skip_total) {
    if (sqlite3_prepare_v2(db, count_sql.c_str(), -1, &total, nullptr) != SQLITE_OK)
      Die(std::string("direct count: ") + sqlite3_errmsg(db));
    if (c.substring)
      sqlite3_bind_text(total, 1, pattern.c_str(), static_cast<int>(pattern.size()), SQLITE_STATIC);
    if (sqlite3_step(total) == SQLITE_ROW) count = static_cast<int>(sqlite3_column_int64(total, 0));
    sqlite3_finalize(total);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return count;
}

// ---- the library ----------------------------------------------------------------

int Library(const Case &c, Sink *sink) {
  VELKWinsDomainEnumOpt *opt = nullptr;
  if (VELKWinsDomainEnumOptAlloc(&opt) != 0) Die("VELKWinsDomainEnumOptAlloc");
  VELKWinsDomainEnumOptSetUGType(opt, SZV_TYPE_USER);
  VELKWinsDomainEnumOptSetStart(opt, c.start);
  VELKWinsDomainEnumOptSetLimit(opt, kPage);
  VELKWinsDomainEnumOptSetSortASC(opt, 1);
  VELKWinsDomainEnumOptAddSortFields(opt, "Name");
  if (c.substring) VELKWinsDomainEnumOptSetSearchSubString(opt, kSubString);
  VELKWinsDomainEnumOptSetSkipCountTotal(opt, c.skip_total ? 1 : 0);
  int count = VELKWinsDomainCoreFullDbEnum(opt, Collect, sink);
  VELKWinsDomainEnumOptFree(opt);
  if (count < 0) Die("VELKWinsDomainCoreFullDbEnum failed");
  return count;
}

// ---- report ---------------------------------------------------------------------

// The full database of the own domain, written by a child so that the
// generator's memory goes with it.
std::string WriteFullDb(size_t n) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    fulldb::Write({.kind = 0, .domain = kWorkgroup}, fulldb::Generate(0, n, /*seed=*/7));
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Die("writing the full database");
  return fulldb::Path(0, kWorkgroup);
}

// The index a listing sorted by name needs beside the one on Name alone:
// the update-time condition must be decided from the index, or every entry
// skipped on the way to a deep page costs a lookup of its table row.
constexpr char kReaderIndex[] =
    "CREATE INDEX IF NOT EXISTS accounts_Name_rid_seen"
    " ON accounts(Name COLLATE NOCASE, rid, updateTime)";

void AddReaderIndex(const std::string &path) {
  sqlite3 *db = nullptr;
  char *err = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, kReaderIndex, nullptr, nullptr, &err) != SQLITE_OK)
    Die(std::string("adding the reader's index: ") + (err ? err : sqlite3_errmsg(db)));
  sqlite3_close(db);
}

// Every page of one schema, direct and through the library; true when all
// ratios are within the target.
bool BenchSchema(const std::string &path, size_t n, int pairs) {
  const int deep = static_cast<int>(n / 10 * 9);  // 900,000 of 1,000,000
  const std::string deep_what = "by Name, offset " + std::to_string(deep);
  const Case cases[] = {
      {"by Name, offset 0", 0, false, false},
      {deep_what.c_str(), deep, false, false},
      {"Name contains \"petrov\", by Name, offset 0", 0, true, false},
      {"by Name, offset 0, skipCountTotal", 0, false, true},
      {deep_what.c_str(), deep, false, true},
      {"Name contains \"petrov\", offset 0, skipCountTotal", 0, true, true},
  };
  bool all = true;
  std::printf("  %-52s %12s %12s %7s  (target <= %.2f)\n", "page of 100", "direct ms",
              "library ms", "ratio", kTarget);
  for (const Case &c : cases) {
    // A first pair warms the page cache and proves both sides agree.
    Sink ds, ls;
    int dc = Direct(path, c, &ds), lc = Library(c, &ls);
    if (dc != lc || ds.rows != ls.rows || ds.hash != ls.hash || ds.rows == 0)
      Die(std::string(c.what) + ": the library's page differs from the direct query's (rows " +
          std::to_string(ls.rows) + "/" + std::to_string(ds.rows) + ", count " +
          std::to_string(lc) + "/" + std::to_string(dc) + ")");
    std::vector<double> direct, library;
    for (int i = 0; i < pairs; i++) {
      Sink a, b;
      double t = bench::Now();
      Direct(path, c, &a);
      direct.push_back(bench::Now() - t);
      t = bench::Now();
      Library(c, &b);
      library.push_back(bench::Now() - t);
    }
    const double dm = bench::Median(direct), lm = bench::Median(library), ratio = lm / dm;
    const bool ok = ratio <= kTarget;
    all = all && ok;
    const std::string label = std::string(c.what) + (c.skip_total ? "" : ", with total");
    std::printf("  %-52s %12.3f %12.3f %7.2f  %s\n", label.c_str(), dm * 1e3, lm * 1e3, ratio,
                ok ? "within target" : "OVER TARGET");
    std::printf("  %-52s first row %s, count %d\n", "", ls.first_name.c_str(), lc);
  }
  // For scale: the deep page without the update-time condition is the bare
  // walk along the Name index.
  const Case bare{"", deep, false, true, false};
  std::vector<double> direct;
  for (int i = 0; i < pairs; i++) {
    Sink a;
    double t = bench::Now();
    Direct(path, bare, &a);
    direct.push_back(bench::Now() - t);
  }
  std::printf("  (for scale: the offset-%d page directly, without the update-time condition: "
              "%.3f ms)\n",
              deep, bench::Median(direct) * 1e3);
  return all;
}

// The schema as the full database is written, then with the reader's index
// added; the target applies to the second.
bool BenchSize(size_t n, int pairs) {
  std::printf("\n== %zu accounts ==\n", n);
  double t0 = bench::Now();
  const std::string path = WriteFullDb(n);
  std::printf("  full database written in %.1f s\n", bench::Now() - t0);

  std::printf("  -- schema as written (indexes on Name and on ou, Name): for information\n");
  BenchSchema(path, n, pairs);
  AddReaderIndex(path);
  std::printf("  -- with the index the reader needs, on (Name, rid, updateTime): "
              "the target applies\n");
  bool all = BenchSchema(path, n, pairs);

  for (const char *suffix : {"", "-journal", "-wal", "-shm"}) unlink((path + suffix).c_str());
  unlink(fulldb::LinkPath(0).c_str());
  return all;
}

}  // namespace

int main(int argc, char **argv) {
  bench::Options opt{.pairs = 7};
  if (int rc = bench::Start(argc, argv, "enum_bench", &opt); rc >= 0) return rc;
  const std::vector<size_t> &sizes = opt.sizes;
  const int pairs = opt.pairs;
  sandbox::WriteFile("/etc/samba/smb.conf",
                     std::string("[global]\n\tworkgroup = ") + kWorkgroup + "\n");
  std::printf("VELKWinsDomainCoreFullDbEnum(users) against the same query run directly with "
              "SQLite; %d alternating pairs per page, medians compared\n",
              pairs);
  bool all = true;
  for (size_t n : sizes) all = BenchSize(n, pairs) && all;
  std::printf("\n%s\n", all ? "all ratios within target" : "some ratios over target");
  return 0;
}
