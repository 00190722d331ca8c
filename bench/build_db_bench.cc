// How long VELKWinsBuildDomainDB takes to turn a raw user list into the
// plain database, next to the least a loader of the same schema has to do,
// both measured in this run on this machine.
//
// The reference loader does the same work in the plainest fast way: the
// whole list read at once and split in place, the names upper-cased and put
// into a RID-to-name hash with the platform's own functions, one
// transaction, one prepared INSERT fed in RID order, the index created after
// the rows, SQLite's default journal and sync, the file renamed into place.
// Runs alternate (reference, library, reference, library, ...), each in a
// forked child so that its peak memory is its own; the medians are compared.
//
//   build_db_bench [--quick] [--pairs N]
//
// Runs as root in a throw-away view of the file system (the library works on
// fixed appliance paths); nothing it writes reaches the host.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "domaindb/fulldb_gen.h"
#include "bench_common.h"
#include "sandbox/sandbox.h"
#include "velkwins.h"
#include "vlibc.h"

namespace {

constexpr char kWorkgroup[] = "CORP";
constexpr char kPrivate[] = "/usr/velk/etc/private";
constexpr char kRawList[] = "/usr/velk/etc/private/domain_user.CORP";
constexpr char kLibraryDb[] = "/usr/velk/etc/private/.db.domain_user";
constexpr char kReferenceDb[] = "/usr/velk/etc/private/.bench.reference_user";
constexpr char kSmbLibrary[] = "/var/packages/SMBService/target/usr/lib/libvelksmb.so";

// Targets: the builder's median over the reference's median.
constexpr double kTargetLarge = 1.15;  // at 1,000,000 rows (and above)
constexpr double kTargetSmall = 1.30;  // below

[[noreturn]] void Die(const std::string &what) {
  std::fprintf(stderr, "build_db_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---- runs in children -----------------------------------------------------------

struct Run {
  double seconds = 0;
  long peak_kb = 0;  // the child's high-water resident set
};

// Runs fn in a forked child, which times it; wait4 gives that child's own
// peak RSS. A failed fn ends the benchmark: a ratio over a failed run means
// nothing.
Run InChild(const char *what, const std::function<bool()> &fn) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) Die("pipe");
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    close(fds[0]);
    double t0 = bench::Now();
    bool ok = fn();
    double t = bench::Now() - t0;
    if (write(fds[1], &t, sizeof t) != sizeof t) _exit(3);
    _exit(ok ? 0 : 2);
  }
  close(fds[1]);
  Run run;
  ssize_t got = read(fds[0], &run.seconds, sizeof run.seconds);
  close(fds[0]);
  int status = 0;
  struct rusage ru {};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  if (got != sizeof run.seconds || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Die(std::string(what) + " failed (status " + std::to_string(status) + ")");
  run.peak_kb = ru.ru_maxrss;
  return run;
}

// ---- the reference loader ---------------------------------------------------------

struct RefRow {
  int64_t rid;
  const char *name, *upper, *dn;
  int name_len, upper_len, dn_len;
};

bool ReadAll(const char *path, std::string *out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  out->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out->size()) {
    ssize_t n = read(fd, out->data() + done, out->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  out->resize(done);
  return true;
}

bool Sql(sqlite3 *db, const char *sql) {
  char *err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "reference: %s: %s\n", sql, err ? err : "?");
    sqlite3_free(err);
    return false;
  }
  return true;
}

