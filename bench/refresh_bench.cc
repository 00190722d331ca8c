// refresh_bench: a refresh of a large domain's users and groups against the
// domain controller's own speed, in one run:
//   (a) the floor: ldapsearch of the fetch's accounts and attributes, paged,
//       bound with GSSAPI as the appliance's machine account, to /dev/null;
//   (b) velkwin refresh from an empty cache (fetch and build), and the same
//       two steps timed apart: the fetch, and the builder alone;
//   (c) velkwin refresh after 100 accounts changed at the DC, then one with
//       no change (and, with default rights, one with the day's sweep for
//       deletions made due);
// all of it with the machine account's default rights and then with the
// listing of the domain's deleted objects granted (--default-rights or
// --grant: one of them).
// It brings up a throw-away DC with N generated accounts (tests/e2e/velkdc,
// from its template when there is one), joins an appliance to it as the
// end-to-end cases do, and takes the DC down at the end.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bench_common.h"
#include "e2e/e2e_fixture.h"
#include "sandbox/sandbox.h"
#include "velkwins.h"

namespace {

constexpr char kPrivateDir[] = "/usr/velk/etc/private";
constexpr char kMachineCc[] = "FILE:/tmp/refresh-bench-machine.cc";
constexpr char kAdminLdif[] = "/tmp/refresh-bench-changes.ldif";
// Accounts changed at the DC before (c): 100 unless --changes N.
int kChanged = 100;
// From here on the changed accounts come from one OU, and the DC's time
// for a search is raised (--query-duration).
constexpr size_t kLargeDomain = 200000;
// What the fetch asks the directory for: the accounts, and of each its
// names, SID, GUID, flags, times and free text.
constexpr char kAccountsFilter[] =
    "(|(objectCategory=Person)(&(objectCategory=group)(!(groupType=-2147483643))))";
const std::vector<std::string> kFetchAttrs = {
    "distinguishedName", "sAMAccountName", "objectSid", "objectGUID", "sAMAccountType",
    "userAccountControl", "accountExpires", "lockoutTime", "pwdLastSet", "groupType",
    "managedBy", "displayName", "mail", "description", "physicalDeliveryOfficeName",
    "telephoneNumber", "title", "department", "company"};

struct Settings {
  size_t accounts = 100000;
  int pairs = 3;
  bool keep = false;
  // Which rights the machine account runs with: both in one run, one
  // after the other, unless one is asked for.
  enum Rights { kBoth, kDefault, kGrant } rights = kBoth;
  // The DC's MaxQueryDuration in seconds; 0: as it is.
  int query_duration = -1;
  // The fetch timed alone too (a third full read of the domain); without
  // it the builder alone runs on what (b) fetched. Off for a large domain
  // unless asked for.
  int fetch_apart = -1;
};
Settings g_set;

struct Timed {
  int status = -1;
  double seconds = 0;
  double peak_mb = 0;  // the largest resident size of the child or what it waited for
};

Timed Reap(pid_t pid, double t0) {
  Timed r;
  int status = 0;
  struct rusage ru {};
  while (wait4(pid, &status, 0, &ru) < 0)
    if (errno != EINTR) return r;
  r.seconds = bench::Now() - t0;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  return r;
}

// argv with env added, its standard output to out_path (and its errors
// to err_path; an empty path keeps ours), timed, with its peak RSS.
Timed Program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
            const std::string &out_path, const std::string &err_path = "/dev/null") {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(nullptr);
  double t0 = bench::Now();
  pid_t pid = fork();
  if (pid < 0) return Timed{};
  if (pid == 0) {
    for (const std::string &kv : env) putenv(const_cast<char *>(kv.c_str()));
    if ((!out_path.empty() && std::freopen(out_path.c_str(), "w", stdout) == nullptr) ||
        (!err_path.empty() && std::freopen(err_path.c_str(), "w", stderr) == nullptr))
      _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  return Reap(pid, t0);
}

// fn in a forked child of ours (the library's calls: each its own process,
// as velkwin is), timed, with its peak RSS.
Timed InChild(const std::function<int()> &fn) {
  std::fflush(nullptr);
  double t0 = bench::Now();
  pid_t pid = fork();
  if (pid < 0) return Timed{};
  if (pid == 0) _exit(fn());
  return Reap(pid, t0);
}

// Bytes received and sent on this network namespace's interfaces but
// loopback (the appliance's own namespace: what went to and from the DC).
double WireBytes() {
  double total = 0;
  for (const std::string &line : sandbox::SplitLines(sandbox::ReadFile("/proc/self/net/dev"))) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || sandbox::Trim(line.substr(0, colon)) == "lo") continue;
    unsigned long long v[16] = {};
    if (std::sscanf(line.c_str() + colon + 1,
                    "%llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu "
                    "%llu",
                    &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10],
                    &v[11], &v[12], &v[13], &v[14], &v[15]) == 16)
      total += static_cast<double>(v[0] + v[8]);
  }
  return total;
}

