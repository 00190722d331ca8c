// The internal steps of a join or leave, shared by the files of the join
// family (source name "domain_join1"). Inside the family they take the
// join's request (join_param.h); the WINI* forms take a record, as the
// steps are reached on their own, and are shims over the same steps.
#ifndef VELK_JOIN_JOIN_STEPS_H
#define VELK_JOIN_JOIN_STEPS_H

#include "join/join_param.h"
#include "velkwins.h"

namespace velk::join {

// The [global] keys of an Active Directory join (ads 1, signing 0 or 1) or
// of a leave (ads 0, signing 0), under the smb.conf write lock. 0 on
// success, -1 on failure (smb.conf unchanged). Lets no exception out.
int SmbConfModify(const JoinRequest &r, int ads, int signing);

// The join command (with and then without Kerberos) followed by the join
// settings in smb.conf. 0 on success, -1 on failure. Lets no exception out.
int AdsJoinSetConf(const JoinRequest &r, int signing);

// The Active Directory membership step of a join: realm, KDCs, NetBIOS
// name, host-name checks, Kerberos login, join command, port 445, time
// source. Fills realm, kdcs and workgroup. 0 on success, -1 on failure.
int AdsJoin(JoinRequest &r);

// The realm-finding part of AdsJoin; 0 when realm is set, -1 when the join
// must fail.
int GetRealm(JoinRequest &r);

}  // namespace velk::join

// The record forms of the steps above.
int ErrWINISmbConfModify1(const VELKWinsJoinParam *pParam, int ads, int signing);
int WINIAdsJoinSetConf(const VELKWinsJoinParam *pParam, int signing);
// They fill szRealm, szKDCList and szWorkgroup of the record.
int WINIAdsJoin(VELKWinsJoinParam *pParam);
int WINIGetRealm(VELKWinsJoinParam *pParam);

// Asks each controller of the ","-separated list with "net ads info" until
// one answers (its output is then in adsinfo). 0 when one did, else -1.
int WINIProbeDCList(const char *szList);

// Stops or starts the three SMB units for the join's reason. 1 on success,
// 0 on failure.
int WINIServiceCtrlByReason(bool start, bool leaving);

#endif  // VELK_JOIN_JOIN_STEPS_H
