/*
 * velkwins.h - libvelkwins.so.7, the appliance's part in a Windows network.
 *
 * How every function reports
 *   Results are 0 on success and -1 on failure unless a function's comment
 *   says otherwise; several return 1 for "found"/"yes" and 0 for "no".
 *   A failing function records an error code (0x0D00 for a failed argument
 *   check, 0x0900 for a file that can't be opened, ...) with its source name
 *   and line in the platform's per-thread error state: read it back with
 *   VLIBCErrGet(), VLIBCErrorGetFile() and VLIBCErrorGetLine() of the
 *   platform library (vlibc.h, installed beside this header; linked by
 *   `pkg-config --libs velkwins`). Failures are also logged to syslog, at LOG_ERR as a
 *   rule, each line beginning with the source name and line.
 *
 * Who owns what
 *   Every buffer is the caller's, passed with its size; every text result is
 *   NUL-terminated and cut to fit, and a size of 0 or less is never written
 *   to. Strings passed in are only read. The library keeps no state between
 *   calls: what one call learns for the next is left in files under
 *   /usr/velk/etc/private/.
 *
 * Every function is synchronous, runs in the caller's process, runs programs
 * by their full path with an argument vector (never a shell), and changes no
 * signal disposition of the caller.
 */
#ifndef VELKWINS_H
#define VELKWINS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VELKWINS_BUILDING)
#define VELKWINS_API __attribute__((visibility("default")))
#else
#define VELKWINS_API
#endif

/* ---- the join parameter record ----------------------------------------- */

/*
 * Describes one join or leave. The caller owns the record and its three
 * pointed-to strings; a join works on a copy of its own and changes neither.
 * Every text field is NUL-terminated within its capacity.
 */
typedef struct VELKWinsJoinParam {
    /* 0: leave the domain for the workgroup szDomain; otherwise join the
     * Active Directory domain szDomain (1 also stores the join account). */
    uint32_t joinType;
    /* nonzero: the SMB services are neither stopped nor restarted */
    uint32_t keepServices;
    const char *szDomain;   /* join: DNS or short name; leave: workgroup */
    const char *szUser;     /* "user", "DOMAIN\user" or "user@REALM" */
    const char *szPassword;
    char szDCList[128];     /* "a,b:389,*"; empty: find through DNS */
    char szKDCList[8196];   /* working field, filled by the join */
    char szRealm[256];      /* the domain's DNS name; empty: find it */
    char szWorkgroup[128];  /* the domain's NetBIOS name; empty: find it */
    char szServer[8196];    /* the DC the join command uses; empty: any */
    char szOU[8196];        /* OU of the computer account; empty: default */
} VELKWinsJoinParam;

/* ---- command runner and PID files (source name "domain_exec") ----------- */

/*
 * Runs argv (argv[0] the program's full path, NULL-terminated) with its
 * standard output read through the platform's pipe (szPOpenFlag, "r") and
 * copied unchanged into szFilePath, opened with szOFlag ("w" rewrites, "a"
 * appends). Returns the program's exit status (0 = success, a program that
 * exits with 1 yields 1; one killed by a signal 128 + the signal), or -1
 * when this function failed: a null argument (0x0D00), the program could
 * not be started, the file could not be opened (0x0900, after the program
 * was waited for) or written.
 */
VELKWINS_API int VELKWinsExcuteCmdVToFile(const char *szFilePath,
                                          const char *szPOpenFlag,
                                          const char *szOFlag,
                                          char *const argv[]);
/* As above; the program's full path and its arguments follow szOFlag as
 * further strings, ended by a null pointer. */
VELKWINS_API int VELKWinsExcuteCmdToFile(const char *szFilePath,
                                         const char *szPOpenFlag,
                                         const char *szOFlag, ...);
/*
 * The process id recorded in the PID file when that process is alive; the
 * platform reader's result when the file names no process (0 or negative:
 * no file, a link, a file owned by another user, no number, an id of 1 or
 * less); -1 after removing a file that names a process that is gone.
 */
VELKWINS_API int VELKWinsCheckPidFile(const char *szPidFile);

/* ---- join progress (/var/log/winlock.state, "domain_state1set") ---------- */

/*
 * Records szValue under the step szKey and, unless an earlier failure text
 * is stored, makes them the join's progress ("winstate_func",
 * "winstate_error"). szValue: "start", "success" or a failure text. 0 when
 * done (also when the stored failure was kept), -1 on a null argument or a
 * failed read or write.
 */
VELKWINS_API int VELKWinsJoinStateSet(const char *szKey, const char *szValue);
/* The step and the text of the join's progress; 0 when both are there and
 * non-empty, -1 otherwise. */
VELKWINS_API int VELKWinsJoinStateGet(char *szFunc, int cbFunc,
                                      char *szError, int cbError);

/* ---- domain controllers ----------------------------------------------------- */

/* Lists the domain's LDAP servers into /usr/velk/etc/private/kdc_ip
 * ("net lookup ldap"); 1 when the command succeeded, else 0. */
VELKWINS_API int VELKWinsLookupLDAP(const char *szDomain);
/* The lines of kdc_ip joined by ","; 1 when a line was read, else -1. */
VELKWINS_API int VELKWinsGetKDCIP(char *szBuf, int cbBuf);
/* The primary DC's IPv4 address from pdc_ip into a buffer of at least 16
 * bytes; 1 on success, -1 with an error code. */