std::string Grouped(size_t n) {
  const std::string digits = std::to_string(n);
  std::string s;
  for (size_t i = 0; i < digits.size(); i++) {
    if (i > 0 && (digits.size() - i) % 3 == 0) s += ',';
    s += digits[i];
  }
  return s;
}

class RefreshBench : public e2e::Appliance {
 protected:
  // Rounds of changes in the whole run: each set of rights has its own.
  static size_t Rounds() {
    return static_cast<size_t>(g_set.pairs) * (g_set.rights == Settings::kBoth ? 2 : 1);
  }

  // The floor's command: every entry of the fetch, pages of 1,000, SASL
  // GSSAPI without host-name canonicalisation (the DC's address has no
  // reverse record), nothing printed but the entries.
  std::vector<std::string> Ldapsearch(const std::string &filter,
                                      const std::vector<std::string> &attrs,
                                      const std::string &base = "",
                                      const std::string &scope = "sub") const {
    std::vector<std::string> argv = {"/usr/bin/ldapsearch", "-Q",  "-LLL",
                                     "-Y",                  "GSSAPI", "-N",
                                     "-H",                  "ldap://" + Dc("VELKDC_DC"),
                                     "-b",                  base.empty() ? DomainDn() : base,
                                     "-s",                  scope,
                                     "-E",                  "pr=1000/noprompt",
                                     filter};
    argv.insert(argv.end(), attrs.begin(), attrs.end());
    return argv;
  }

  // A Kerberos ticket of the machine account from what the join stored.
  void MachineTicket() {
    e2e::Command kinit;
    kinit.argv = {"/usr/bin/net", "ads", "kerberos", "kinit", "-P"};
    kinit.env = {{"KRB5CCNAME", kMachineCc}};
    e2e::Result r = e2e::Exec(kinit);
    ASSERT_EQ(r.status, 0) << "no ticket for the machine account: " << r.out;
  }

  // The files of the private directory after the join, before any fetch.
  void Snapshot() {
    for (const std::string &n : sandbox::DirNames(kPrivateDir)) joined_.insert(n);
  }
  // Back to that: no cache, no list, no state a later fetch would build on.
  void ForgetCache() {
    for (const std::string &n : sandbox::DirNames(kPrivateDir))
      if (joined_.count(n) == 0) sandbox::Remove(std::string(kPrivateDir) + "/" + n);
    sandbox::Remove("/tmp/domain_user.pid");
    sandbox::Remove("/tmp/domain_group.pid");
  }

  Timed Floor() {
    Timed r = Program(Ldapsearch(kAccountsFilter, kFetchAttrs),
                    {std::string("KRB5CCNAME=") + kMachineCc}, "/dev/null",
                    "/tmp/refresh-bench-ldapsearch.err");
    EXPECT_EQ(r.status, 0) << sandbox::ReadFile("/tmp/refresh-bench-ldapsearch.err");
    return r;
  }

