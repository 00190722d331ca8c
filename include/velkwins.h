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
    const char *szUser;     /* "user", "DOMAIN\\user" or "user@REALM" */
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

#ifdef __cplusplus
}
#endif

#endif /* VELKWINS_H */
