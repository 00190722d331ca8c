// velksmb-domainlist: keeps /run/samba/winbind_domain_list in step with the
// domains winbind serves. Runs beside winbindd (its own unit): whenever
// winbind answers, its list of domains is asked every few seconds and the
// file rewritten when that list changed, so it is there within seconds of
// winbind's start and follows a join, a leave and a new trust. While winbind
// does not answer (a restart) the file stays as last written.
//
//   velksmb-domainlist [--once] [--interval SECONDS] [--file PATH]
//
// --once: one round; exit 0 when the file is up to date, 1 when winbind
// does not answer or the file can't be written.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// wbclient.h needs these and does not include them.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
extern "C" {
#include <wbclient.h>
}

#include "domainlist.h"

namespace {

// winbind's domains; false when it does not answer.
bool AskWinbind(wbcContext *ctx, std::vector<velksmb::WinbindDomain> *out) {
  struct wbcDomainInfo *domains = nullptr;  // "struct": wbcDomainInfo is also a function
  size_t n = 0;
  if (!WBC_ERROR_IS_OK(wbcCtxListTrusts(ctx, &domains, &n))) return false;
  for (size_t i = 0; i < n; i++)
    out->push_back({domains[i].short_name ? domains[i].short_name : "", domains[i].trust_type});
  wbcFreeMemory(domains);
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: velksmb-domainlist [--once] [--interval SECONDS] [--file PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  bool once = false;
  int interval = 2;
  std::string path = velksmb::kDomainListPath;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--once") == 0) {
      once = true;
    } else if (std::strcmp(argv[i], "--interval") == 0 && i + 1 < argc) {
      char *end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || v < 1 || v > 3600) return Usage();
      interval = static_cast<int>(v);
    } else if (std::strcmp(argv[i], "--file") == 0 && i + 1 < argc && argv[i + 1][0] == '/') {
      path = argv[++i];
    } else {
      return Usage();
    }
  }
  openlog("velksmb-domainlist", LOG_PID, LOG_DAEMON);
  wbcContext *ctx = wbcCtxCreate();
  if (ctx == nullptr) {
    syslog(LOG_ERR, "can't make a winbind client context");
    return 1;
  }
  bool failed_last = false;
  for (;;) {
    std::vector<velksmb::WinbindDomain> domains;
    int rc = -1;
    if (AskWinbind(ctx, &domains)) {
      rc = velksmb::SyncDomainList(path, velksmb::DomainListText(domains));
      if (rc == 1) syslog(LOG_INFO, "%s rewritten from winbind's domains", path.c_str());
      // Said once, not every round while it lasts.
      if (rc < 0 && !failed_last) syslog(LOG_ERR, "can't write %s", path.c_str());
      failed_last = rc < 0;
    }
    if (once) {
      wbcCtxFree(ctx);
      return rc >= 0 ? 0 : 1;
    }
    sleep(static_cast<unsigned>(interval));
  }
}
