// The domain user/group cache: listings, OUs, refreshes, lockout duration.
#include <dirent.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "dirsync.h"
#include "json.h"
#include "velksvc.h"
#include "velkwins.h"
#include "vlibc.h"

namespace velkwin {
namespace {

// Frees the record through the library's own function on each return path of a listing or a count.
struct OptFree {
  void operator()(VELKWinsDomainEnumOpt *o) const { VELKWinsDomainEnumOptFree(o); }
};
using EnumOpt = std::unique_ptr<VELKWinsDomainEnumOpt, OptFree>;
// The whole text must be a decimal number from min to max. "12x" fails at *end and a number too
// large for long at errno; the empty text is refused first, since strtol would turn it into 0.
// *out changes only on success.
bool ParseInt(const std::string &s, long min, long max, long *out) {
  if (s.empty()) return false;
  errno = 0;
  char *end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// What one enumeration delivered. Cell i of a row belongs to columns[i]; nullopt is a cell without
// a value, kept apart from an empty text so that JSON can show it as null.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

// Called once per row, with data pointing at the caller's Rows. The column names are taken from
// the first row, so an enumeration without rows leaves columns empty, which RenderTable has to
// cope with. All texts are copied, so nothing here depends on the pointers afterwards.
int Collect(void *data, int n, char **values, char **names) {
  auto *rows = static_cast<Rows *>(data);
  if (rows->columns.empty())
    for (int i = 0; i < n; i++) rows->columns.push_back(names[i] ? names[i] : "");
  std::vector<std::optional<std::string>> row;
  for (int i = 0; i < n; i++)
    row.push_back(values[i] ? std::optional<std::string>(values[i]) : std::nullopt);
  rows->rows.push_back(std::move(row));
  return 0;
}

// For CountAccounts, which needs only the enumeration's return value and no rows.
int Ignore(void *, int, char **, char **) { return 0; }

// Characters on the screen: UTF-8 continuation bytes take no column.
size_t Width(const std::string &s) {
  // Continuation bytes have the form 10xxxxxx. "é" is C3 A9: the first byte adds one, the second
  // nothing, so the width is 1 and not 2.
  size_t w = 0;
  for (unsigned char c : s) w += (c & 0xC0) != 0x80;
  return w;
}

// A cell stays on its line whatever the directory holds.
std::string Cell(const std::optional<std::string> &v) { return v ? Printable(*v) : "-"; }

// The columns of the full databases' accounts table, of either kind
// (docs/domain-cache.md), as the schema spells them.
constexpr const char *kColumns[] = {
    "rid", "Name", "distinguishedName", "ou", "FullName", "Email", "Description", "Office",
    "Telephone", "Title", "Department", "Company", "AccountExpires", "AccountEnable",
    "LockoutTime", "pwdLastSet", "ManagedBy", "groupType", "updateTime"};

// Case is ignored, so "email" passes as "Email" does; the text then goes to the library as it was
// typed.
bool IsColumn(const std::string &name) {
  for (const char *c : kColumns)
    if (strcasecmp(c, name.c_str()) == 0) return true;
  return false;
}

std::string ColumnList() {
  std::string out;
  for (const char *c : kColumns) out += (out.empty() ? "" : ", ") + std::string(c);
  return out;
}

// What a failed enumeration means to the person who asked for it.
std::string WhyNoListing(const LibError &err, const char *kind_name, const std::string *domain) {
  // The hint becomes the detail of Fail's line, and an empty one leaves the detail out. The hint
  // for 0x0900 speaks of the name that was asked for, so it is given only when there was one.
  switch (err.code) {
    case 0x0700:
      return std::string("no ") + kind_name + " are cached yet: run `velkwin refresh` first";
    case 0xE500:
      return std::string("the ") + kind_name +
             " cache is being built: try again when the refresh is done";
    case 0x0900:
      if (domain)
        return "no cache of the domain " + *domain +
               " (run `velkwin refresh`; a trusted domain needs its NetBIOS name)";
      return "";
    default:
      return "";
  }
}

// Each column is as wide as its widest cell or heading. A row must not have more cells than there
// are headings, because the printing step looks up a width for each cell but the last.
void PrintTable(const std::vector<std::string> &heads,
                const std::vector<std::vector<std::string>> &cells) {
  std::vector<size_t> w;
  for (const std::string &h : heads) w.push_back(Width(h));
  for (const auto &row : cells)
    for (size_t i = 0; i < row.size() && i < w.size(); i++) w[i] = std::max(w[i], Width(row[i]));
  auto line = [&](const std::vector<std::string> &r) {
    std::string out;
    for (size_t i = 0; i < r.size(); i++) {
      out += r[i];
      // Padding is worked out with Width because printf's field width counts bytes and would shift
      // rows with accented letters. In a column 8 wide, "Ana" gets 8 - 3 + 2 = 7 blanks. The last
      // cell gets none, so lines don't end in blanks.
      if (i + 1 < r.size()) out += std::string(w[i] - Width(r[i]) + 2, ' ');
    }
    std::printf("%s\n", out.c_str());
  };
  line(heads);
  for (const auto &row : cells) line(row);
}

// What a listing was asked for, checked: the texts are held by pointer in
// the option record, so they live here for as long as the listing.
struct ListingRequest {
  uint32_t kind = SZV_TYPE_USER;
  const char *kind_name = "users";
  long size = 0;  // 0: everything from start
  long search_type = ENUM_SUBSTR;
  int32_t start = 0;
  // Kept apart from the text: "--domain=" still reaches the library as an empty name, while
  // without the option the setter isn't called.
  bool has_domain = false;
  std::string domain, ou, search;
};

// The options of a listing, or a usage failure (returned through `failed`).
std::optional<ListingRequest> ParseListing(const Command &cmd, const Args &a, uint32_t kind,
                                           int *failed) {
  ListingRequest req;
  req.kind = kind;
  req.kind_name = kind == SZV_TYPE_USER ? "users" : "groups";
  // Each fault leaves through here: the line is printed, the exit status stored in *failed, and
  // the nullopt tells Listing to return that status.
  auto usage = [&](const std::string &why) {
    *failed = UsageFail(cmd, why);
    return std::nullopt;
  };
  long page = 1;
  if (a.Has("page") && !ParseInt(a.Get("page"), 1, INT_MAX, &page))
    return usage("--page must be a number from 1");
  if (a.Has("page-size") && !ParseInt(a.Get("page-size"), 1, INT_MAX, &req.size))
    return usage("--page-size must be a number from 1");
  if (a.Has("page") && !a.Has("page-size")) return usage("--page needs --page-size");
  // Keeps the start row within 32 bits before it is multiplied out. With 100 rows a page, INT_MAX
  // / 100 is 21474836: page 21474837 starts at row 2147483600 and passes, the page after it is
  // refused.
  if (req.size > 0 && (page - 1) > INT_MAX / req.size)
    return usage("--page is past the largest listing");
  if (a.Has("search-type")) {
    static const char *const kTypes[] = {"contains", "starts", "ends", "equals"};
    std::string t = a.Get("search-type");
    // -1 stands for "no match" until the loop finds the word. The position in kTypes is the value
    // handed to the library, so the order of the words has to follow that of the ENUM_ constants.
    req.search_type = -1;
    for (int i = 0; i < ENUM_TYPEMAX; i++)
      if (t == kTypes[i]) req.search_type = i;
    if (req.search_type < 0) return usage("--search-type is one of contains, starts, ends, equals");
  }
  // The database would refuse an unknown column too, but could not say
  // which ones there are.
  for (const char *option : {"field", "sort"})
    for (const std::string &v : a.All(option))
      if (!IsColumn(v))
        return usage("--" + std::string(option) + ": no column \"" + v + "\"; the columns are " +
                     ColumnList());
  // Pages count from 1 and rows from 0: page 3 with 50 rows a page starts at row 100.
  req.start = req.size > 0 ? static_cast<int32_t>((page - 1) * req.size) : 0;
  req.has_domain = a.Has("domain");
  req.domain = a.Get("domain");
  req.ou = a.Get("ou");
  req.search = a.Get("search");
  return req;
}

// The library's option record for the request, or the failure of the
// setter that refused (returned through `failed`).
EnumOpt BuildOptions(const Command &cmd, const Args &a, const ListingRequest &req, int *failed) {
  VELKWinsDomainEnumOpt *raw = nullptr;
  ClearError();
  if (VELKWinsDomainEnumOptAlloc(&raw) != 0) {
    *failed = Fail(cmd, "VELKWinsDomainEnumOptAlloc", CaptureError());
    return nullptr;
  }
  // From here on opt owns the record, so each failure below frees it by returning; o only borrows
  // it.
  EnumOpt opt(raw);

  // Each setter is checked as soon as it ran: the error state is that of
  // the one that failed.
  struct Step {
    bool wanted;
    const char *name;
    std::function<int()> set;
  };
  VELKWinsDomainEnumOpt *o = opt.get();
  // The request marks "everything" with 0; the library is given -1 for it.
  const int32_t limit = req.size > 0 ? static_cast<int32_t>(req.size) : -1;
  // The steps marked true run for each listing, so those settings don't depend on what a new
  // record holds. The others run only when their option was given. The lambdas refer to req and a,
  // and the record keeps pointers to req's texts, so req has to outlive the returned record as
  // well as this call.
  const Step steps[] = {
      {true, "VELKWinsDomainEnumOptSetUGType", [&] { return VELKWinsDomainEnumOptSetUGType(o, req.kind); }},
      {true, "VELKWinsDomainEnumOptSetStart", [&] { return VELKWinsDomainEnumOptSetStart(o, req.start); }},
      {true, "VELKWinsDomainEnumOptSetLimit", [&] { return VELKWinsDomainEnumOptSetLimit(o, limit); }},
      {true, "VELKWinsDomainEnumOptSetSortASC",
       [&] { return VELKWinsDomainEnumOptSetSortASC(o, a.Has("desc") ? 0 : 1); }},
      {true, "VELKWinsDomainEnumOptSetSearchType",
       [&] { return VELKWinsDomainEnumOptSetSearchType(o, static_cast<int32_t>(req.search_type)); }},
      {true, "VELKWinsDomainEnumOptSetMatchListExclude",
       [&] { return VELKWinsDomainEnumOptSetMatchListExclude(o, a.Has("exclude") ? 1 : 0); }},
      {true, "VELKWinsDomainEnumOptSetSkipCountTotal",
       [&] { return VELKWinsDomainEnumOptSetSkipCountTotal(o, a.Has("count-page") ? 1 : 0); }},
      {req.has_domain, "VELKWinsDomainEnumOptSetDomain",
       [&] { return VELKWinsDomainEnumOptSetDomain(o, req.domain.c_str()); }},
      {a.Has("ou"), "VELKWinsDomainEnumOptSetOU",
       [&] { return VELKWinsDomainEnumOptSetOU(o, req.ou.c_str()); }},
      {a.Has("search"), "VELKWinsDomainEnumOptSetSearchSubString",
       [&] { return VELKWinsDomainEnumOptSetSearchSubString(o, req.search.c_str()); }},
  };
  for (const Step &s : steps) {
    if (!s.wanted) continue;
    ClearError();
    if (s.set() != 0) {
      *failed = Fail(cmd, s.name, CaptureError());
      return nullptr;
    }
  }
  struct Adder {
    const char *option, *name;
    int (*add)(VELKWinsDomainEnumOpt *, const char *);
  };
  const Adder adders[] = {
      {"field", "VELKWinsDomainEnumOptAddSearchFields", VELKWinsDomainEnumOptAddSearchFields},
      {"sort", "VELKWinsDomainEnumOptAddSortFields", VELKWinsDomainEnumOptAddSortFields},
      {"match", "VELKWinsDomainEnumOptAddMatchList", VELKWinsDomainEnumOptAddMatchList},
  };
  // One call per value, in command-line order: "--sort Department --sort Name" adds Department
  // first.
  for (const Adder &ad : adders)
    for (const std::string &v : a.All(ad.option)) {
      ClearError();
      if (ad.add(o, v.c_str()) != 0) {
        *failed = Fail(cmd, ad.name, CaptureError());
        return nullptr;
      }
    }
  return opt;
}

void RenderJson(const ListingRequest &req, const Rows &rows, int total) {
  json::Writer w;
  w.BeginObject().Key("kind").String(req.kind_name).Key("domain");
  // null says that no domain was named and the library's default was listed.
  if (req.has_domain) w.String(req.domain); else w.Null();
  // "start" counts from 0 here, while the table's closing line counts from 1.
  w.Key("total").Int(total).Key("start").Int(req.start).Key("rows").BeginArray();
  for (const auto &r : rows.rows) {
    w.BeginObject();
    for (size_t i = 0; i < r.size() && i < rows.columns.size(); i++) {
      w.Key(rows.columns[i]);
      if (r[i]) w.String(*r[i]); else w.Null();
    }
    w.EndObject();
  }
  w.EndArray().EndObject();
  std::printf("%s\n", w.text().c_str());
}

// A table of what a person looks for first, with the same heading whether
// the page holds rows or none.
void RenderTable(const ListingRequest &req, const Rows &rows, int total) {
  const std::vector<std::string> wanted =
      req.kind == SZV_TYPE_USER
          ? std::vector<std::string>{"Name", "FullName", "Email", "Department", "AccountEnable"}
          : std::vector<std::string>{"Name", "FullName", "Email", "Description"};
  std::vector<std::string> heads;
  std::vector<size_t> index;  // into rows.columns; npos: not delivered
  for (const std::string &col : wanted) {
    heads.push_back(col == "AccountEnable" ? "Enabled" : col);
    // Stays npos when the column wasn't delivered, as with a page without rows, where no names
    // were collected. The names are compared with case, unlike in IsColumn.
    size_t at = std::string::npos;
    for (size_t i = 0; i < rows.columns.size(); i++)
      if (rows.columns[i] == col) at = i;
    index.push_back(at);
  }
  std::vector<std::vector<std::string>> cells;
  for (const auto &r : rows.rows) {
    std::vector<std::string> line;
    // npos is the largest size_t, so the one test against r.size() covers both a column that
    // wasn't delivered and a row that is too short.
    for (size_t i : index) line.push_back(i < r.size() ? Cell(r[i]) : "-");
    cells.push_back(std::move(line));
  }
  PrintTable(heads, cells);
  // Shown from 1: start 50 with 50 rows and a total of 230 prints "users 51-100 of 230". The empty
  // case has a line of its own because its range would end before it began.
  if (rows.rows.empty())
    std::printf("no %s in rows from %d; %d matching\n", req.kind_name, req.start + 1, total);
  else
    std::printf("%s %d-%d of %d\n", req.kind_name, req.start + 1,
                req.start + static_cast<int>(rows.rows.size()), total);
}

// Checks the request, builds the record, enumerates, then prints. req is declared before opt and
// so destroyed after it, as the record holds pointers into req. Nothing is written to stdout until
// the enumeration has succeeded.
int Listing(const Command &cmd, const Args &a, uint32_t kind) {
  int failed = kOk;
  std::optional<ListingRequest> req = ParseListing(cmd, a, kind, &failed);
  if (!req) return failed;
  EnumOpt opt = BuildOptions(cmd, a, *req, &failed);
  if (!opt) return failed;

  Rows rows;
  ClearError();
  // The rows arrive through Collect; the return value is the total that is printed, or negative on
  // failure. With paging the total can be larger than the number of rows collected.
  int total = VELKWinsDomainCoreFullDbEnum(opt.get(), Collect, &rows);
  if (total < 0) {
    LibError err = CaptureError();
    return Fail(cmd, "VELKWinsDomainCoreFullDbEnum", err,
                WhyNoListing(err, req->kind_name, req->has_domain ? &req->domain : nullptr));
  }
  if (a.Has("json"))
    RenderJson(*req, rows, total);
  else
    RenderTable(*req, rows, total);
  return kOk;
}

int Users(const Command &cmd, const Args &a) { return Listing(cmd, a, SZV_TYPE_USER); }
int Groups(const Command &cmd, const Args &a) { return Listing(cmd, a, SZV_TYPE_GROUP); }

// Turns a missing entry into an empty text, because a std::string can't be built from a null
// pointer. The result still belongs to the list and must not be used after the list is freed.
const char *At(const VLIBCSzList *list, int i) {
  const char *s = VLIBCSzListGet(list, i);
  return s ? s : "";
}

int Ous(const Command &cmd, const Args &a) {
  SzList names(VLIBCSzListAlloc(64)), dns(VLIBCSzListAlloc(64));
  if (!names || !dns) return Fail(cmd, "VLIBCSzListAlloc", CaptureError());
  // The call takes the addresses of the two pointers and so can change them. Ownership is
  // therefore given up before it and taken back after it, on failure too. The error is captured
  // before the resets, so that no library call made while freeing can alter it.
  VLIBCSzList *n = names.release(), *d = dns.release();
  ClearError();
  int rc = VELKWinsEnumOU(&n, &d);
  LibError err = CaptureError();
  names.reset(n);
  dns.reset(d);
  if (rc != 0) return Fail(cmd, "VELKWinsEnumOU", err);
  // Names and DNs are matched by position, so the shorter list sets the number of pairs.
  int count = std::min(names->nItem, dns->nItem);
  // The library lists the OUs of a single domain only and, with trusted
  // domains served, returns nothing without saying so: an empty table alone
  // would read as a domain without OUs.
  if (count == 0 && VELKWinIsEnableTrustDomain() == 1) {
    // The note goes to stderr, so that with --json stdout still carries just the JSON object, here
    // with an empty "ous" array.
    std::fflush(stdout);
    std::fprintf(stderr,
                 "velkwin %s: no OUs are listed while trusted domains are served (\"enable "
                 "trusted domains\" in /etc/samba/smbinfo.conf): the list is kept for a single "
                 "domain only\n",
                 cmd.name);
  }
  if (a.Has("json")) {
    json::Writer w;
    w.BeginObject().Key("ous").BeginArray();
    for (int i = 0; i < count; i++)
      w.BeginObject()
          .Key("name").String(At(names.get(), i))
          .Key("dn").String(At(dns.get(), i))
          .EndObject();
    w.EndArray().EndObject();
    std::printf("%s\n", w.text().c_str());
    return kOk;
  }
  std::vector<std::vector<std::string>> cells;
  for (int i = 0; i < count; i++)
    cells.push_back({Cell(std::string(At(names.get(), i))), Cell(std::string(At(dns.get(), i)))});
  PrintTable({"Name", "DN"}, cells);
  return kOk;
}

// Accounts of a kind the full database of a domain holds now, or -1.
int CountAccounts(uint32_t kind, const std::string &domain, LibError *err) {
  VELKWinsDomainEnumOpt *raw = nullptr;
  if (VELKWinsDomainEnumOptAlloc(&raw) != 0) return -1;
  EnumOpt opt(raw);
  VELKWinsDomainEnumOptSetUGType(opt.get(), kind);
  VELKWinsDomainEnumOptSetDomain(opt.get(), domain.c_str());
  // The count is the return value and not the number of rows delivered, so a single row is enough
  // and a large domain isn't read out in full.
  VELKWinsDomainEnumOptSetLimit(opt.get(), 1);
  ClearError();
  int n = VELKWinsDomainCoreFullDbEnum(opt.get(), Ignore, nullptr);
  if (n < 0) *err = CaptureError();
  return n;
}

// A cookie file is named by the domain's upper-case NetBIOS name.
std::string UpperAscii(std::string s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// 86400 gives "1970-01-02T00:00:00Z". Zero and negative times stand for "not known" and give an
// empty text, as does a time that can't be converted.
std::string UtcTime(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  char text[64] = "";
  if (t <= 0 || gmtime_r(&tt, &tm) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
    return "";
  return text;
}

// "24 h", "90 min", "every refresh"
std::string Period(int64_t seconds) {
  // Whole hours are shown as hours: 86400 gives "24 h", while 5400 isn't a multiple of 3600 and
  // gives "90 min". Seconds beyond a full minute are dropped.
  if (seconds <= 0) return "every refresh";
  if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds / 60) + " min";
}

// The last fetch of `domain` as its cookie's file tells it; false without one.
bool LastFetch(const std::string &domain, velkadapter::SyncState *state) {
  // Upper-cased here, so that a domain typed in lower case finds the same file.
  return velkadapter::ReadSyncState(velkadapter::SyncStatePath(UpperAscii(domain)), state);
}

// The name of one run of refresh: each of its fetches reads both kinds,
// and the second, for the other kind, then needs no trip to the DC.
std::string NewRefreshId() {
  // 16 random bytes become 32 hex digits, high half first: 0x3f adds "3f". If the bytes can't be
  // had in full the name stays empty, and Refresh then sets no variable.
  unsigned char bytes[16];
  std::string id;
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return id;
  static const char digits[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    id += digits[b >> 4];
    id += digits[b & 15];
  }
  return id;
}

// The cookie files of the domain (or of all domains): the next fetch then
// reads everything, deletions with it.
bool DropCookies(const std::string *domain, std::string *why) {
  const std::string dir = velk::cacheform::kPrivateDir;
  // The paths are gathered first and removed afterwards, so the directory isn't changed while it
  // is being read.
  std::vector<std::string> paths;
  if (domain) {
    paths.push_back(velkadapter::SyncStatePath(UpperAscii(*domain)));
  } else if (DIR *d = opendir(dir.c_str())) {
    // rfind with position 0 tests for a prefix, so other files in the directory are left alone.
    // The path is joined without a separator, which means kPrivateDir has to end in a slash.
    while (const dirent *e = readdir(d))
      if (std::string(e->d_name).rfind(velk::cacheform::kCookieBase, 0) == 0)
        paths.push_back(dir + e->d_name);
    closedir(d);
  }
  // A file that is already gone is what was wanted, so ENOENT is no failure. Any other error stops
  // the removal, and cookies removed before it stay removed.
  for (const std::string &p : paths)
    if (unlink(p.c_str()) != 0 && errno != ENOENT) {
      *why = "can't remove " + p + ": " + std::strerror(errno);
      return false;
    }
  return true;
}

// Fetch, then build, one kind at a time; then a line per domain with what
// its cache holds now, and how fresh it is.
int Refresh(const Command &cmd, bool users, bool groups, const std::string *domain,
            bool full = false) {
  struct Kind {
    uint32_t type;
    const char *name, *pid_file;
  };
  std::vector<Kind> kinds;
  using velk::cacheform::PidFile;
  if (users) kinds.push_back({SZV_TYPE_USER, "users", PidFile(velk::cacheform::kUser)});
  if (groups) kinds.push_back({SZV_TYPE_GROUP, "groups", PidFile(velk::cacheform::kGroup)});
  // Has to come before the first fetch: a fetch that still finds a cookie may read only the
  // changes since then.
  if (full) {
    std::string why;
    if (!DropCookies(domain, &why)) return Fail(cmd, "dropping the synchronisation cookies", {}, why);
  }
  // Without a name every fetch goes to the DC, as before.
  if (const std::string id = NewRefreshId(); !id.empty()) setenv("VELK_REFRESH_ID", id.c_str(), 1);
  std::vector<std::string> domains;
  for (const Kind &k : kinds) {
    std::printf("refreshing %s of %s\n", k.name, domain ? domain->c_str() : "all domains");
    // Flushed so that the line is seen while the fetch runs, also when stdout is a pipe or a file.
    std::fflush(stdout);
    // Skips this kind only and isn't a failure: the other kind is still refreshed and the exit
    // status stays kOk.
    if (VELKWinsCheckPidFile(k.pid_file) > 0) {
      std::printf("  a refresh of %s is already running; left to it\n", k.name);
      continue;
    }
    ClearError();
    // The database is built from what was fetched, so a failed fetch ends the run before the
    // build. As the users come first, their failure also leaves the groups untouched.
    if (VELKWinsGetDomainUG(static_cast<int>(k.type), domain ? domain->c_str() : nullptr) != 0)
      return Fail(cmd, "VELKWinsGetDomainUG", CaptureError(),
                  std::string("fetching the ") + k.name);
    ClearError();
    if (VELKWinsBuildDomainDB(static_cast<int>(k.type)) != 0)
      return Fail(cmd, "VELKWinsBuildDomainDB", CaptureError(),
                  std::string("building the ") + k.name + " database");
    // Filled anew for each kind, and used again after the loop for the lines on freshness. If each
    // kind was left to a running refresh it stays empty and those lines are left out.
    domains.clear();
    if (domain) {
      domains.push_back(*domain);
    } else {
      VLIBCSzList *list = nullptr;
      if (VELKWinsEnumAllDomains(&list) >= 0 && list)
        for (int i = 0; i < list->nItem; i++) domains.push_back(At(list, i));
      VLIBCSzListFree(list);
    }
    for (const std::string &d : domains) {
      LibError err;
      // A negative count doesn't end the refresh: the domain gets its line with the error code and
      // the next one follows.
      int n = CountAccounts(k.type, d, &err);
      if (n >= 0)
        std::printf("  %s %s: %d\n", Printable(d).c_str(), k.name, n);
      else
        std::printf("  %s %s: none cached (error 0x%04X)\n", Printable(d).c_str(), k.name,
                    err.code & 0xFFFF);
      std::fflush(stdout);
    }
  }
  unsetenv("VELK_REFRESH_ID");
  for (const std::string &d : domains) {
    velkadapter::SyncState s;
    // Without a recorded fetch there is nothing to say about freshness, so the domain is passed
    // over.
    if (!LastFetch(d, &s) || s.fetched <= 0) continue;
    std::printf("  %s: %s at %s\n", Printable(d).c_str(),
                s.fetched_full ? "read in full" : "changes read", UtcTime(s.fetched).c_str());
    // A fetch of changes that did not look for deletions says so: a
    // deleted account may stay cached until the next sweep.
    if (!s.fetched_full && s.deletions < s.fetched)
      std::printf("  %s: deletions are looked for at most every %s; last: %s (velkwin refresh "
                  "--full reads everything now)\n",
                  Printable(d).c_str(), Period(s.sweep_every).c_str(),
                  s.deletions > 0 ? UtcTime(s.deletions).c_str() : "never");
  }
  return kOk;
}

// The domains a refresh can fetch: the appliance's own, and those of the
// trusted-domain list.
std::vector<std::string> KnownDomains() {
  // Stays empty when the enumeration fails. RefreshCmd then says that no domain is known, and
  // CacheStatus returns a field without rows.
  std::vector<std::string> out;
  VLIBCSzList *list = nullptr;
  if (VELKWinsEnumAllDomains(&list) >= 0 && list)
    for (int i = 0; i < list->nItem; i++) out.push_back(At(list, i));
  VLIBCSzListFree(list);
  return out;
}

bool IsKnownDomain(const std::string &domain) {
  // The own domain is accepted first. Any other name must lead to a DNS name, and a lookup that
  // succeeds but leaves the name empty counts as unknown.
  if (VELKWinsIsOwnDomain(domain.c_str()) != 0) return true;
  char fqdn[1024] = "";
  return VELKWinsGetDomainFQDN(domain.c_str(), fqdn, sizeof fqdn) == 0 && fqdn[0] != '\0';
}

int RefreshCmd(const Command &cmd, const Args &a) {
  bool users = a.Has("users"), groups = a.Has("groups");
  // Neither flag means both kinds, the same as giving both flags.
  if (!users && !groups) users = groups = true;
  std::string domain = a.Get("domain");
  // Checked before anything is fetched or any cookie dropped, so a mistyped name ends as a usage
  // fault that lists the known names.
  if (a.Has("domain") && !IsKnownDomain(domain)) {
    std::string known;
    for (const std::string &d : KnownDomains()) known += (known.empty() ? "" : ", ") + d;
    return UsageFail(cmd, "unknown domain \"" + domain + "\" (" +
                              (known.empty() ? "no domain is known: join one first"
                                             : "known: " + known) +
                              ")");
  }
  // A null domain stands for all domains; the pointer refers to the local text, which lasts until
  // Refresh returns.
  return Refresh(cmd, users, groups, a.Has("domain") ? &domain : nullptr, a.Has("full"));
}

// Leaves the cookies in place, so that its fetches can read just the changes; a complete read
// needs "refresh --full".
int UpdateDomain(const Command &cmd, const Args &) { return Refresh(cmd, true, true, nullptr); }

int Lockout(const Command &cmd, const Args &a) {
  char duration[32] = "";
  ClearError();
  if (VELKWinsDomainGetLockoutDuration(a.positional[0].c_str(), duration, sizeof duration) != 0)
    return Fail(cmd, "VELKWinsDomainGetLockoutDuration", CaptureError(),
                "no lockout duration for " + a.positional[0]);
  // The duration is passed on as the text the library wrote, so JSON shows it as a string and not
  // as a number. An empty text after a successful call becomes null.
  PrintRecord({Str("domain", "domain", a.positional[0]),
               duration[0] ? Str("lockout_duration", "lockout duration (s)", duration)
                           : Null("lockout_duration", "lockout duration (s)")},
              a.Has("json"));
  return kOk;
}

// Shared by users and groups. Args is asked for these names as literal strings in ParseListing,
// BuildOptions and Listing, so renaming one here needs the same change there. The repeatable ones
// are those read with All; the others are read with Has or Get.
std::vector<Option> ListingOptions() {
  return {{"domain", "NAME", "NetBIOS name of the domain (default: the own one)"},
          {"search", "TEXT", "search for TEXT"},
          {"search-type", "HOW", "contains (default), starts, ends or equals"},
          {"field", "NAME", "search in this column (default: Name)", true},
          {"ou", "DN", "only accounts of this OU"},
          {"sort", "NAME", "sort by this column", true},
          {"desc", nullptr, "sort descending"},
          {"page", "N", "the N-th page, from 1 (needs --page-size)"},
          {"page-size", "N", "rows per page (default: all)"},
          {"match", "NAME", "only the accounts named (see --exclude)", true},
          {"exclude", nullptr, "leave the --match accounts out instead"},
          {"count-page", nullptr, "count only the rows delivered"},
          {"json", nullptr, "print JSON with every column"}};
}

}  // namespace

// One row per known domain, each with the same keys: what isn't known is given as null and not
// left out, so a reader of the JSON can count on the keys.
Field CacheStatus() {
  std::vector<std::vector<Field>> rows;
  for (const std::string &d : KnownDomains()) {
    std::vector<Field> r;
    r.push_back(Str("domain", "domain", d));
    for (const auto &[type, key] : {std::pair<uint32_t, const char *>{SZV_TYPE_USER, "users"},
                                    {SZV_TYPE_GROUP, "groups"}}) {
      LibError err;
      const int n = CountAccounts(type, d, &err);
      // A failed count becomes null, which keeps "no cache" apart from a cache that holds 0
      // accounts.
      r.push_back(n >= 0 ? Int(key, std::string(key) + " cached", n)
                         : Null(key, std::string(key) + " cached"));
    }
    velkadapter::SyncState s;
    // LastFetch is tested first, so that the time is looked at only when a state was read. The
    // fields below that come from s depend on this flag.
    const bool known = LastFetch(d, &s) && s.fetched > 0;
    r.push_back(known ? Str("last_refresh", "last refresh", UtcTime(s.fetched))
                      : Null("last_refresh", "last refresh"));
    r.push_back(known ? Str("last_refresh_kind", "last refresh read",
                            s.fetched_full ? "full" : "changes")
                      : Null("last_refresh_kind", "last refresh read"));
    const bool looked = known && s.deletions > 0;
    r.push_back(looked ? Str("deletions_looked_for", "deletions last looked for",
                             UtcTime(s.deletions))
                       : Null("deletions_looked_for", "deletions last looked for"));
    r.push_back(looked ? Str("deletions_by", "deletions found by", s.deletions_by)
                       : Null("deletions_by", "deletions found by"));
    // Given in plain seconds for programs to read, where Refresh prints the same value through
    // Period.
    r.push_back(known ? Int("deletion_sweep_every", "deletions swept for at most every (s)",
                            s.sweep_every)
                      : Null("deletion_sweep_every", "deletions swept for at most every (s)"));
    rows.push_back(std::move(r));
  }
  return Records("cache", "cache", std::move(rows));
}

// The two numbers before each handler are the least and most positional arguments, which Parse
// enforces unless help is asked for. Lockout relies on its 1, 1 when it reads positional[0]
// without a check. "-updateDomain" has its dash as part of the name.
std::vector<Command> CacheCommands() {
  return {
      {"users", "", "list the domain's users from the cache", ListingOptions(), 0, 0, Users},
      {"groups", "", "list the domain's groups from the cache", ListingOptions(), 0, 0, Groups},
      {"ous", "", "list the domain's organisational units", {{"json", nullptr, "print JSON"}}, 0,
       0, Ous},
      {"refresh", "", "fetch the users and groups from the directory and rebuild the cache",
       {{"users", nullptr, "only the users"},
        {"groups", nullptr, "only the groups"},
        {"domain", "NAME", "only this domain (default: all)"},
        {"full", nullptr, "read everything again, deletions with it (not only the changes)"}},
       0, 0, RefreshCmd},
      {"-updateDomain", "", "refresh users and groups of all domains (the scheduled task)", {}, 0,
       0, UpdateDomain},
      {"lockout", "DOMAIN", "the domain's account-lockout duration",
       {{"json", nullptr, "print JSON"}}, 1, 1, Lockout},
  };
}

}  // namespace velkwin
