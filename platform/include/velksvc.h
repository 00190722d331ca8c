/*
 * velksvc.h - the appliance's domain, SMB and system services
 * (libvelkplatform.so.1). Reporting as in vlibc.h. Where each service keeps
 * its state is listed in platform/README.md.
 */
#ifndef VELKSVC_H
#define VELKSVC_H

#include <stdint.h>

#include "vlibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- domain state ------------------------------------------------------- */

/* /etc/velkinfo.conf "domainjoined" is "yes": 1, else 0. */
int VELKWinsIsJoined(void);
/* /etc/velkinfo.conf "velkadserver" is "yes": 1, else 0. */
int VELKWinsIsVelkADS(void);
/* [global] "realm" / "workgroup" of /etc/samba/smb.conf; 0 on success,
 * negative when absent, empty or unreadable. */
int VELKWinsRealmGet(char *szBuf, int cbBuf);
int VELKWorkgroupGet(char *szBuf, int cbBuf);
/* /etc/samba/smbinfo.conf [global] "enable trusted domains" is "yes": 1. */
int VELKWinIsEnableTrustDomain(void);
/* 1 when szDomain equals the workgroup or the realm, ignoring case. */
int VELKWinsIsOwnDomain(const char *szDomain);
/* 1 while /usr/velk/etc/private/.db.domain_user.building or
 * .db.domain_group.building exists. */
int VELKWinsIsDbBuilding(void);
/* Adds the names of /usr/velk/etc/private/domain_list, in order, to the
 * list (allocating it when *ppList is NULL); the workgroup alone when the
 * file is missing. The number added, or negative. */
int VELKWinsEnumAllDomains(VLIBCSzList **ppList);

/* ---- [global] of /etc/samba/smb.conf ------------------------------------ */

/* Adds the keys of [global] to the hash; their number, 0 when there is no
 * [global], negative when smb.conf can't be read. */
int VELKSMBConfGlobalGet(VLIBCSzHash **ppHash);
/* Replaces [global] by the hash in Samba's own form ("\tkey = value");
 * positive on success, 0 when smb.conf has no [global], negative on
 * failure (refused values as VLIBCFileAddSection). */
int VELKSMBConfGlobalSet(const VLIBCSzHash *pHash);

/* ---- time source --------------------------------------------------------- */

/* The NTP setting record, 148 bytes. */
typedef struct VELKNtpSetting {
    int32_t mode;          /* byte 0: 0 own clock; nonzero NTP; 1 the server named */
    char reserved0[10];    /* byte 4 */
    char szServer[64];     /* byte 14 */
    char szServer2[64];    /* byte 78 */
    char reserved1[6];     /* byte 142 */
} VELKNtpSetting;

/* Kept in /usr/velk/etc/ntp.conf; a missing file reads as mode 0, no server. */
int VELKNtpGet(VELKNtpSetting *pSetting);
int VELKNtpSet(const VELKNtpSetting *pSetting);

/* ---- appliance state and log ---------------------------------------------- */

/* /etc/velkinfo.conf "ha_running" is "yes": 1, else 0. */
int VELKHAIsRunning(void);
/* One line per entry appended to /var/log/velkevent.log. */
int VELKLogSet1(int category, int level, unsigned int eventCode,
                const char *sz1, const char *sz2, const char *sz3,
                const char *sz4);

#ifdef __cplusplus
}
#endif

#endif /* VELKSVC_H */
