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
 *   platform library. Failures are also logged to syslog, at LOG_ERR as a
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
 * a line break or ends in a backslash (0x0D00, nothing written) or smb.ads
 * can't be written (both "Error System." in the join progress state), or
 * both runs fail ("join domain fail").
 */
VELKWINS_API int VELKWinsCheckAndJoinDomain(const VELKWinsJoinParam *pParam, int join,
                                            int signing);

/* Ends the running cache builders (by their PID files) and removes the
 * domain caches under /usr/velk/etc/private/. No result, no log. */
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

/* ---- trusted domains ("domain_get_all_trust") ---------------------------------- */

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
 * when szServer is null, holds a line break or ends in a backslash
 * (0x0D00, nothing written), the WINS lock can't be had (0x0400, nothing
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
 * unchanged. Removes /tmp/current.admins. 0 on success; -1 when [global]
 * or its workgroup can't be read, the appliance is not joined (nothing
 * written), the value would hold a line break or end in a backslash
 * (0x0D00, nothing written), [global] can't be written, or "prev domain"
 * can't be recorded (after [global] was written).
 */
VELKWINS_API int VELKWinsDomainAddAdminGroup(void);
/*
 * Sets "admin users" of smb.conf [global] to the groups ("@name") and then
 * the users of the two lists (either may be NULL), in order, separated by
 * ","; null and empty items are skipped; both empty removes the key. Names
 * are put in unchanged. Removes /tmp/current.admins. 0 when [global] was
 * written; -1 with smb.conf unchanged when it can't be read or written, the
 * value does not fit 515 bytes per item, or it would hold a line break or
 * end in a backslash (0x0D00).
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
 * value ending in a backslash (0x0D00, smb.conf unchanged), when the lock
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