VELKWINS_API int VELKWinsGetPDCIP(char *szBuf);
/* Captures "net ads info" [-S szServer] into /usr/velk/etc/private/adsinfo;
 * net's exit status, or -1 when it could not be run or captured. */
VELKWINS_API int VELKWinsGetAdsInfo(const char *szServer);
/* Seconds between the DC's clock and the appliance's time source (0 or
 * more); 0 outside Active Directory mode; -1 on failure. */
VELKWINS_API int VELKWinsDcNtpTimeDiff(void);
/* 1 in Active Directory mode, else 0. */
VELKWINS_API int VELKWinsADSJoined(void);

/* ---- join and leave ("domain_join1", "domain_check_and_join") ------------------ */

/*
 * Joins the Active Directory domain pParam->szDomain (joinType nonzero) or
 * leaves the domain for the workgroup szDomain (joinType 0), in one call:
 * saves smb.conf and the private files it changes, rewrites the settings,
 * stops and restarts the SMB services (unless keepServices), tells the
 * directory-service plug-ins, and restores the saved files when a step
 * fails. The caller's record and strings are not changed. Progress and the
 * first failure's text are in /var/log/winlock.state (VELKWinsJoinStateGet).
 * 0 when the appliance is now joined (or in the workgroup), -1 on failure.
 */
VELKWINS_API int VELKWinsJoinDomain(const VELKWinsJoinParam *pParam);

/* Records in /etc/velkinfo.conf whether the appliance is a domain member
 * ("domainjoined" "yes" for a nonzero bJoined, else "no") and then enables
 * or disables the winbind unit "pkg-velksamba-winbindd" to match. 0 on
 * success; -1 when the setting can't be written (the unit is then left as
 * it was) or the unit can't be changed, with the platform's error code. */
VELKWINS_API int VELKWinsSetDomainConfig(int bJoined);

/*
 * The join command on its own. Reads "clustering" (and, when it is "yes",
 * "netbios name") of /etc/samba/smb.conf; with join 0 that is all. Else
 * writes /usr/velk/etc/smb.ads (mode 0600) from pParam's szWorkgroup,
 * szRealm and szDCList (and "client ldap sasl wrapping=sign" when signing
 * is 1) and runs "net ads join -U szUser -s /usr/velk/etc/smb.ads
 * [-S szServer] [createcomputer=szOU] -k", then once more without "-k"
 * when that fails; the password reaches net in its environment (PASSWD),
 * never on its command line. Each run's output is appended to
 * /usr/velk/etc/private/last_join_info. smb.ads is gone when the call
 * returns, on every path. smb.conf is not changed. 0 when smb.conf could
 * be read and (join nonzero) a run succeeded; -1 on a null record, user or
 * password (0x0D00), when smb.conf can't be read, a value for smb.ads holds
 * a line break or ends in a backslash, blanks after it or not (0x0D00,
 * nothing written) or smb.ads
 * can't be written (both "Error System." in the join progress state), or
 * both runs fail ("join domain fail").
 */
VELKWINS_API int VELKWinsCheckAndJoinDomain(const VELKWinsJoinParam *pParam, int join,
                                            int signing);

/* Ends the running cache builders (by their PID files) and removes the
 * domain caches under /usr/velk/etc/private/, with the fetch command's files
 * of the domains domain_list and the full databases' links name (raw lists,
 * full databases, DirSync cookie). No result, no log. */
VELKWINS_API void VELKWinsStopDomainUpdating(void);

/* Tells the "dirsvs" plug-ins of a change of membership: the leave
 * plug-ins for a domain no longer joined, then the join plug-ins for a
 * domain joined now (phase 5, TYPE "domain", DOMAIN, RESULT 0). Before and
 * now are the same domain when the SIDs are equal (bSIDValid set) or else
 * the names are equal byte for byte. szPrevSID may be NULL; a NULL
 * szPrevName counts as "". No result; failures are logged. */
VELKWINS_API void VELKWinsJoinPlugin(const char *szPrevName, const char *szPrevSID,
                                     int bWasJoined, int bSIDValid);

/* ---- Kerberos configuration and login ("domain_create_krb5conf",
 * "domain_do_krb5login") ---------------------------------------------------- */

/*
 * Writes /etc/krb5.conf for pParam->szRealm: the realm as default realm, its
 * KDCs taken from szDCList when bUseDCList is nonzero ("*" items are
 * skipped, ":port" is dropped), and dns_lookup_kdc "false" only when a
 * non-empty list is used and bDnsLookup is not 1. The file is replaced whole
 * (mode 0644 when new): a failure leaves the old one as it was. 1 when
 * written; -1 on a null record, on a realm or used address holding a line
 * break, a blank, "{" or "}" (0x0D00), or when the file can't be written
 * (0x0900).
 */
VELKWINS_API int VELKWinsCreateKrb5Conf(const VELKWinsJoinParam *pParam,
                                        int bUseDCList, int bDnsLookup);