bool ReferenceLoad() {
  std::string text;
  if (!ReadAll(kRawList, &text)) return false;
  // Upper-case names live in one block; 384 bytes is the most one may take.
  std::vector<char> uppers;
  uppers.reserve(text.size() / 2 + 4096);
  std::vector<RefRow> rows;
  rows.reserve(text.size() / 48);
  std::vector<size_t> upper_offs;
  upper_offs.reserve(text.size() / 48);
  VLIBCSzHash *hash = VLIBCSzHashAlloc(1024);
  if (hash == nullptr) return false;

  char upper[384];
  char *p = text.data();
  char *end = p + text.size();
  while (p < end) {
    char *nl = static_cast<char *>(std::memchr(p, '\n', end - p));
    char *line_end = nl ? nl : end;
    char *t1 = static_cast<char *>(std::memchr(p, '\t', line_end - p));
    char *t2 = t1 ? static_cast<char *>(std::memchr(t1 + 1, '\t', line_end - t1 - 1)) : nullptr;
    bool three = t2 && !std::memchr(t2 + 1, '\t', line_end - t2 - 1);
    if (three) {
      *t1 = *t2 = *line_end = '\0';
      int n = VLIBCUnicodeUTF8StrUpper(p, upper, sizeof upper);
      if (n < 0) return false;
      upper_offs.push_back(uppers.size());
      uppers.insert(uppers.end(), upper, upper + n);
      rows.push_back({std::strtoll(t1 + 1, nullptr, 10), p, nullptr, t2 + 1,
                      static_cast<int>(t1 - p), n, static_cast<int>(line_end - t2 - 1)});
      if (VLIBCSzHashSetValue(&hash, t1 + 1, p) < 0) return false;
    }
    p = line_end + 1;
  }
  for (size_t i = 0; i < rows.size(); i++) rows[i].upper = uppers.data() + upper_offs[i];
  std::sort(rows.begin(), rows.end(),
            [](const RefRow &a, const RefRow &b) { return a.rid < b.rid; });

  const std::string tmp = std::string(kReferenceDb) + "." + std::to_string(getpid());
  sqlite3 *db = nullptr;
  if (sqlite3_open(tmp.c_str(), &db) != SQLITE_OK) return false;
  char *create = sqlite3_mprintf(
      "CREATE TABLE %Q(rid INTEGER PRIMARY KEY,Name VARCHAR(128) COLLATE NOCASE,"
      "NameUpper VARCHAR(128),distinguishedName VARCHAR(256));",
      kWorkgroup);
  char *insert_sql = sqlite3_mprintf(
      "INSERT INTO %Q(rid,Name,NameUpper,distinguishedName) VALUES(?,?,?,?);", kWorkgroup);
  char *index = sqlite3_mprintf("CREATE INDEX %Q on %Q('NameUpper', 'distinguishedName');",
                                (std::string(kWorkgroup) + "_Index").c_str(), kWorkgroup);
  bool ok = Sql(db, "BEGIN TRANSACTION;") && Sql(db, create);
  sqlite3_stmt *insert = nullptr;
  ok = ok && sqlite3_prepare_v2(db, insert_sql, -1, &insert, nullptr) == SQLITE_OK;
  for (size_t i = 0; ok && i < rows.size(); i++) {
    const RefRow &r = rows[i];
    sqlite3_bind_int64(insert, 1, r.rid);
    sqlite3_bind_text(insert, 2, r.name, r.name_len, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, r.upper, r.upper_len, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, r.dn, r.dn_len, SQLITE_STATIC);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  ok = ok && Sql(db, index) && Sql(db, "COMMIT;");
  sqlite3_free(create);
  sqlite3_free(insert_sql);
  sqlite3_free(index);
  ok = sqlite3_close(db) == SQLITE_OK && ok;
  VLIBCSzHashFree(hash);
  return ok && rename(tmp.c_str(), kReferenceDb) == 0;
}

// ---- set-up and checks ---------------------------------------------------------------

void CopyFile(const char *from, const std::string &to) {
  std::string bytes;
  if (!ReadAll(from, &bytes) || bytes.empty()) Die(std::string("can't read ") + from);
  // A new file renamed into place, as a package install does: a library
  // already mapped somewhere keeps its old pages.
  sandbox::WriteFile(to + ".new", bytes, 0755);
  if (rename((to + ".new").c_str(), to.c_str()) != 0) Die("installing " + to);
}

void SetUpAppliance() {
  sandbox::WriteFile("/etc/samba/smb.conf",
                     std::string("[global]\n\tworkgroup = ") + kWorkgroup + "\n");
  sandbox::MakeDirs(kPrivate);
  sandbox::MakeDirs("/var/packages/SMBService/target/usr/lib");
  CopyFile(VELK_SMB_LIBRARY, kSmbLibrary);
}

// The raw list, written by a child so that the generator's memory never
// counts in the runs' peaks (a forked child starts with its parent's pages).
void WriteRawList(size_t n) {
  InChild("writing the raw list", [n] {
    sandbox::WriteFile(kRawList, fulldb::RawList(fulldb::Generate(0, n, /*seed=*/7)));
    return true;
  });
}

// Each build starts without a previous database: the SMB service's plug-in
// would otherwise diff against it, which is that library's work, not the
// builder's.
void RemoveDatabase(const char *path) {
  unlink(path);
  unlink((std::string(path) + "-journal").c_str());
}

// Both databases hold the same rows and the index.
void CheckSame(size_t n) {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(kLibraryDb, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    Die("can't open the library's database");
  char *attach = sqlite3_mprintf("ATTACH %Q AS ref", kReferenceDb);
  sqlite3_exec(db, attach, nullptr, nullptr, nullptr);
  sqlite3_free(attach);
  const char *sql =
      "SELECT (SELECT count(*) FROM main.CORP), (SELECT count(*) FROM ref.CORP),"
      " (SELECT count(*) FROM main.CORP l JOIN ref.CORP r USING(rid)"
      "   WHERE l.Name = r.Name AND l.NameUpper = r.NameUpper"
      "     AND l.distinguishedName = r.distinguishedName),"
      " (SELECT count(*) FROM main.sqlite_master WHERE type = 'index' AND name = 'CORP_Index'),"
      " (SELECT count(*) FROM main.CORP WHERE NameUpper <> upper(Name))";
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK || sqlite3_step(st) != SQLITE_ROW)
    Die(std::string("checking the databases: ") + sqlite3_errmsg(db));
  int64_t lib = sqlite3_column_int64(st, 0), ref = sqlite3_column_int64(st, 1);
  int64_t same = sqlite3_column_int64(st, 2), index = sqlite3_column_int64(st, 3);
  int64_t non_ascii = sqlite3_column_int64(st, 4);
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (lib != static_cast<int64_t>(n) || ref != lib || same != lib || index != 1)
    Die("the library's and the reference's databases differ: rows " + std::to_string(lib) +
        " / " + std::to_string(ref) + ", equal " + std::to_string(same) + ", index " +
        std::to_string(index));
  std::printf("  check: both databases hold the same %" PRId64
              " rows and the index; %" PRId64 " names upper-cased beyond ASCII\n",
              lib, non_ascii);
}

// ---- report ---------------------------------------------------------------------------

double Mb(long kb) { return static_cast<double>(kb) / 1024.0; }

bool BenchSize(size_t n, int pairs) {
  std::printf("\n== %zu accounts ==\n", n);
  double t0 = bench::Now();
  WriteRawList(n);
  struct stat st;
  if (stat(kRawList, &st) != 0) Die("no raw list");
  std::printf("  raw list: %.1f MB, written in %.1f s\n", static_cast<double>(st.st_size) / 1e6,
              bench::Now() - t0);

  auto reference = [] {
    RemoveDatabase(kReferenceDb);
    return InChild("the reference loader", ReferenceLoad);
  };
  auto library = [] {
    RemoveDatabase(kLibraryDb);
    return InChild("VELKWinsBuildDomainDB", [] { return VELKWinsBuildDomainDB(0) == 0; });
  };
  // One pair to warm up (page cache, dynamic loading), not counted.
  reference();
  library();

  std::vector<double> ref_s, lib_s;
  long ref_peak = 0, lib_peak = 0;
  for (int i = 0; i < pairs; i++) {
    Run r = reference();
    Run l = library();
    ref_s.push_back(r.seconds);
    lib_s.push_back(l.seconds);
    ref_peak = std::max(ref_peak, r.peak_kb);
    lib_peak = std::max(lib_peak, l.peak_kb);
    std::printf("  pair %d: reference %.3f s, library %.3f s\n", i + 1, r.seconds, l.seconds);
  }
  reference();  // both databases of the last pair, side by side
  CheckSame(n);
  Run idle = InChild("an idle child", [] { return true; });

  const double ref_m = bench::Median(ref_s), lib_m = bench::Median(lib_s), ratio = lib_m / ref_m;
  const double target = n >= 1000000 ? kTargetLarge : kTargetSmall;
  std::printf("  median: reference %.3f s, library %.3f s\n", ref_m, lib_m);
  std::printf("  peak RSS: reference %.1f MB, library %.1f MB (an idle child: %.1f MB)\n",
              Mb(ref_peak), Mb(lib_peak), Mb(idle.peak_kb));
  std::printf("  RATIO build/reference = %.2f   target <= %.2f (%s rows)   %s\n", ratio, target,
              n >= 1000000 ? ">= 1,000,000" : "< 1,000,000",
              ratio <= target ? "within target" : "OVER TARGET");
  // For information: a rebuild over the previous database, as on an
  // appliance, where the SMB service's plug-in compares the new hash with it.
  Run over = InChild("VELKWinsBuildDomainDB over the previous database",
                     [] { return VELKWinsBuildDomainDB(0) == 0; });
  std::printf("  (for information: a rebuild over the previous database, the SMB service's "
              "plug-in comparing with it: %.3f s, peak RSS %.1f MB)\n",
              over.seconds, Mb(over.peak_kb));
  RemoveDatabase(kLibraryDb);
  RemoveDatabase(kReferenceDb);
  unlink(kRawList);
  return ratio <= target;
}

}  // namespace

int main(int argc, char **argv) {
  bench::Options opt{.pairs = 5};
  if (int rc = bench::Start(argc, argv, "build_db_bench", &opt); rc >= 0) return rc;
  const std::vector<size_t> &sizes = opt.sizes;
  const int pairs = opt.pairs;
  SetUpAppliance();
  std::printf("VELKWinsBuildDomainDB(users) against a reference loader; %d alternating pairs "
              "per size, medians compared\n",
              pairs);
  bool all = true;
  for (size_t n : sizes) all = BenchSize(n, pairs) && all;
  std::printf("\n%s\n", all ? "all ratios within target" : "some ratios over target");
  return 0;
}
