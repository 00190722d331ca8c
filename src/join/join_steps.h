// The internal steps of a join or leave, shared by the files of the join
// family (source name "domain_join1"). They work on the join's working copy
// of the caller's record (join_param.h).
#ifndef VELK_JOIN_JOIN_STEPS_H
#define VELK_JOIN_JOIN_STEPS_H

#include "velkwins.h"

// The [global] keys of an Active Directory join (ads 1, signing 0 or 1) or
// of a leave (joinType 0, ads 0, signing 0), under the smb.conf write lock.
// 0 on success, -1 on failure (smb.conf unchanged).
int ErrWINISmbConfModify1(const VELKWinsJoinParam *pParam, int ads, int signing);

// The join command (with and then without Kerberos) followed by the join
// settings in smb.conf. 0 on success, -1 on failure.
int WINIAdsJoinSetConf(const VELKWinsJoinParam *pParam, int signing);

// Asks each controller of the ","-separated list with "net ads info" until
// one answers (its output is then in adsinfo). 0 when one did, else -1.
int WINIProbeDCList(const char *szList);

// Stops or starts the three SMB units for the join's reason. 1 on success,
// 0 on failure.
int WINIServiceCtrlByReason(bool start, bool leaving);

// The Active Directory membership step of a join: realm, KDCs, NetBIOS
// name, host-name checks, Kerberos login, join command, port 445, time
// source. Fills szRealm, szKDCList and szWorkgroup of the copy. 0 on
// success, -1 on failure.
int WINIAdsJoin(VELKWinsJoinParam *pParam);

// The realm-finding part of WINIAdsJoin; 0 when szRealm is set, -1 when the
// join must fail.
int WINIGetRealm(VELKWinsJoinParam *pParam);

#endif  // VELK_JOIN_JOIN_STEPS_H