  Timed Refresh(const char *label) {
    Timed r = Program({VELKWIN_PATH, "refresh"}, {}, "/tmp/refresh-bench-velkwin.out",
                    "/tmp/refresh-bench-velkwin.err");
    EXPECT_EQ(r.status, 0) << label << ": " << sandbox::ReadFile("/tmp/refresh-bench-velkwin.out")
                           << sandbox::ReadFile("/tmp/refresh-bench-velkwin.err");
    return r;
  }

  // What the administrator's tools run with: the ticket of the last Kinit.
  static std::vector<std::string> AdminEnv() {
    return {"KRB5CCNAME=FILE:/tmp/e2e-kinit-cc", "KRB5_CONFIG=/tmp/e2e-krb5.conf"};
  }

  // `ldif` applied at the DC over LDAP as the administrator; false (with
  // ldapmodify's complaint as a test failure) when it fails.
  bool AdminModify(const std::string &ldif) {
    sandbox::WriteFile(kAdminLdif, ldif, 0600);
    Timed r = Program({"/usr/bin/ldapmodify", "-Q", "-Y", "GSSAPI", "-N", "-H",
                       "ldap://" + Dc("VELKDC_DC"), "-f", kAdminLdif},
                      AdminEnv(), "/dev/null", "/tmp/refresh-bench-ldapmodify.err");
    EXPECT_EQ(r.status, 0) << sandbox::ReadFile("/tmp/refresh-bench-ldapmodify.err");
    return r.status == 0;
  }

  // The DNs of `filter` below `base` (scope `scope`), as the administrator
  // reads them.
  std::vector<std::string> AdminDns(const std::string &filter, const std::string &base,
                                    const std::string &scope) {
    const std::string path = "/tmp/refresh-bench-dns.ldif";
    Timed r = Program(Ldapsearch(filter, {"1.1"}, base, scope), AdminEnv(), path,
                      "/tmp/refresh-bench-ldapsearch.err");
    EXPECT_EQ(r.status, 0) << sandbox::ReadFile("/tmp/refresh-bench-ldapsearch.err");
    std::vector<std::string> dns;
    for (const std::string &line : sandbox::SplitLines(sandbox::ReadFile(path)))
      if (line.rfind("dn: ", 0) == 0) dns.push_back(line.substr(4));
    return dns;
  }

  // The DNs of generated users to change. The DC gathers a paged search's
  // whole result before its first page (over two minutes at a million
  // accounts), so a large domain's are read from one of its deepest OUs.
  void ListGenerated() {
    ASSERT_EQ(Kinit("Administrator@" + Realm(), AdminPass()).status, 0);
    const std::string staff = "OU=Staff," + DomainDn();
    const std::string users = "(&(objectCategory=person)(objectClass=user))";
    if (g_set.accounts < kLargeDomain) {
      generated_ = AdminDns(users, staff, "sub");
    } else {
      std::vector<std::string> ous = AdminDns("(objectClass=organizationalUnit)", staff, "sub");
      auto depth = [](const std::string &dn) { return std::count(dn.begin(), dn.end(), ','); };
      auto deepest = std::max_element(ous.begin(), ous.end(), [&](const auto &x, const auto &y) {
        return depth(x) < depth(y);
      });
      ASSERT_NE(deepest, ous.end()) << "no OU below " << staff;
      generated_ = AdminDns(users, *deepest, "one");
    }
    ASSERT_GE(generated_.size(), static_cast<size_t>(kChanged) * Rounds())
        << "too few generated users for the changes";
  }

