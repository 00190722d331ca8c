// The join command: "net ads join" pointed at a settings file of its own
// (smb.ads), so that the live smb.conf changes only once the domain has
// accepted the appliance; then the join settings in smb.conf.
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frame/c_edge.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "frame/replacement.h"
#include "frame/runner.h"
#include "frame/text.h"
#include "join/join_steps.h"
#include "velkwins.h"

namespace velk::join {
namespace check_and_join {
namespace {

constexpr char kSource[] = "domain_check_and_join";
constexpr char kFunc[] = "VELKWinsCheckAndJoinDomain";
constexpr char kSystemError[] = "Error System.";
constexpr char kSmbAds[] = "/usr/velk/etc/smb.ads";

// smb.ads lives only as long as one call, whatever way the call ends.
struct SmbAdsRemover {
  ~SmbAdsRemover() { unlink(kSmbAds); }
};

// Runs one join command with its output appended to last_join_info. The
// password goes in the child's own environment, where net looks for it:
// every local user can read a command line. The exit code, or -1 when the
// command could not be run or its output not kept.
int RunJoin(const std::vector<std::string> &args, const char *szPassword) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::string env = std::string("PASSWD=") + szPassword;
  char *env_add[] = {env.data(), nullptr};

  int rc = frame::RunToFile(kLastJoinInfo, "r", "a", argv.data(), env_add);
  explicit_bzero(env.data(), env.size());
  return rc;
}

int Fail(const char *text) {
  VELKWinsJoinStateSet(kFunc, text);
  return -1;
}

// r is null when the caller's record was.
int CheckAndJoin(const JoinRequest *r, int join, int signing) {
  SmbAdsRemover remove_smb_ads;
  VELK_CHECK_ARG(r != nullptr, "((void *)0) != pParam");
  VELK_CHECK_ARG(r->user.has_value(), "((void *)0) != pParam->szUser");
  VELK_CHECK_ARG(r->password != nullptr, "NULL != pParam->szPassword");
  // net would read what follows a "%" of -U as the password, from a command
  // line every local user can read.
  VELK_CHECK_ARG(r->user->find('%') == std::string::npos,
                 "NULL == strchr(pParam->szUser, '%')");
  const JoinRequest &p = *r;

  char clustering[8] = "";
  if (VLIBCFileGetKeyValue(kSmbConf, "clustering", clustering, sizeof clustering, 0) < 0) {
    VELK_LOG_ERR("%s:%d Failed to get clustering from smb.conf", kSource, __LINE__);
    return -1;
  }
  const bool clustered = strcasecmp(clustering, "yes") == 0;
  char netbios[128] = "";
  if (clustered &&
      VLIBCFileGetKeyValue(kSmbConf, "netbios name", netbios, sizeof netbios, 0) < 0) {
    VELK_LOG_ERR("%s:%d Failed to get clustering netbios name", kSource, __LINE__);
    return -1;
  }
  const char *with = signing == 1 ? "with signing" : "";
  if (join == 0) {
    VELK_LOG_ERR("%s:%d joined domain %s", kSource, __LINE__, with);
    return 0;
  }

  const std::string &workgroup = p.workgroup;
  const std::string &realm = p.realm;
  const std::string &dc_list = p.dc_list;
  const std::string &server = p.server;
  const std::string &ou = p.ou;
  // A value that would end its line early, or run on into the next one, would
  // let the caller's text put settings of its own into smb.ads.
  for (const std::string *value : {&workgroup, &realm, &dc_list}) {
    if (!frame::IsSettingValue(*value)) {
      VELK_ERR_SET(err::kBadArg);
      VELK_LOG_ERR("%s:%d write smb.ads fail", kSource, __LINE__);
      return Fail(kSystemError);
    }
  }
  std::string ads = "[global]\nsecurity=ads\nworkgroup=" + workgroup + "\n";
  if (signing == 1) ads += "client ldap sasl wrapping=sign\n";
  if (clustered) {
    ads += "clustering=yes\n";
    if (netbios[0] != '\0') {
      if (!frame::IsSettingValue(netbios)) {
        VELK_ERR_SET(err::kBadArg);
        VELK_LOG_ERR("%s:%d write smb.ads fail", kSource, __LINE__);
        return Fail(kSystemError);
      }
      ads += std::string("netbios name=") + netbios + "\n";
    }
  }
  ads += "realm=" + realm + "\n";
  if (!dc_list.empty()) ads += "password server=" + dc_list + "\n";
  // Written whole: net never reads a file that lacks its last lines. It
  // names the domain's settings only, so its owner alone reads it.
  frame::Replacement file(kSmbAds);
  if (!file.Create(0600)) {
    VELK_ERR_SET(err::kOpen);
    VELK_LOG_ERR("%s:%d can't open smb.ads", kSource, __LINE__);
    return Fail(kSystemError);
  }
  if (!file.Write(ads) || !file.Commit()) {
    VELK_ERR_SET(err::kWrite);
    VELK_LOG_ERR("%s:%d write smb.ads fail", kSource, __LINE__);
    return Fail(kSystemError);
  }

  std::vector<std::string> args = {kNet, "ads", "join", "-U", *p.user, "-s", kSmbAds};
  if (!server.empty()) args.insert(args.end(), {"-S", server});
  if (!ou.empty()) args.push_back("createcomputer=" + ou);
  args.push_back("-k");
  if (RunJoin(args, p.password) != 0) {
    // Kerberos refused or failed: once more with the password alone.
    args.pop_back();
    if (RunJoin(args, p.password) != 0) return Fail("join domain fail");
  }
  VELK_LOG_ERR("%s:%d joined domain %s", kSource, __LINE__, with);
  return 0;
}

}  // namespace

// As the exported call does it: nothing escapes.
int Run(const JoinRequest *r, int join, int signing) {
  return frame::Guard(kSource, [&] { return CheckAndJoin(r, join, signing); });
}

}  // namespace check_and_join