/*
 * The join's Kerberos login: writes /etc/krb5.conf (as above, bUseDCList
 * passed on), runs /usr/velk/sbin/velksyncdctime with the realm, and gets a
 * ticket for szUser@szRealm with szPassword into the default credential
 * cache (a collection gets a cache of that principal, made primary). With
 * bUseDCList 1 a failed login is tried once more with dns_lookup_kdc
 * "false". 0 when a ticket was stored; 1 when the credential request failed
 * (wrong password, unknown principal, no KDC answered); -1 when the realm is
 * "*", the record, its user or its password is null (0x0D00), krb5.conf
 * can't be written on the first try, or the login can't be prepared.
 * Failures are recorded in the join progress state.
 */
VELKWINS_API int VELKWinsDoKrb5Login(const VELKWinsJoinParam *pParam,
                                     int bUseDCList);
/*
 * Gets a ticket for the principal szUPN (used as given) with szPassword into
 * the default credential cache, following the same cache rules; writes no
 * configuration and no state. 0 when a ticket was stored; 1 when the request
 * failed; -1 on a null argument (0x0D00) or when the login can't be
 * prepared.
 */
VELKWINS_API int VELKWinsKinit(const char *szUPN, const char *szPassword);

/* ---- workgroup discovery ("domain_workgroup", "domain_read_ads_workgroup") ---- */

/*
 * Finds the domain's NetBIOS name by asking the controllers of szDCList
 * ("a,b:389,*": ":port" is dropped, items holding "*" are skipped) in turn:
 * "net ads info -S" first (its "workgroup"), then "nmblookup -A" (the
 * domain controllers' <1c> group). The first name found, upper-cased (at
 * most 127 bytes) and cut to cbWGName without splitting a UTF-8 character,
 * goes into szWGName and is stored as "Workgroup=NAME" in
 * /usr/velk/etc/private/workgroup (replaced whole). szWGName is written only
 * when a name is found. 0 when found and stored; -1 on a null argument or a
 * size below 1, when no item gives a name ("Can't get domain workgroup." in
 * the join progress state), or when the file can't be written or the name
 * holds a line break (0x0D00) ("Error System.").
 */
VELKWINS_API int VELKWinsWorkgroup(char *szWGName, int cbWGName,
                                   const char *szDCList);
/*
 * The name stored by VELKWinsWorkgroup (the text after the first "=" of the
 * workgroup file's first line; in a line without "=", after its first
 * blank), cut to cbWGName. 0 when a name was read; -1 on a null buffer or a
 * size below 1 (nothing logged), an empty file or a line without a name
 * (no code), a missing file or an empty name (0x8000).
 */
VELKWINS_API int VELKWinsReadADSWorkgroup(char *szWGName, int cbWGName);

/* ---- NetBIOS name and DNS name clash ("domain_check_DNS_Conflict") ---------- */

/*
 * The name the SMB server goes by: "netbios name" of
 * /etc/samba/velkadserver.conf when the appliance is itself the domain
 * controller, else of /etc/samba/smb.conf; the host name when that is unset.
 * cbBuf must be at least 64 (a smaller size, or a null buffer, returns -1
 * and leaves the buffer alone). 0 with the name, case unchanged; -1 when no
 * name could be had (the buffer then empty).
 */
VELKWINS_API int VELKWinsGetSMBNetbiosName(char *szBuf, int cbBuf);
/*
 * Resolves "<NetBIOS name>.<szDomain>" and compares each address found
 * with the appliance's own (its interfaces' IPv4 and IPv6 addresses, and
 * while a high-availability cluster runs those of its interfaces), by
 * family and text. 1 when an address is not the appliance's: the first
 * such one is copied into szBuf (may be null; nothing is written when
 * cbBuf is 0 or less); 0 when every address is the appliance's or the name
 * does not resolve; -1 when szDomain is null or empty, no name can be had
 * or no interface is found. Sets no error code.
 */
VELKWINS_API int VELKWinsCheckDNSHostConflict(const char *szDomain, char *szBuf, int cbBuf);

/* ---- name-service switch ("domain_nsswitch_set") ----------------------------- */

/*
 * Nonzero: takes "sss" out of the "passwd", "shadow" and "group" lines of
 * the name-service switch (a failure there is only logged) and puts
 * "winbind" in. 0: takes "winbind" out ("sss" is not put back). 0 when the
 * winbind step succeeded, -1 otherwise, with the platform's error code in
 * place; a database set before a failure stays set.
 */
VELKWINS_API int VELKWinsSetDomainNsswitch(int bEnable);

/* ---- join account, test join, password change ("domain_set_auth_user",
 * "domain_get_auth_user", "domain_test_join", "domain_chng_user_passwd") ------ */

/*
 * Stores szUser (with szPassword) as the account winbind uses for its own
 * lookups: "net setauthuser -U szUser", the password in the child's
 * environment (PASSWD), never on its command line. szDomain is not used.
 * Nothing is returned: a null user or password is logged, a failed
 * allocation records 0x0200, net's exit status is not looked at.
 */
VELKWINS_API void VELKWinsSetAuthUser(const char *szDomain, const char *szUser,
                                      const char *szPassword);
