// The organisational units of the joined domain: fetched by "net ads velkdb
// ou -P" into domain_ou (name, unused, DN; tab-separated, a line each) and
// read back into two parallel lists. Single-domain only: with trusted
// domains served both calls do nothing.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cache_form.h"
#include "domaindb/cache_util.h"
#include "domaindb/raw_lists.h"
#include "frame/c_edge.h"
#include "frame/log.h"
#include "frame/owners.h"
#include "frame/paths.h"
#include "frame/replacement.h"
#include "velksvc.h"
#include "velkwins.h"

namespace velk::domaindb {
namespace {

constexpr char kSource[] = "domain_get_ou";
constexpr char kDomainOu[] = VELK_CACHE_PRIVATE_DIR "domain_ou";
constexpr char kPidFile[] = "/tmp/domain_list.pid";

// The PID file marks the run for others (and for stopping it); it goes
// away however the run ends.
class PidFileMark {
 public:
  PidFileMark() { VLIBCProcPidFileCreate(kPidFile); }
  PidFileMark(const PidFileMark &) = delete;
  PidFileMark &operator=(const PidFileMark &) = delete;
  ~PidFileMark() { unlink(kPidFile); }
};

int UpdateOU() {
  if (VELKWinIsEnableTrustDomain() == 1) return 0;
  // Whether the recorded process still lives is not asked.
  if (VLIBCReadPidFile(kPidFile) >= 0) return 0;
  PidFileMark mark;

  // The fetch writes into a file made fresh here: a leftover at our name
  // (a dead process that had our id) would pass for a fresh list.
  frame::Replacement list(kDomainOu);
  const bool created = list.Create() && list.Close();
  const char *tmp = list.path().c_str();

  if (VLIBCFileCheckKeyValue(kSmbInfo, "enable nt4 enum", "yes", 0) != 0) {
    // The empty list is the file just made.
    if (!created) {
      VELK_LOG_ERR_PLATFORM("%s:%d Touch file (%s) fail!", kSource, __LINE__, tmp);
      return -1;
    }
  } else if (!created || VELKWinsExcuteCmdToFile(tmp, "r", "w", kNet, "ads", "velkdb", "ou",
                                                 "-P", static_cast<char *>(nullptr)) != 0) {
    // A half-written list must never be mistaken for a whole one: the
    // temporary goes with the writer.
    VELK_LOG_ERR_PLATFORM("%s:%d can't get domain OU list ", kSource, __LINE__);
    return -1;
  }

  // Others read domain_ou as soon as it is renamed into place: the writer
  // puts it on disk first, with the old list's mode and owner.
  if (!list.Commit()) {
    VELK_LOG_ERR("%s:%d fail mv %s %s", kSource, __LINE__, tmp, kDomainOu);
    return -1;
  }
  return 0;
}

int EnumOU(VLIBCSzList **pListOU, VLIBCSzList **pListDN) {
  VELK_CHECK_ARG(pListOU != nullptr, "((void *)0) != pListOU");
  VELK_CHECK_ARG(*pListOU != nullptr, "NULL != *pListOU");
  VELK_CHECK_ARG(pListDN != nullptr, "((void *)0) != pListDN");
  VELK_CHECK_ARG(*pListDN != nullptr, "NULL != *pListDN");
  if (VLIBCSupportGet("supporttrustdomain") == 0) {
    VELK_ERR_SET(err::kNoTrustSupport);
    return -1;
  }
  if (VELKWinIsEnableTrustDomain() == 1) return 0;
  if (VLIBCFileExist(kDomainOu) != 1 && UpdateOU() < 0) return -1;

  frame::File in(std::fopen(kDomainOu, "re"));
  if (!in) {
    VELK_ERR_SET(err::kOpen);
    return -1;
  }

  return ReadOuList(in.get(), pListOU, pListDN);
}

}  // namespace

int ReadOuList(std::FILE *in, VLIBCSzList **ous, VLIBCSzList **dns) {
  frame::LineBuffer line;
  ssize_t len;
  // A read error ends the list like the end of the file.
  while ((len = getline(&line.p, &line.cap, in)) > 0) {
    char *raw = line.p;
    if (raw[0] == '\n') continue;
    // The last line may lack its line feed; its data stays whole.
    if (raw[len - 1] == '\n') raw[len - 1] = '\0';

    frame::SzList fields(VLIBCSzListAlloc(1024));
    if (!fields) return -1;
    int split = VLIBCStrSep(raw, "\t", frame::InOut(fields));
    if (split < 0) return -1;
    if (fields->nItem != 3) continue;

    if (VLIBCSzListPush(ous, VLIBCSzListGet(fields.get(), 0)) < 0 ||
        VLIBCSzListPush(dns, VLIBCSzListGet(fields.get(), 2)) < 0) {
      VELK_LOG_ERR_PLATFORM("%s:%d VLIBCSzListPush failed!! ", kSource, __LINE__);
      return -1;
    }
  }
  return 0;
}

}  // namespace velk::domaindb

extern "C" int VELKWinsUpdateOU(void) {
  return velk::frame::Guard("domain_get_ou", [] { return velk::domaindb::UpdateOU(); });
}

extern "C" int VELKWinsEnumOU(VLIBCSzList **pListOU, VLIBCSzList **pListDN) {
  return velk::frame::Guard("domain_get_ou",
                            [&] { return velk::domaindb::EnumOU(pListOU, pListDN); });
}