  // The time the DC gives one search request (the Default Query Policy's
  // MaxQueryDuration, 120 s unless changed) set to `seconds`, as the
  // administrator of a domain whose full reads take longer does. New
  // connections take it.
  void SetQueryDuration(int seconds) {
    const std::string policy =
        "CN=Default Query Policy,CN=Query-Policies,CN=Directory Service,CN=Windows NT,"
        "CN=Services,CN=Configuration," + DomainDn();
    const std::string path = "/tmp/refresh-bench-policy.ldif";
    Timed r = Program(Ldapsearch("(objectClass=*)", {"lDAPAdminLimits"}, policy, "base"),
                      AdminEnv(), path, "/tmp/refresh-bench-ldapsearch.err");
    ASSERT_EQ(r.status, 0) << sandbox::ReadFile("/tmp/refresh-bench-ldapsearch.err");
    std::string ldif = "dn: " + policy + "\nchangetype: modify\n";
    for (const std::string &line : sandbox::SplitLines(sandbox::ReadFile(path)))
      if (line.rfind("lDAPAdminLimits: MaxQueryDuration=", 0) == 0)
        ldif += "delete: lDAPAdminLimits\n" + line + "\n-\n";
    ldif += "add: lDAPAdminLimits\nlDAPAdminLimits: MaxQueryDuration=" + std::to_string(seconds) +
            "\n-\n";
    ASSERT_TRUE(AdminModify(ldif));
    std::printf("the Default Query Policy's MaxQueryDuration set to %d s\n", seconds);
  }

  // kChanged accounts of round `round` (none changed before) changed at
  // the DC over LDAP as the administrator: most get a new description and
  // title, some are disabled, some get a new logon name, some are
  // deleted. Returns the new logon name of the first renamed one.
  std::string ChangeAccounts(int round) {
    const size_t stride = generated_.size() / (static_cast<size_t>(kChanged) * Rounds());
    std::string ldif, renamed;
    for (int i = 0; i < kChanged; i++) {
      const std::string &dn =
          generated_[(static_cast<size_t>(round) * kChanged + static_cast<size_t>(i)) * stride];
      ldif += "dn: " + dn + "\n";
      const std::string tag = std::to_string(round) + "." + std::to_string(i);
      // Of 100: 80 edits, 10 disabled, 5 renamed, 5 deleted; of fewer at
      // least one rename and one deletion.
      const int deleted = std::max(1, kChanged / 20), renames = std::max(1, kChanged / 20),
                disabled = kChanged / 10, edits = kChanged - deleted - renames - disabled;
      if (i < edits) {
        ldif += "changetype: modify\nreplace: description\ndescription: changed in round " +
                tag + "\n-\nreplace: title\ntitle: Lead " + tag + "\n-\n\n";
      } else if (i < edits + disabled) {
        ldif += "changetype: modify\nreplace: userAccountControl\nuserAccountControl: 514\n-\n\n";
      } else if (i < edits + disabled + renames) {
        std::string name = "renamed." + std::to_string(round) + "x" + std::to_string(i);
        if (renamed.empty()) renamed = name;
        ldif += "changetype: modify\nreplace: sAMAccountName\nsAMAccountName: " + name +
                "\n-\n\n";
      } else {
        ldif += "changetype: delete\n\n";
      }
    }
    EXPECT_TRUE(AdminModify(ldif));
    return renamed;
  }

  // The cache's counts as velkwin refresh printed them ("  DOMAIN users: N").
  static std::string Counts() {
    std::string all;
    for (const std::string &line :
         sandbox::SplitLines(sandbox::ReadFile("/tmp/refresh-bench-velkwin.out")))
      if (line.rfind("  ", 0) == 0) all += (all.empty() ? "" : ", ") + sandbox::Trim(line);
    return all;
  }

  std::set<std::string> joined_;
  std::vector<std::string> generated_;
};

// One set of rights' medians.
struct Figures {
  double a = 0, b = 0, f = 0, m = 0, c = 0, d = 0, s = 0;
  double b_bytes = 0, c_bytes = 0, d_bytes = 0;  // on the wire
  double a_peak = 0, b_peak = 0, f_peak = 0, m_peak = 0, c_peak = 0;
};

