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

/* ---- systemd units ----------------------------------------------------------- */

/* 1 when the unit is active: with systemd running (/run/systemd/system
 * exists), "systemctl is-active --quiet UNIT" succeeds; without it, the unit
 * runner's PID file /run/velk/units/<unit>.pid names a live process. 0
 * otherwise, also for a name that is empty, begins with '-', holds '/' or
 * is "." or "..". */
int VELKCSystemdActiveStatusGet(const char *szUnit);

/*
 * Groups of units stopped and started on behalf of a reason (a non-empty
 * text without line breaks). A unit stopped for a reason carries it while
 * stopped (/run/velk/units/<unit>.reasons, one reason a line). Starting for
 * the reason drops it and starts the unit only when no other reason still
 * holds it; a unit that fails to start keeps the reason. Stopping a stopped
 * unit, or starting a running one, succeeds. Each unit is acted on in list
 * order under one lock (/run/lock/velk/units.lock).
 *
 * With systemd running: /bin/systemctl stop|start UNIT.service. Without it,
 * the unit runner (unit file format in platform/README.md): start runs
 * ExecStart detached and counts it started when it still runs 200 ms later;
 * stop runs ExecStop when given (nonzero: the stop failed, nothing is
 * signalled), then SIGTERM to the unit's process group, SIGKILL after
 * TimeoutStopSec (counted as stopped once it is gone). A missing or invalid
 * unit file is a failure.
 *
 * Nonzero when every unit was done; 0 otherwise, with the units that failed
 * pushed to *ppFailed (allocated when NULL; ppFailed itself may be NULL).
 * A null list or a bad reason fails every unit (0x0D00).
 */
int VELKCSystemdServiceStopGroupByReason(const char *szReason,
                                         const VLIBCSzList *pUnits,
                                         VLIBCSzList **ppFailed);
int VELKCSystemdServiceStartGroupByReason(const char *szReason,
                                          const VLIBCSzList *pUnits,
                                          VLIBCSzList **ppFailed);
/* Drops the reason from each unit without starting it (a unit without it is
 * done already). flags: 0. Nonzero when dropped for every unit. */
int VELKCSystemdServiceReasonRemoveGroup(const char *szReason,
                                         const VLIBCSzList *pUnits, int flags);
/* systemctl enable|disable UNIT.service; without systemd, creates or removes
 * the marker /usr/velk/etc/units/enabled/<unit> (the unit file must exist;
 * nothing starts or stops). Nonzero on success. */
int VELKCSystemdEnable(const char *szUnit);
int VELKCSystemdDisable(const char *szUnit);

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

/* ---- host names and addresses ---------------------------------------------- */

/* One address, 52 bytes: the unit in which host and DNS addresses are
 * compared (family and text, character for character). */
typedef struct VELKIPEntry {
    char szAddr[46];   /* byte 0: inet_ntop text, NUL-terminated */
    char fill[2];      /* byte 46: zero */
    int32_t family;    /* byte 48: 2 (AF_INET) or 10 (AF_INET6) */
} VELKIPEntry;

/* One IPv6 address of an interface, 60 bytes. */
typedef struct VELKIPv6Entry {
    char szAddr[46];   /* byte 0: inet_ntop text (no "%scope"), NUL-terminated */
    char fill[2];      /* byte 46: zero */
    int32_t prefixLen; /* byte 48 */
    char reserved[8];  /* byte 52: zero */
} VELKIPv6Entry;

/* gethostname(2), cut to fit cbBuf (65 bytes hold the longest name); its
 * length (positive), or negative when it can't be had or is empty. */
int VELKLnxGetHostname(char *szBuf, int cbBuf);
/* Resolves szHost with getaddrinfo (DNS, and /etc/hosts as the system's
 * name service says) into up to nMax entries, in the resolver's order, each
 * address once. family: 0 any, 2 IPv4 only, 10 IPv6 only. The number of
 * entries; 0 when the name has no address; negative on bad arguments or a
 * resolver failure (VLIBC_ERR_READ). */
int VELKNetLookupIP(const char *szHost, VELKIPEntry *pEntries, int nMax,
                    int family);
/* The first IPv4 address of the interface named by the record (its name,
 * byte 0), read afresh from the system, as text into szBuf (46 bytes or
 * more). 1 when written; negative when the interface or its IPv4 address
 * is gone (VLIBC_ERR_NOTFOUND) or on bad arguments. */
int VELKILnxGetIP(const VLIBNetIfInfo *pIf, char *szBuf, int cbBuf);
/* The IPv6 addresses of the interface named by the record, link-local
 * ones included, in the system's order, up to nMax. Their number (0 for
 * none), negative on failure. */
int VELKLnxV6IPGet(const VLIBNetIfInfo *pIf, VELKIPv6Entry *pEntries, int nMax);

/* ---- name-service switch ------------------------------------------------------ */

/*
 * Adds (flag nonzero) or removes (0) the module in the line of szDatabase
 * ("passwd", "shadow", "group", ...) of /etc/nsswitch.conf. Added at the
 * end of the line's services; removed with its "[STATUS=action]" items.
 * Every line of the database is edited (there is normally one); its other
 * words, its spacing, its comment and all other lines stay byte for byte.
 * A missing line (or file) gets "database: files module" appended, "files"
 * being what the system uses for a database without a line. Adding a
 * module that is there, or removing one that is not, changes nothing and
 * succeeds. Refused with VLIBC_ERR_BADARG, nothing written: an empty name
 * or one with a blank, ':', '#', '[', ']' or a line break. 0 on success,
 * negative on failure; the file is replaced atomically.
 */
int VELKLDAPNssSet(const char *szDatabase, const char *szModule, int flag);

#ifdef __cplusplus
}
#endif

#endif /* VELKSVC_H */