/*
 * Reads the stored account back ("net getauthuser": DOMAIN\user%password):
 * the domain (only when the line holds a backslash), the user and the
 * password, each cut to its buffer. 0 on success, and also when the
 * appliance is not joined or is itself the domain controller (the buffers
 * untouched); -1 on a null buffer or a size below 1 (0x0D00), when net
 * can't be run or prints nothing, or when its line holds no "%".
 */
VELKWINS_API int VELKWinsGetAuthUser(char *szDomain, int cbDomain,
                                     char *szUser, int cbUser,
                                     char *szPass, int cbPass);
/*
 * Tests the machine account: "net ads testjoin" (bADS nonzero) or
 * "net rpc testjoin", stopped after 60 seconds. 0 when it works or the
 * appliance is itself the domain controller; -1 when not joined, when net
 * fails, or on the time-out (0x2E00 left in the error state, which is
 * cleared before net runs).
 */
VELKWINS_API int VELKWinsTestJoin(int bADS);
/*
 * Changes the password of szAccount ("DOMAIN\user"; as root the user alone
 * is named) at a domain controller with "smbpasswd -s -r SERVER -U USER",
 * the passwords written to its standard input. SERVER: 127.0.0.1 on the
 * appliance's own domain controller, else "KDC_server" or "LDAP_server" of
 * adsinfo, the address in pdc_ip, or the realm. 0 on success; -1 before
 * smbpasswd runs: a null argument, an account without a backslash or a
 * password holding a line feed (0x0D00), not joined or no server found
 * (0x0F00), smbpasswd can't be started; otherwise smbpasswd's exit status
 * (36096 for an exit status of 141), or 128 + the signal that ended it.
 */
VELKWINS_API int VELKWinsChangeUserPassword(const char *szAccount,
                                            const char *szOldPass,
                                            const char *szNewPass);

/* ---- domain user/group cache ("domain_build_db", "domain_alloc_enum_option",
 * "domain_set_enum_options", "domain_core_enum") ------------------------------- */

/* Account kinds. */
#ifndef SZV_TYPE_USER
#define SZV_TYPE_USER 0
#endif
#ifndef SZV_TYPE_GROUP
#define SZV_TYPE_GROUP 1
#endif

/*
 * Builds the plain database of a kind (SZV_TYPE_USER: .db.domain_user,
 * SZV_TYPE_GROUP: .db.domain_group, under /usr/velk/etc/private/) from the
 * raw lists domain_user.<DOMAIN> / domain_group.<DOMAIN> of every domain
 * served (the workgroup alone unless trusted domains are served): one table
 * per domain, named as the domain list gives it, with its index. Lines that
 * do not hold exactly three tab-separated fields are skipped. The database
 * is built as "<path>.<pid>.velktmp" and renamed into place; the SMB service's
 * domain plug-in (/var/packages/SMBService/target/usr/lib/libvelksmb.so)
 * gets each domain's RID-to-name hash and, after the rename, the change.
 * 0 when the new database is in place; -1 with the previous database
 * untouched and no temporary file left: a type other than 0 or 1 or a
 * domain name holding "/" or being "." or ".." (0x0D00), no SMB service
 * library or one lacking a plug-in function (0x0700), a raw list that can't
 * be opened (0x0900), no memory (0x0200), no workgroup or domain list, a
 * name that isn't valid UTF-8 or is too long to upper-case, a failed SQL
 * statement (a duplicate or non-integer RID included), a failed rename.
 */
VELKWINS_API int VELKWinsBuildDomainDB(int type);

/* Substring search types: 0 (ENUM_SUBSTR, "contains") up to, not
 * including, ENUM_TYPEMAX; the account database gives 1..3 their meaning
 * (starts with, ends with, equals). */
#define ENUM_SUBSTR  0
#define ENUM_TYPEMAX 4

struct VLIBCSzList; /* the platform's string list (vlibc.h) */

/*
 * What a listing of domain accounts delivers (VELKWinsDomainCoreFullDbEnum).
 * Made by VELKWinsDomainEnumOptAlloc (every field 0 or NULL: the users of
 * the own domain, from the first row, no limit asked for, no filter) and
 * freed only by VELKWinsDomainEnumOptFree, which frees the three lists with
 * it. The three texts are held by pointer, not copied: the caller keeps them
 * alive until the listing has run. The setters store values only; the
 * listing checks them.
 */
typedef struct VELKWinsDomainEnumOpt {
    int32_t start;           /* index of the first row delivered */
    int32_t limit;           /* most rows delivered; -1: no limit */
    uint32_t UGType;         /* SZV_TYPE_USER or SZV_TYPE_GROUP */
    const char *szDomain;    /* NetBIOS name; NULL: the own domain */
    const char *szOU;        /* DN of an OU; NULL or "": all */
    int32_t searchType;      /* ENUM_SUBSTR .. ENUM_TYPEMAX - 1 */
    const char *szSubString; /* NULL or "": no search */
    int32_t sortASC;         /* nonzero: ascending */
    struct VLIBCSzList *pSearchFields; /* NULL: search "Name" */
    struct VLIBCSzList *pSortFields;   /* in order */
    int32_t matchListExclude; /* nonzero: pMatchList names accounts left out */
    struct VLIBCSzList *pMatchList;    /* NULL: no match list */
    int32_t skipCountTotal;   /* nonzero: count only the rows delivered */
} VELKWinsDomainEnumOpt;

