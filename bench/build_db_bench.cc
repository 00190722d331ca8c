// How long VELKWinsBuildDomainDB takes to turn a raw user list into the
// plain database, next to the least a loader of the same schema has to do,
// both measured in this run on this machine: a first build (no previous
// database) and a rebuild over the previous database, where the SMB
// service's plug-in compares the new RID-to-name hash with it. Both are
// divided by the same reference, which compares nothing.
//
// Runs go round (reference, first build, rebuild, reference, ...), each in a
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
#include <string_view>
#include <unordered_map>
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

constexpr char kPluginLog[] = "/run/velksmb/plugin.log";

// Targets at 1,000,000 rows and above: the builder's median over the
// reference's. Below, fixed costs (loading the SMB service library) weigh
// more and the ratios are for information.
constexpr size_t kTargetRows = 1000000;
constexpr double kTargetFirst = 0.80;
constexpr double kTargetRebuild = 1.10;

[[noreturn]] void Die(const std::string &what) {
  std::fprintf(stderr, "build_db_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---- runs in children -----------------------------------------------------------

struct Run {
  double seconds = 0;
  double cpu = 0;    // the child's user and system time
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
  run.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return run;
}

// ---- the reference loader ---------------------------------------------------------

// The least a loader of this schema does: nothing of the builder's code and
// none of the platform's containers. It reads the whole list at once and
// splits it in place, upper-cases ASCII names itself (the platform only for
// the others, whose mapping defines the column), keeps a RID-to-name map of
// its own (integer keys, names left where they lie), sorts the rows by RID,
// and writes them with SQLite's defaults: one transaction, one prepared
// single-row INSERT with every value bound, the index after the rows; then
// renames the file into place. It compares nothing with a previous database.
struct RefRow {
  int64_t rid;
  const char *name, *dn;
  size_t upper_off;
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

// Appends the upper-case name to *out; its length, -1 when it can't be.
int RefUpper(const char *name, size_t len, std::vector<char> *out) {
  size_t i = 0;
  while (i < len && static_cast<unsigned char>(name[i]) < 0x80) i++;
  if (i == len) {
    for (i = 0; i < len; i++) {
      char c = name[i];
      out->push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return static_cast<int>(len);
  }
  char upper[384];
  int n = VLIBCUnicodeUTF8StrUpper(name, upper, sizeof upper);
  if (n >= 0) out->insert(out->end(), upper, upper + n);
  return n;
}

bool ReferenceLoad() {
  std::string text;
  if (!ReadAll(kRawList, &text)) return false;
  std::vector<char> uppers;
  uppers.reserve(text.size() / 4 + 4096);
  std::vector<RefRow> rows;
  rows.reserve(text.size() / 48);
  std::unordered_map<int64_t, std::string_view> names;  // RID -> name
  names.reserve(text.size() / 48);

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
      const size_t upper_off = uppers.size();
      int n = RefUpper(p, static_cast<size_t>(t1 - p), &uppers);
      if (n < 0) return false;
      const int64_t rid = std::strtoll(t1 + 1, nullptr, 10);
      rows.push_back({rid, p, t2 + 1, upper_off, static_cast<int>(t1 - p), n,
                      static_cast<int>(line_end - t2 - 1)});
      names.insert_or_assign(rid, std::string_view(p, static_cast<size_t>(t1 - p)));
    }
    p = line_end + 1;
  }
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
    sqlite3_bind_text(insert, 3, uppers.data() + r.upper_off, r.upper_len, SQLITE_STATIC);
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
  // The map is the point of the exercise: it must hold every row.
  ok = ok && names.size() == rows.size();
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

void RemoveDatabase(const char *path) {
  unlink(path);
  unlink((std::string(path) + "-journal").c_str());
}

// The library's database and the reference's: the same schema text, the
// same rows (RIDs, names, upper-case names, DNs).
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
      "   WHERE l.Name IS r.Name AND l.NameUpper IS r.NameUpper"
      "     AND l.distinguishedName IS r.distinguishedName),"
      " (SELECT group_concat(type || ' ' || name || ' ' || tbl_name || ' ' || sql, ';')"
      "    FROM (SELECT * FROM main.sqlite_master ORDER BY name)) IS"
      " (SELECT group_concat(type || ' ' || name || ' ' || tbl_name || ' ' || sql, ';')"
      "    FROM (SELECT * FROM ref.sqlite_master ORDER BY name)),"
      " (SELECT count(*) FROM main.sqlite_master WHERE type = 'index' AND name = 'CORP_Index'),"
      " (SELECT count(*) FROM main.CORP WHERE NameUpper <> upper(Name))";
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK || sqlite3_step(st) != SQLITE_ROW)
    Die(std::string("checking the databases: ") + sqlite3_errmsg(db));
  int64_t lib = sqlite3_column_int64(st, 0), ref = sqlite3_column_int64(st, 1);
  int64_t same = sqlite3_column_int64(st, 2), schema = sqlite3_column_int64(st, 3);
  int64_t index = sqlite3_column_int64(st, 4), non_ascii = sqlite3_column_int64(st, 5);
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (lib != static_cast<int64_t>(n) || ref != lib || same != lib || schema != 1 || index != 1)
    Die("the library's and the reference's databases differ: rows " + std::to_string(lib) +
        " / " + std::to_string(ref) + ", equal " + std::to_string(same) + ", same schema " +
        std::to_string(schema) + ", index " + std::to_string(index));
  std::printf("  check: both databases hold the same schema, the same %" PRId64
              " rows and the index; %" PRId64 " names upper-cased beyond ASCII\n",
              lib, non_ascii);
}

// The rebuild's plug-in compared the whole list with the previous database
// of the same list: every RID kept, none renamed.
void CheckRebuildCompared(size_t n) {
  const std::string want = " rids=" + std::to_string(n) + " new=0 removed=0 renamed=0";
  const std::string log = sandbox::ReadFile(kPluginLog);
  if (log.find(want) == std::string::npos)
    Die("the rebuild's plug-in did not report" + want + ":\n" + log);
  std::printf("  check: the rebuild's plug-in saw%s\n", want.c_str());
}

// ---- report ---------------------------------------------------------------------------

double Mb(long kb) { return static_cast<double>(kb) / 1024.0; }

struct Side {
  explicit Side(const char *n) : name(n) {}
  const char *name;
  std::vector<double> seconds, cpu;
  long peak_kb = 0;
  void Add(const Run &r) {
    seconds.push_back(r.seconds);
    cpu.push_back(r.cpu);
    peak_kb = std::max(peak_kb, r.peak_kb);
  }
};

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
  auto first = [] {
    RemoveDatabase(kLibraryDb);
    return InChild("VELKWinsBuildDomainDB", [] { return VELKWinsBuildDomainDB(0) == 0; });
  };
  // Over the database the first build just left, from the same list.
  auto rebuild = [] {
    unlink(kPluginLog);
    return InChild("VELKWinsBuildDomainDB over the previous database",
                   [] { return VELKWinsBuildDomainDB(0) == 0; });
  };
  // One round to warm up (page cache, dynamic loading), not counted.
  reference();
  first();
  rebuild();

  Side ref("reference"), lib("first build"), over("rebuild");
  for (int i = 0; i < pairs; i++) {
    Run r = reference();
    Run f = first();
    Run o = rebuild();
    ref.Add(r);
    lib.Add(f);
    over.Add(o);
    std::printf("  round %d: reference %.3f s, first build %.3f s, rebuild %.3f s\n", i + 1,
                r.seconds, f.seconds, o.seconds);
  }
  CheckRebuildCompared(n);
  CheckSame(n);
  Run idle = InChild("an idle child", [] { return true; });

  const double ref_m = bench::Median(ref.seconds);
  const bool targeted = n >= kTargetRows;
  bool within = true;
  std::printf("  median: reference %.3f s, first build %.3f s, rebuild %.3f s\n", ref_m,
              bench::Median(lib.seconds), bench::Median(over.seconds));
  // On a machine shared with other work the processor time of each side
  // wavers less than the time on the clock; it is shown beside it.
  std::printf("  median CPU time: reference %.3f s, first build %.3f s (%.2f), rebuild %.3f s"
              " (%.2f)\n",
              bench::Median(ref.cpu), bench::Median(lib.cpu),
              bench::Median(lib.cpu) / bench::Median(ref.cpu), bench::Median(over.cpu),
              bench::Median(over.cpu) / bench::Median(ref.cpu));
  std::printf("  peak RSS: reference %.1f MB, first build %.1f MB, rebuild %.1f MB"
              " (an idle child: %.1f MB)\n",
              Mb(ref.peak_kb), Mb(lib.peak_kb), Mb(over.peak_kb), Mb(idle.peak_kb));
  for (const auto &[side, target] : {std::pair{&lib, kTargetFirst}, {&over, kTargetRebuild}}) {
    const double ratio = bench::Median(side->seconds) / ref_m;
    if (targeted) {
      within = within && ratio <= target;
      std::printf("  RATIO %s/reference = %.2f   target <= %.2f   %s\n", side->name, ratio,
                  target, ratio <= target ? "within target" : "OVER TARGET");
    } else {
      std::printf("  RATIO %s/reference = %.2f   (for information below %zu rows)\n",
                  side->name, ratio, kTargetRows);
    }
  }
  RemoveDatabase(kLibraryDb);
  RemoveDatabase(kReferenceDb);
  unlink(kRawList);
  return within;
}

}  // namespace

int main(int argc, char **argv) {
  bench::Options opt{.pairs = 5};
  if (int rc = bench::Start(argc, argv, "build_db_bench", &opt); rc >= 0) return rc;
  const std::vector<size_t> &sizes = opt.sizes;
  const int pairs = opt.pairs;
  SetUpAppliance();
  std::printf("VELKWinsBuildDomainDB(users), first build and rebuild, against a reference "
              "loader; %d rounds per size, medians compared\n",
              pairs);
  bool all = true;
  for (size_t n : sizes) all = BenchSize(n, pairs) && all;
  std::printf("\n%s\n", all ? "all ratios within target" : "some ratios over target");
  return 0;
}