namespace set_conf {
namespace {

constexpr char kSource[] = "domain_join1";

// r is null when the caller's record was.
int SetConf(const JoinRequest *r, int signing) {
  if (check_and_join::Run(r, 1, signing) != 0) {
    VELK_LOG_ERR("%s:%d check and join failed (%d) (%d)", kSource, __LINE__, -1, signing);
    return -1;
  }
  if (r == nullptr || SmbConfModify(*r, 1, signing) < 0) {
    VELK_LOG_ERR("%s:%d modify configuration failed (%d)", kSource, __LINE__, signing);
    VELKWinsJoinStateSet("WINIAdsJoinSetConf", "Error System.");
    return -1;
  }
  return 0;
}

}  // namespace
}  // namespace set_conf

int AdsJoinSetConf(const JoinRequest &r, int signing) {
  return frame::Guard("domain_join1", [&] { return set_conf::SetConf(&r, signing); });
}

}  // namespace velk::join

namespace {

// A null record stays null: the step's own checks name it.
template <typename Step>
int OnRecord(const char *source, const VELKWinsJoinParam *pParam, Step step) {
  return velk::frame::Guard(source, [&] {
    if (pParam == nullptr) return step(nullptr);
    const velk::join::JoinRequest r = velk::join::JoinRequest::AsGiven(*pParam);
    return step(&r);
  });
}

}  // namespace

extern "C" int VELKWinsCheckAndJoinDomain(const VELKWinsJoinParam *pParam, int join,
                                          int signing) {
  return OnRecord("domain_check_and_join", pParam, [&](const velk::join::JoinRequest *r) {
    return velk::join::check_and_join::CheckAndJoin(r, join, signing);
  });
}

int WINIAdsJoinSetConf(const VELKWinsJoinParam *pParam, int signing) {
  return OnRecord("domain_join1", pParam, [&](const velk::join::JoinRequest *r) {
    return velk::join::set_conf::SetConf(r, signing);
  });
}