/* A new record at *ppOpt: 0; -1 on a null ppOpt (0x0D00) or no memory
 * (0x0200). */
VELKWINS_API int VELKWinsDomainEnumOptAlloc(VELKWinsDomainEnumOpt **ppOpt);
/* Frees the record and its lists; NULL is fine. */
VELKWINS_API void VELKWinsDomainEnumOptFree(VELKWinsDomainEnumOpt *pOpt);

/*
 * Setters: 0 when stored; -1 with 0x0D00 and the record unchanged on a null
 * record or a value out of range: start below 0, UGType not SZV_TYPE_*,
 * searchType outside ENUM_SUBSTR..ENUM_TYPEMAX - 1, a null text. A negative
 * limit is stored as -1. Texts are stored by pointer.
 */
VELKWINS_API int VELKWinsDomainEnumOptSetStart(VELKWinsDomainEnumOpt *pOpt, int32_t start);
VELKWINS_API int VELKWinsDomainEnumOptSetLimit(VELKWinsDomainEnumOpt *pOpt, int32_t limit);
VELKWINS_API int VELKWinsDomainEnumOptSetUGType(VELKWinsDomainEnumOpt *pOpt, uint32_t UGType);
VELKWINS_API int VELKWinsDomainEnumOptSetDomain(VELKWinsDomainEnumOpt *pOpt,
                                                const char *szDomain);
VELKWINS_API int VELKWinsDomainEnumOptSetOU(VELKWinsDomainEnumOpt *pOpt, const char *szOU);
VELKWINS_API int VELKWinsDomainEnumOptSetSearchType(VELKWinsDomainEnumOpt *pOpt, int32_t type);
VELKWINS_API int VELKWinsDomainEnumOptSetSearchSubString(VELKWinsDomainEnumOpt *pOpt,
                                                         const char *szSubString);
VELKWINS_API int VELKWinsDomainEnumOptSetSortASC(VELKWinsDomainEnumOpt *pOpt, int32_t sortASC);
VELKWINS_API int VELKWinsDomainEnumOptSetMatchListExclude(VELKWinsDomainEnumOpt *pOpt,
                                                          int32_t exclude);
VELKWINS_API int VELKWinsDomainEnumOptSetSkipCountTotal(VELKWinsDomainEnumOpt *pOpt,
                                                        int32_t skip);
/*
 * Adders: append a copy of szField to the search fields, the sort fields or
 * the match list (created on the first addition), in call order, duplicates
 * kept. 0; -1 on a null record or text (0x0D00), when the list can't be
 * created (no code) or the text can't be appended (the platform's code).
 */
VELKWINS_API int VELKWinsDomainEnumOptAddSearchFields(VELKWinsDomainEnumOpt *pOpt,
                                                      const char *szField);
VELKWINS_API int VELKWinsDomainEnumOptAddSortFields(VELKWinsDomainEnumOpt *pOpt,
                                                    const char *szField);
VELKWINS_API int VELKWinsDomainEnumOptAddMatchList(VELKWinsDomainEnumOpt *pOpt,
                                                   const char *szField);

/* A row of a listing, in the form of SQLite's exec callback: the columns'
 * texts (NULL for an empty value) and names, valid during the call only.
 * Nonzero stops the listing, which then fails. */
typedef int (*VELKWinsDomainEnumCallback)(void *pData, int nColumn, char **pszValue,
                                          char **pszName);
/*
 * Lists the users or groups of pOpt's domain (upper-cased; NULL: the
 * workgroup) from its full database, calling pfnCallback with pData for
 * each row of the page asked for. Users have the columns Name,
 * distinguishedName, FullName, Email, Description, Office, Telephone,
 * Title, Department, Company, AccountExpires, AccountEnable, LockoutTime,
 * pwdLastSet; groups Name, distinguishedName, FullName, Email,
 * Description, ManagedBy, groupType. Only accounts seen by the last fetch
 * are listed. The substring is searched in pSearchFields (NULL: "Name");
 * the match list keeps (or, with matchListExclude, leaves out) the accounts
 * it names. Returns the number of matching rows (with skipCountTotal: of
 * the rows delivered), or -1: a bad record (0x0D00: null, UGType not 0 or
 * 1, start below 0, limit below -1; a domain holding "/" or being "." or
 * ".."), trusted domains not supported by the model (0xD900), no workgroup
 * or a domain that can't be upper-cased, no full database of the kind
 * (0xE500 while a domain database is being built, else 0x0700), no memory
 * (0x0200), or the account database's failure with its code. The callback
 * may have had rows before a failure.
 */
VELKWINS_API int VELKWinsDomainCoreFullDbEnum(const VELKWinsDomainEnumOpt *pOpt,
                                              VELKWinsDomainEnumCallback pfnCallback,
                                              void *pData);