TEST_F(RefreshBench, AgainstTheDirectorysOwnSpeed) {
  JoinOrFail();
  MachineTicket();
  ListGenerated();
  if (g_set.query_duration > 0) SetQueryDuration(g_set.query_duration);
  Snapshot();
  if (HasFatalFailure()) return;

  Timed idle = InChild([] { return 0; });
  std::printf("\n== %s generated accounts ==\n", Grouped(g_set.accounts).c_str());
  std::vector<bool> modes;
  if (g_set.rights != Settings::kGrant) modes.push_back(false);
  if (g_set.rights != Settings::kDefault) modes.push_back(true);
  std::vector<Figures> results;
  int round = 0;
  for (const bool grant : modes) {
    ShowDeletedObjects(grant);
    std::printf("-- %s --\n", grant ? "the machine account may list the deleted objects (the grant)"
                                    : "default rights (deletions swept for at most every 24 h)");
    std::vector<double> floor, full, fetch, build, changed, unchanged, swept;
    std::vector<double> full_bytes, changed_bytes, unchanged_bytes;
    Figures fig;
    for (int p = 0; p < g_set.pairs; p++, round++) {
      ForgetCache();
      Timed a = Floor();
      ForgetCache();
      double wire = WireBytes();
      Timed b = Refresh("full refresh");
      full_bytes.push_back(WireBytes() - wire);
      std::string counts = Counts();
      // The same two steps apart, each in a child of its own, as velkwin
      // runs them: the fetch of both kinds, then the builder of both.
      Timed f;
      if (g_set.fetch_apart) {
        ForgetCache();
        f = InChild([] {
          return VELKWinsGetDomainUG(SZV_TYPE_USER, nullptr) == 0 &&
                         VELKWinsGetDomainUG(SZV_TYPE_GROUP, nullptr) == 0
                     ? 0
                     : 1;
        });
        EXPECT_EQ(f.status, 0) << "the fetch failed:\n" << LibraryLog();
      }
      Timed m = InChild([] {
        return VELKWinsBuildDomainDB(SZV_TYPE_USER) == 0 &&
                       VELKWinsBuildDomainDB(SZV_TYPE_GROUP) == 0
                   ? 0
                   : 1;
      });
      EXPECT_EQ(m.status, 0) << "the build failed:\n" << LibraryLog();
      double t_change = bench::Now();
      std::string renamed = ChangeAccounts(round);
      t_change = bench::Now() - t_change;
      wire = WireBytes();
      Timed c = Refresh("refresh after the changes");
      changed_bytes.push_back(WireBytes() - wire);
      // The refresh saw the changes: the renamed account is cached by its new name.
      {
        Timed look = Program({VELKWIN_PATH, "users", "--search", renamed, "--json"}, {},
                           "/tmp/refresh-bench-look.out");
        std::string out = sandbox::ReadFile("/tmp/refresh-bench-look.out");
        EXPECT_EQ(look.status, 0);
        EXPECT_NE(out.find(renamed), std::string::npos)
            << "the refresh after the changes missed the rename to " << renamed << ": " << out;
      }
      // Nothing changed since: the refresh of no change.
      wire = WireBytes();
      Timed d = Refresh("refresh with no change");
      unchanged_bytes.push_back(WireBytes() - wire);
      // With default rights, the day's sweep for deletions, made due.
      Timed sw;
      if (!grant) {
        sandbox::WriteFile("/usr/velk/etc/velkdb.conf", "deletion_sweep_hours = 0\n");
        sw = Refresh("refresh with the sweep due");
        sandbox::Remove("/usr/velk/etc/velkdb.conf");
      }
      if (HasFailure()) return;
      std::printf("  pair %d: floor %.2f s | full refresh %.2f s (apart: fetch %.2f s, build "
                  "%.2f s) | %d accounts changed in %.2f s, refresh %.2f s | no change %.2f s",
                  p + 1, a.seconds, b.seconds, f.seconds, m.seconds, kChanged, t_change,
                  c.seconds, d.seconds);
      if (!grant) std::printf(" | sweep due %.2f s", sw.seconds);
      std::printf("\n");
      if (p == 0) std::printf("  cache after the full refresh: %s\n", counts.c_str());
      std::fflush(stdout);
      floor.push_back(a.seconds);
      full.push_back(b.seconds);
      fetch.push_back(f.seconds);
      build.push_back(m.seconds);
      changed.push_back(c.seconds);
      unchanged.push_back(d.seconds);
      swept.push_back(sw.seconds);
      fig.a_peak = std::max(fig.a_peak, a.peak_mb);
      fig.b_peak = std::max(fig.b_peak, b.peak_mb);
      fig.f_peak = std::max(fig.f_peak, f.peak_mb);
      fig.m_peak = std::max(fig.m_peak, m.peak_mb);
      fig.c_peak = std::max(fig.c_peak, c.peak_mb);
    }
    fig.a = bench::Median(floor);
    fig.b = bench::Median(full);
    fig.f = bench::Median(fetch);
    fig.m = bench::Median(build);
    fig.c = bench::Median(changed);
    fig.d = bench::Median(unchanged);
    fig.s = bench::Median(swept);
    fig.b_bytes = bench::Median(full_bytes);
    fig.c_bytes = bench::Median(changed_bytes);
    fig.d_bytes = bench::Median(unchanged_bytes);
    std::printf("  on the wire: (b) %.0f kB, (c) %.0f kB (%.2f%% of (b)), no change %.0f kB\n",
                fig.b_bytes / 1000, fig.c_bytes / 1000, 100 * fig.c_bytes / fig.b_bytes,
                fig.d_bytes / 1000);
    std::printf("  median: (a) floor %.2f s, (b) full refresh %.2f s, fetch alone %.2f s, "
                "builder alone %.2f s, (c) refresh after %d changes %.2f s, refresh with no "
                "change %.2f s",
                fig.a, fig.b, fig.f, fig.m, kChanged, fig.c, fig.d);
    if (!grant) std::printf(", refresh with the sweep due %.2f s", fig.s);
    std::printf("\n  peak RSS: fetch %.1f MB (net and all it runs), builder %.1f MB, full refresh "
                "%.1f MB, refresh after changes %.1f MB, ldapsearch %.1f MB (an idle child: "
                "%.1f MB)\n",
                fig.f_peak, fig.m_peak, fig.b_peak, fig.c_peak, fig.a_peak, idle.peak_mb);
    if (!g_set.fetch_apart)
      std::printf("  (the fetch was not timed alone, its 0 above: the full refresh's time and "
                  "peak RSS hold it; the builder alone ran on what the full refresh fetched)\n");
    results.push_back(fig);
  }
  ShowDeletedObjects(false);

  std::printf("\n  %-34s", "");
  for (const bool grant : modes) std::printf("  %-22s", grant ? "with the grant" : "default rights");
  std::printf("\n");
  auto row = [&](const char *label, const std::function<double(const Figures &)> &v,
                 const char *format, const char *target, const std::function<bool(double)> &ok) {
    std::printf("  %-34s", label);
    for (const Figures &fig : results) {
      char cell[64];
      std::snprintf(cell, sizeof cell, format, v(fig));
      std::string text = cell;
      if (ok) text += ok(v(fig)) ? " within" : " OVER";
      std::printf("  %-22s", text.c_str());
    }
    std::printf("  %s\n", target);
  };
  const std::function<bool(double)> none;
  row("(a) floor", [](const Figures &f) { return f.a; }, "%.2f s", "", none);
  row("(b) full refresh", [](const Figures &f) { return f.b; }, "%.2f s", "", none);
  row("builder alone", [](const Figures &f) { return f.m; }, "%.2f s", "", none);
  row("(c) refresh after the changes", [](const Figures &f) { return f.c; }, "%.2f s",
      "target < 2 s", [](double v) { return v < 2.0; });
  row("refresh with no change", [](const Figures &f) { return f.d; }, "%.2f s", "target < 1 s",
      [](double v) { return v < 1.0; });
  row("RATIO (b)/(a)", [](const Figures &f) { return f.b / f.a; }, "%.2f", "(for information)",
      none);
  row("RATIO (b)/((a)+builder)", [](const Figures &f) { return f.b / (f.a + f.m); }, "%.2f",
      "target <= 1.30", [](double v) { return v <= 1.30; });
  row("RATIO (c)/(b)", [](const Figures &f) { return f.c / f.b; }, "%.3f", "target < 0.05",
      [](double v) { return v < 0.05; });
  row("bytes (c)/(b) on the wire", [](const Figures &f) { return f.c_bytes / f.b_bytes; },
      "%.3f", "(for information)", none);
  row("RATIO no change/(b)", [](const Figures &f) { return f.d / f.b; }, "%.3f",
      "(for information)", none);
  if (!results.empty() && !modes[0])
    std::printf("  default rights, the refresh with the sweep due: %.2f s, /(b) %.3f (at most "
                "once a day)\n",
                results[0].s, results[0].s / results[0].b);
}