/*
 * The fetch ("domain_get_ug"): the users and groups of the domains that
 * *pListDomain names (NetBIOS names, any case; only read; the first 2048
 * entries) are read by the appliance's "net ads velkdb" into
 * /usr/velk/etc/private/. The run is marked by /tmp/domain_user.pid (type
 * 0) or /tmp/domain_group.pid (any other type); one run brings both kinds.
 * The own domain is tried twice without a server, then twice per server of
 * smb.conf's "password server" (else of the KDC list); a trusted domain,
 * only when trusted domains are served (else every entry but the workgroup
 * is skipped), is first checked with "net ads auth" and then tried up to
 * five times from its DNS name; attempts are 3 seconds apart. The calling
 * process becomes the leader of its process group, so that stopping the run
 * (VELKWinsStopDomainUpdating) reaches the commands it started. When no user
 * or group database exists yet, the "dirsvs" plug-ins of
 * "dirsvs_db_refresh" run phase 4 before and phase 5 (with RESULT) after.
 * Then domain_list holds the own domain and the trusted domains fetched, as
 * the list spells them. A thread's first fetch decides its fetch mode
 * (search for a Windows 2000 controller, dirsync otherwise) for the
 * thread's life. 0 when the run took place, single domains failing (each
 * logged) or not, and 0 outside Active Directory mode (nothing done); -1: a
 * null list (0x0D00), an entry holding "/" or being "." or ".." (0x0D00),
 * trusted domains not supported by the model (0xD900), a live run of the
 * same type (logged), a plug-in handle that can't be prepared, no
 * workgroup (domain_list then unchanged).
 */
VELKWINS_API int VELKWinsGetDomainUGByDomain(int type, struct VLIBCSzList **pListDomain);
/*
 * Refreshes the users (type 0) or groups (type 1) of szDomain, or of all
 * domains (NULL: the workgroup, or the domains of
 * /run/samba/winbind_domain_list when trusted domains are served), through
 * VELKWinsGetDomainUGByDomain. A refresh of all domains first removes the
 * raw lists of the kind (/usr/velk/etc/private/domain_user.* or
 * domain_group.*). 0 when the fetch ran, and 0 at once, doing nothing, when
 * a fetch of the kind is running; -1: trusted domains not supported
 * (0xD900), another type or a domain holding "/" or being "." or ".."
 * (0x0D00), a domain other than the own one while trusted domains are not
 * served (no code), no workgroup, no winbind_domain_list (0xE500 while a
 * domain database is being built, else 0x0700, logged) or one that can't be
 * opened (0x0900) or read, raw lists that can't be listed, a failed fetch
 * (logged, with the fetch's code).
 */
VELKWINS_API int VELKWinsGetDomainUG(int type, const char *szDomain);

/*
 * Organisational units ("domain_get_ou"), only while trusted domains are
 * not served (otherwise both do nothing and return 0).
 * VELKWinsUpdateOU writes /usr/velk/etc/private/domain_ou from "net ads
 * velkdb ou -P" (one OU a line: name, a field of the tool's own, DN;
 * tab-separated), or empty when smbinfo.conf's "enable nt4 enum" is "yes",
 * under "domain_ou.<pid>.velktmp" renamed into place, while /tmp/domain_list.pid
 * marks the run. 0 when domain_ou was replaced, and 0 at once when that PID
 * file exists (alive or not); -1 when the command fails or the file can't
 * be made or put in place (logged; domain_ou untouched, no temporary left).
 */
VELKWINS_API int VELKWinsUpdateOU(void);
/*
 * Appends each OU's name to *pListOU and its DN to *pListDN (the i-th of
 * each from the same line; entries already there stay in front), updating
 * first when domain_ou is missing. Lines other than three fields are
 * skipped. 0; -1 on a null pointer or list (0x0D00), trusted domains not
 * supported by the model (0xD900), a failed update, domain_ou that can't be
 * opened (0x0900), a failed split or append (the lists keep what was
 * appended).
 */
VELKWINS_API int VELKWinsEnumOU(struct VLIBCSzList **pListOU, struct VLIBCSzList **pListDN);

/*
 * The account-lockout duration of szDomain (NetBIOS name, any case) as its
 * user full database /usr/velk/etc/private/.db.domain_user_full.<DOMAIN>
 * holds it (SQLite's text of dominfo.lockoutDuration) into szDuration
 * (cbDuration bytes, at most 20 characters), cut to fit. Empty when the
 * table has no row or the value is NULL or -9223372036854775808 (none);
 * with several rows the last value wins. 0; -1 on a null szDomain or one
 * holding "/" or being "." or ".." (0x0D00), a name that can't be
 * upper-cased or no such database (no code, no log line), a database that
 * can't be opened or in which the query fails or reports another column
 * (0x0900, logged as an integrity failure). szDuration is written only on
 * success.
 */
VELKWINS_API int VELKWinsDomainGetLockoutDuration(const char *szDomain, char *szDuration,
                                                  int cbDuration);

/* ---- trusted domains ("domain_get_all_trust") ---------------------------------- */

/*
 * The trusted-domain files under /usr/velk/etc/private/ and /run/samba/:
 * domain_list and winbind_domain_list hold one upper-case NetBIOS name a
 * line; trust_domain_info holds a section per domain, named by its
 * upper-case NetBIOS name, with its DNS name ("FQDN") and SID ("SID").
 *
 * Seeds domain_list with the upper-case workgroup when it is missing. Then,
 * only when trusted domains are enabled: waits up to 180 seconds for
 * winbind_domain_list to appear, seeds a missing trust_domain_info with the
 * own domain's section, makes winbind_domain_list from "wbinfo -e" (the
 * upper-case workgroup alone when that fails) if it is still missing, and
 * replaces trust_domain_info by the output of "wbinfo -e --verbose". Each
 * file is written beside its target and renamed into place; a seed only
 * while its target is missing. 0 on success, also when trusted domains are
 * not enabled; -1 when winbind_domain_list can't be produced, or when
 * "wbinfo -e --verbose" fails or its output can't be put in place
 * (trust_domain_info then keeps what it held, a seed included); both are
 * logged with the platform's code. Sets no error code of its own.
 */
VELKWINS_API int VELKWinsUpdateAllDomains(void);
/*
 * The DNS name of the domain szDomain (a NetBIOS name, any case: it is
 * upper-cased) from trust_domain_info into szFQDN (cbFQDN bytes), cut to
 * fit; the buffer is cleared first. 0 when the file was read, the buffer
 * empty when the domain or its key is not there; -1 on a null or empty
 * szDomain, a null szFQDN or a cbFQDN below 1 (0x0D00), when the model
 * does not support trusted domains (0xD900), outside Active Directory mode
 * (no code), when trust_domain_info is missing (logged), or when the name
 * is not valid UTF-8 or upper-cased does not fit 256 bytes.
 */
VELKWINS_API int VELKWinsGetDomainFQDN(const char *szDomain, char *szFQDN, int cbFQDN);
/* As VELKWinsGetDomainFQDN for the domain's "SID", also outside Active
 * Directory mode. */
VELKWINS_API int VELKWinsGetDomainSidFromInfo(const char *szDomain, char *szSid, int cbSid);

/* ---- domain SID and names by SID ("domain_sid_get", "domain_name_get_by_sid") -- */

/*
 * The SID of the domain the appliance is a member of, as text, into szSID
 * (cbSID bytes). 1 when written: the SID recorded in
 * /usr/velk/etc/private/domain_info ("ads:domain_sid", then
 * "rpc:domain_sid"; not read on the appliance's own domain controller),
 * else winbind's ("wbinfo -D" with the realm, unless it begins with "*",
 * then with the workgroup). 0 when the appliance is not joined or the unit
 * "pkg-velksamba-winbindd" is not active (szSID untouched). -1 on a null
 * szSID or a cbSID of 0 (0x0D00), when the realm or workgroup can't be read,
 * or when no SID is found (0xDB00); a SID that does not fit cbSID counts as
 * not found (0x2900 on the way).
 */
VELKWINS_API int VELKWinsGetDomainSID(char *szSID, size_t cbSID);
/*
 * The domain-qualified name ("DOMAIN\name") of the account or group with
 * the SID szSid into szName (cbName bytes), cut to fit. In Active Directory
 * mode the directory's sAMAccountName ("net ads sid"), qualified with the
 * workgroup; otherwise, or when the directory has none, winbind's
 * ("wbinfo -s"), as it prints it. 0 when a name was written; -1 otherwise:
 * a null argument, a cbName below 1, a SID beginning with "-" or a name
 * holding a CR or NUL (0x0D00), the workgroup can't be read, a tool can't
 * be run, or no name is found. szName is written only on success.
 */
VELKWINS_API int VELKWinsDomainNameGetBySid(const char *szSid, char *szName, int cbName);
/*
 * The numeric ID of the account szRid (decimal text) of the domain szDomSid
 * ("domain_idmap"): the result of the SMB service library's
 * VELKSMBDomainIdMappingFromTDB (/var/packages/SMBService/target/usr/lib/
 * libvelksmb.so, loaded for the call), unchanged: winbind's user ID for the
 * SID, else its group ID, -1 when it maps to neither or winbind is not
 * running. -1 also on a null argument (0x0D00) or when the library or its
 * function is missing (0x0700, logged at debug priority).
 */
VELKWINS_API int VELKWinsDomainSID2ID(const char *szDomSid, const char *szRid);

/* ---- WINS server ("wins_get", "wins_set", "wins_check_wins",
 * "wins_net_get_dhcp_wins") ---------------------------------------------------- */

/*
 * The WINS server lives in two places kept in step under the WINS lock:
 * "wins server" of [global] in /etc/samba/smb.conf (what Samba uses) and
 * "wins" of /etc/velkinfo.conf: "manual", "dhcp" (taken from a DHCP lease)
 * or "none".
 *
 * The first ","-separated entry of "wins server", cut to cbBuf; empty when
 * the key is absent or empty. Read under the smb.conf read lock. 0 on
 * success; -1 on a null buffer or a size below 1 (0x0D00, nothing
 * written), when the lock can't be had within 10 seconds or smb.conf can't
 * be read (logged; the buffer then empty).
 */
VELKWINS_API int VELKWinsGet(char *szBuf, int cbBuf);
/*
 * Brings the setting into line with szServer ("" asks for no manual
 * server):
 *   a server other than the configured one: set, mode "manual";
 *   the configured one, mode "dhcp": follows the first server the lease
 *     offers (nothing written while it is the same), cleared with mode
 *     "none" when no lease offers one;
 *   the configured one, another mode: [global] written back as it is;
 *   "": the lease's first server, mode "dhcp"; without a lease the server
 *     is cleared (mode "none") when the mode was "manual" or "dhcp", else
 *     [global] is written back as it is.
 * A configured value longer than 15 characters (a name, a list) never
 * counts as the same. Mode names compare ignoring case. 0 when done; -1
 * when szServer is null, holds a line break or ends in a backslash, blanks
 * after it or not (0x0D00, nothing written), the WINS lock or the smb.conf
 * write lock ([global] is written under it) can't be had (0x0400, nothing
 * written), "wins" is missing or empty (nothing written), smb.conf can't be
 * read or has no [global] (logged), or velkinfo.conf can't be written
 * ([global] untouched); also after a change made when the lock can't be
 * released (0x0500). A failed [global] write keeps the mode already written.
 */