int Usage(const char *argv0) {
  std::fprintf(stderr, "usage: %s [--accounts N] [--pairs N] [--changes N] [--keep] [--default-rights|--grant] "
               "[--query-duration S] [--fetch-apart|--no-fetch-apart]\n",
               argv0);
  return 2;
}

// The throw-away DC (tests/e2e/velkdc), in this machine's own view.
int Velkdc(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {std::string(VELK_SOURCE_DIR) + "/tests/e2e/velkdc"};
  argv.insert(argv.end(), args.begin(), args.end());
  Timed r = Program(argv, {}, "", "");
  return r.status;
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--accounts" && i + 1 < argc) {
      g_set.accounts = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--pairs" && i + 1 < argc) {
      g_set.pairs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--keep") {
      g_set.keep = true;
    } else if (a == "--query-duration" && i + 1 < argc) {
      g_set.query_duration = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--fetch-apart") {
      g_set.fetch_apart = 1;
    } else if (a == "--no-fetch-apart") {
      g_set.fetch_apart = 0;
    } else if (a == "--changes" && i + 1 < argc) {
      kChanged = std::max(2, std::atoi(argv[++i]));
    } else if (a == "--default-rights") {
      g_set.rights = Settings::kDefault;
    } else if (a == "--grant") {
      g_set.rights = Settings::kGrant;
    } else {
      return Usage(argv[0]);
    }
  }
  if (g_set.accounts < 1000) return Usage(argv[0]);
  if (g_set.query_duration < 0) g_set.query_duration = g_set.accounts >= kLargeDomain ? 7200 : 0;
  if (g_set.fetch_apart < 0) g_set.fetch_apart = g_set.accounts < kLargeDomain;
  if (geteuid() != 0) {
    std::fprintf(stderr, "refresh_bench: needs root (a DC in a network namespace, a sandbox)\n");
    return 77;
  }
  std::printf("velkwin refresh against ldapsearch as the machine account; %d rounds, "
              "%d accounts changed before each (c); the machine account %s\n",
              g_set.pairs, kChanged,
              g_set.rights == Settings::kGrant     ? "may list the domain's deleted objects"
              : g_set.rights == Settings::kDefault ? "has the default rights"
                                                   : "has the default rights, then the grant");
  double t0 = bench::Now();
  if (Velkdc({"up", VELK_E2E_DC, "--accounts", std::to_string(g_set.accounts)}) != 0) {
    std::fprintf(stderr, "refresh_bench: the domain controller did not come up\n");
    Velkdc({"down", VELK_E2E_DC});
    return 1;
  }
  std::printf("domain controller up in %.1f s\n", bench::Now() - t0);

  // The appliance in the tests' throw-away view, in a child: the DC is
  // taken down from this machine's own view after it.
  char brief[] = "--gtest_brief=1";
  char *gtest_argv[] = {argv[0], brief, nullptr};
  int argc_gtest = 2;
  Timed bench = InChild([&] {
    testing::InitGoogleTest(&argc_gtest, gtest_argv);
    std::string why;
    if (!sandbox::Enter(&why)) {
      std::fprintf(stderr, "refresh_bench: no throw-away file-system view (%s)\n", why.c_str());
      return 77;
    }
    sandbox::StartSyslogCapture();
    return RUN_ALL_TESTS();
  });
  if (!g_set.keep) Velkdc({"down", VELK_E2E_DC});
  return bench.status;
}