VELKWINS_API int VELKWinsSet(const char *szServer);
/*
 * VELKWinsSet with the whole "wins server" configured now (list and all),
 * holding the WINS lock throughout: a server taken from a lease follows
 * the lease. Results as VELKWinsSet; -1 with 0x0400 / 0x0500 when the lock
 * can't be taken / released.
 */
VELKWINS_API int VELKWinsCheckWINS(void);
/*
 * The WINS servers (separated by blanks) of the first DHCP lease that
 * offers any, cut to cbBuf: "WINSSERVERS" of
 * /etc/dhclient/ipv4/dhcpcd-<if>.info, for the machine's interfaces in
 * order. An interface whose /etc/sysconfig/network-scripts/ifcfg-<if> has
 * "BOOTPROTO" "static" is not asked; one whose "BOOTPROTO" is missing or
 * empty, or whose lease can't be read, is skipped with 0x0A00 recorded.
 * 1 when found; 0 when no lease offers one (also for a null buffer or a
 * size below 1: 0x0D00); -1 when the interfaces can't be listed or there
 * are none.
 */
VELKWINS_API int VELKWinsGetDhcpWins(char *szBuf, int cbBuf);

/* ---- domain admin groups ("domain_add_admin_group", "domain_set_admin_list") -- */

/*
 * Once per domain, sets "admin users" of smb.conf [global] to the domain's
 * Domain Admins and Enterprise Admins groups (for example
 * "@DOM\Domain Admins,@DOM\Enterprise Admins", the names as the domain
 * gives them; the one that can be named alone, or "admin users" removed
 * when neither can), then records the workgroup as "prev domain" in
 * /etc/samba/smbinfo.conf, which is
 * replaced whole by its [global] section. While "prev domain" equals the
 * workgroup "admin users" is left as it is, and [global] is written back
 * unchanged. Both files are written under the smb.conf write lock. Removes
 * /tmp/current.admins. 0 on success; -1 when the lock can't be had within
 * 10 seconds (0x0400), [global] or its workgroup can't be read, the
 * appliance is not joined (nothing written), the value would hold a line
 * break or end in a backslash, blanks after it or not (0x0D00, nothing
 * written), [global] can't be written, or "prev domain"
 * can't be recorded (after [global] was written).
 */
VELKWINS_API int VELKWinsDomainAddAdminGroup(void);
/*
 * Sets "admin users" of smb.conf [global] to the groups ("@name") and then
 * the users of the two lists (either may be NULL), in order, separated by
 * ","; null and empty items are skipped; both empty removes the key. Names
 * are put in unchanged, under the smb.conf write lock. Removes
 * /tmp/current.admins. 0 when [global] was written; -1 with smb.conf
 * unchanged when the lock can't be had within 10 seconds (0x0400), smb.conf
 * can't be read or written, the value does not fit 515 bytes per item, or
 * it would hold a line break or end in a backslash, blanks after it or not
 * (0x0D00).
 */
struct VLIBCSzList; /* the platform's string list (vlibc.h) */
VELKWINS_API int VELKWinsDomainSetAdminList(const struct VLIBCSzList *pGroups,
                                            const struct VLIBCSzList *pUsers);

/* ---- single [global] keys ("domain_set_section_key") --------------------------- */

/*
 * Sets szKey to szValue in [global] of /etc/samba/smb.conf under the
 * smb.conf write lock, adding the key or replacing its value; every other
 * setting is written back as it was. The value is stored as given (an
 * empty one as empty). 0 when [global] was written; -1 on a null argument,
 * a key or value holding a line break, a key holding "=", "[" or "]", or a
 * value ending in a backslash, blanks after it or not (0x0D00, smb.conf
 * unchanged), when the lock
 * can't be had within 10 seconds (0x0400), the working hash can't be
 * allocated (0x0100), or smb.conf can't be read or written or has no
 * [global] (logged with the platform's code).
 */
VELKWINS_API int VELKWinsSetGlobalSectionKey(const char *szKey, const char *szValue);

/* ---- the periodic domain-update task ("domain_remove_schedule") ---------------- */

/*
 * Deletes the first scheduler task whose command is exactly
 * "/usr/velk/sbin/velkwin -updateDomain". 0 when it was deleted, when there
 * is none, or when the scheduler's tasks can't be read (logged); -1 when
 * the scheduler refuses the deletion (logged with the task's id).
 */
VELKWINS_API int VELKWinsDomainRemoveUpdatePeriod(void);
/* Does nothing; 0. */
VELKWINS_API int VELKWinsDomainRemoveOptions(void);

#ifdef __cplusplus
}
#endif

#endif /* VELKWINS_H */
