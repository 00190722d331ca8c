/*
 * vlibc.h - the appliance's core platform library (libvelkplatform.so.1).
 *
 * How every function reports: 0 or more on success, negative on failure,
 * unless a comment says otherwise. A failing function records an error code
 * with its source name and line in the per-thread error state
 * (VLIBCErrSetEx); VLIBCErrGet and friends read it back. Success does not
 * clear the error state.
 *
 * Texts are NUL-terminated. Where a caller passes a buffer and its size, the
 * result is cut to fit and always NUL-terminated; a size of 0 or less never
 * leads to a write.
 *
 * Files written here are replaced atomically: a temporary file in the same
 * directory, fsync, rename, the old file's mode kept. A value holding CR, LF
 * or NUL is refused with VLIBC_ERR_BADARG and nothing is written.
 */
#ifndef VLIBC_H
#define VLIBC_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes recorded by the platform (the library records its own too). */
#define VLIBC_ERR_NONE      0x0000
#define VLIBC_ERR_NOMEM     0x0200
#define VLIBC_ERR_LOCK      0x0400
#define VLIBC_ERR_UNLOCK    0x0500
#define VLIBC_ERR_NOTAVAIL  0x0700
#define VLIBC_ERR_OPEN      0x0900 /* a file can't be opened, a program can't be started */
#define VLIBC_ERR_READ      0x0A00
#define VLIBC_ERR_WRITE     0x0B00 /* a file can't be written or renamed into place */
#define VLIBC_ERR_NOTFOUND  0x0C00 /* a named item (section, key, interface) is absent */
#define VLIBC_ERR_BADARG    0x0D00
#define VLIBC_ERR_TIMEOUT   0x2E00

/* ---- error state (per thread) ------------------------------------------ */

/* Records code, source name and line; code 0 clears the state. Returns 0. */
int VLIBCErrSetEx(int code, const char *szSource, int line);
int VLIBCErrGet(void);
const char *VLIBCErrorGetFile(void); /* "" when clear; never NULL */
int VLIBCErrorGetLine(void);

/* ---- locks --------------------------------------------------------------- */

/*
 * word: a base lock id (low nibble 0) plus 5 for shared or 6 for exclusive.
 * Blocks up to `seconds`; 0 when held, -1 (VLIBC_ERR_LOCK) otherwise.
 * Re-entrant per process: each take adds a level, and only the outermost
 * VLIBCFileUnlock(base) frees the lock. A shared holder asking for exclusive
 * is upgraded (not atomically). Exclusive between processes.
 */
#define VLIBC_LOCK_SMBCONF 0x40
#define VLIBC_LOCK_WINS    0x8C0
int VLIBCFileLock(unsigned int word, int seconds);
int VLIBCFileUnlock(unsigned int base);

/* ---- key/value files ----------------------------------------------------- */

/*
 * A line "key=value"; blanks around key, '=' and value are ignored; a value
 * in double quotes loses them; "[section]" lines and lines starting with '#'
 * or ';' are no keys; the first match in the file wins.
 *
 * Get: the value's length (it is copied cut to fit). An absent key is 0 with
 * an empty buffer. An unreadable file is negative. With szBuf NULL and
 * cbBuf 0 it returns the size needed, NUL included (0 for an absent key).
 * flags: 0.
 */
int VLIBCFileGetKeyValue(const char *szPath, const char *szKey, char *szBuf,
                         int cbBuf, int flags);
/*
 * Set: replaces the key's first line in place, or appends one; creates the
 * file (mode 0644) when missing. szLineFmt: a printf format with two "%s"
 * (key, value) and nothing else but "%%"; NULL writes "%s=\"%s\"\n".
 */
int VLIBCFileSetKeyValue(const char *szPath, const char *szKey,
                         const char *szValue, const char *szLineFmt);
/* Removes every line of the key. An absent key or file is success. */
int VLIBCFileRemoveKey(const char *szPath, const char *szKey);
/* 1 when the key's (first) value equals szValue exactly, else 0. flags: 0. */
int VLIBCFileCheckKeyValue(const char *szPath, const char *szKey,
                           const char *szValue, int flags);

/* ---- string list ----------------------------------------------------------- */

typedef struct VLIBCSzList {
    int nItem;        /* visible item count */
    int nCapacity;
    char **ppszItem;  /* nItem owned copies */
} VLIBCSzList;

VLIBCSzList *VLIBCSzListAlloc(int capacityHint);
void VLIBCSzListFree(VLIBCSzList *pList); /* NULL is fine */
/* Appends a copy; the list may move, hence the address. Index or negative. */
int VLIBCSzListPush(VLIBCSzList **ppList, const char *sz);
/* NULL when out of range. */
const char *VLIBCSzListGet(const VLIBCSzList *pList, int index);
/* Index of the first equal item, or -1. */
int VLIBCSzListFind(const VLIBCSzList *pList, const char *sz);
int VLIBCSzListRemove(VLIBCSzList *pList, int index);
/* Items joined by szSep into szBuf; the length of the whole text (which may
 * exceed what fitted), negative on bad arguments. */
int VLIBCSzListDump2Str(const VLIBCSzList *pList, const char *szSep,
                        char *szBuf, int cbBuf);

/* ---- string hash: text to text, keys kept in insertion order ---------------- */

typedef struct VLIBCSzHash VLIBCSzHash;

VLIBCSzHash *VLIBCSzHashAlloc(int capacityHint);
void VLIBCSzHashFree(VLIBCSzHash *pHash); /* NULL is fine */
/* Inserts or replaces (a replaced value keeps its place). 0 or negative. */
int VLIBCSzHashSetValue(VLIBCSzHash **ppHash, const char *szKey,
                        const char *szValue);
/* NULL when absent. Valid until the key is changed or removed. */
const char *VLIBCSzHashGetValue(const VLIBCSzHash *pHash, const char *szKey);
/* 0 when removed, -1 when absent. */
int VLIBCSzHashRemoveKey(VLIBCSzHash *pHash, const char *szKey);
int VLIBCSzHashCount(const VLIBCSzHash *pHash);
/* In insertion order; NULL when out of range. */
const char *VLIBCSzHashKeyAt(const VLIBCSzHash *pHash, int index);
const char *VLIBCSzHashValueAt(const VLIBCSzHash *pHash, int index);

/* ---- sectioned files --------------------------------------------------------- */

/*
 * "[name]" header lines (names compared ignoring ASCII case); keys inside a
 * section as in key/value files. GetSection adds the section's keys to the
 * hash (first occurrence wins) and returns their number: 0 when the section
 * is absent, negative when the file can't be read.
 */
int VLIBCFileGetSection(const char *szPath, const char *szSection,
                        VLIBCSzHash **ppHash);
/*
 * Replaces the section's keys by the hash: a key line whose value is
 * unchanged stays byte for byte, a changed one is rewritten in place, a key
 * absent from the hash is dropped, new keys follow the section's last key;
 * comments, blank lines and other sections stay as they are. A missing
 * section is appended (a missing file created). szLineFmt as for
 * VLIBCFileSetKeyValue; NULL writes "\t%s = %s\n". Refused (BADARG, nothing
 * written): a key or value with CR, LF or NUL, a key with '=', '[' or ']',
 * a value ending in a backslash. Returns the number of keys written.
 */
int VLIBCFileAddSection(const char *szPath, const char *szSection,
                        const VLIBCSzHash *pHash, const char *szLineFmt);
/* A key of one section, as VLIBCFileGetKeyValue. */
int VLIBCFileGetSectionValue(const char *szPath, const char *szSection,
                             const char *szKey, char *szBuf, int cbBuf);

/* ---- other file helpers -------------------------------------------------------- */

/* A fresh temporary name beside szPath ("<path>.<pid>.<random>.velktmp"). Such
 * temporaries of szPath left by processes that are gone (a writer killed
 * before its rename) are removed first; the writers of this library do the
 * same before each replacement. */
int VLIBCFileITmpName(const char *szPath, char *szBuf, int cbBuf);
/* 1 when the name exists (a link counts, dangling or not), else 0. */
int VLIBCFileExist(const char *szPath);
/* Creates the file empty when missing (mode 0644); an existing one is left
 * as it is but for its times. 0 or negative. */
int VLIBCFileTouch(const char *szPath);
/* Adds the names (without the directory) of the entries of szDir that begin
 * with szPrefix (NULL or "" for all) to the list; "." and ".." never.
 * flags: VLIBC_ENUM_DIRS and/or VLIBC_ENUM_FILES (neither: both), plus
 * VLIBC_ENUM_SORT to add them in byte order. The number added, or negative. */
#define VLIBC_ENUM_DIRS  0x01
#define VLIBC_ENUM_FILES 0x02
#define VLIBC_ENUM_SORT  0x80
int VLIBCFileEnumDir(const char *szDir, const char *szPrefix,
                     VLIBCSzList **ppList, int flags);

/* Replaces the whole file with cbData bytes atomically (temporary file beside
 * it, fsync, rename): readers see the old file or the new one, whole. The
 * old file's mode and owner are kept; a new file gets `mode`. 0, or -1 with
 * VLIBC_ERR_OPEN when nothing can be created beside it and VLIBC_ERR_WRITE
 * when the new file can't be written or renamed into place. */
int VLIBCFileReplace(const char *szPath, const void *pData, int cbData,
                     unsigned int mode);

/* Sets a key of /etc/velkinfo.conf (default line format). */
int VLIBCINFOSetKeyValue(const char *szKey, const char *szValue);
/* /usr/velk/etc/support.conf: 0 when the key is "no", 1 otherwise. */
int VLIBCSupportGet(const char *szKey);

/* ---- strings -------------------------------------------------------------------------- */

/* Split at any of the characters of szSep, adding the items to the list.
 * Sep keeps empty items ("a,,b" gives three); Tok drops them (two).
 * The number added, or negative. */
int VLIBCStrSep(const char *sz, const char *szSep, VLIBCSzList **ppList);
int VLIBCStrTok(const char *sz, const char *szSep, VLIBCSzList **ppList);
/* The first token of *ppsz, skipping leading separators; the text is cut
 * after the token and *ppsz moves past it. NULL when none is left. */
char *VLIBCStrTokIndex(char **ppsz, const char *szSep);

/* Simple Unicode case mapping of UTF-8 text ("jürgen" gives "JÜRGEN").
 * The length written, or -1 on invalid UTF-8 or a target too small. */
int VLIBCUnicodeUTF8StrUpper(const char *szSrc, char *szDst, int cbDst);
/* 0 when equal ignoring case (simple mapping); nonzero otherwise. */
int VLIBCUnicodeUTF8StrCaseCmp(const char *sz1, const char *sz2);

/* ---- processes -------------------------------------------------------------------------- */

/*
 * Every child: the program path itself (no search, no shell), the argument
 * vector as given, the caller's environment (plus envAdd, "NAME=value"
 * items, where a function takes one), descriptors 0-2 only, default signal
 * dispositions and an empty signal mask. The caller's own signal
 * dispositions are never changed.
 *
 * Exec functions wait for the child by its pid and return its exit status,
 * 128 + the signal number when a signal ended it, -1 when it could not be
 * started (VLIBC_ERR_OPEN).
 */
/* argv[0] = szProg, then up to four arguments, the first NULL ends them. */
int VLIBCExec(const char *szProg, const char *a1, const char *a2,
              const char *a3, const char *a4);
/* argv: the whole null-terminated vector (argv[0] included). flags: 1. */
int VLIBCExecv(const char *szProg, char *const argv[], int flags);
int VLIBCExecvEnv(const char *szProg, char *const argv[],
                  char *const envAdd[], int flags);
/*
 * szProg and its arguments up to a NULL pointer. The child leads its own
 * process group; when `seconds` (> 0) pass, that group is killed
 * (SIGKILL), the error code is VLIBC_ERR_TIMEOUT and the result -1.
 */
int VLIBCTimedExecWithEnv(int seconds, const char *szProg, ...);
int VLIBCTimedExecvEnv(int seconds, const char *szProg, char *const argv[],
                       char *const envAdd[]);

/*
 * A stream to the child: mode "r" reads its standard output, "w" writes its
 * standard input; the other descriptors 0-2 are the caller's. NULL when it
 * can't be started (VLIBC_ERR_OPEN) or on bad arguments.
 * VLIBCPclose returns the raw wait status (exit status in its second byte),
 * -1 for a stream that is not ours. It never raises SIGPIPE in the caller.
 * VLIBCPwrite writes and flushes cbData bytes into a "w" stream of ours, and
 * never raises SIGPIPE either: 0, or -1 when the child stopped reading
 * (VLIBC_ERR_WRITE) or for a stream that is not ours (VLIBC_ERR_BADARG).
 */
FILE *VLIBCPopen(const char *szProg, const char *szMode, ...);
FILE *VLIBCPopenv(const char *szProg, const char *szMode, char *const argv[]);
FILE *VLIBCPopenvEnv(const char *szProg, const char *szMode,
                     char *const argv[], char *const envAdd[]);
int VLIBCPwrite(FILE *pStream, const void *pData, size_t cbData);
int VLIBCPclose(FILE *pStream);

/*
 * PID files. Create writes "<pid>\n" atomically (never through a link).
 * Read returns the recorded id, or -1 when there is none to trust: no file,
 * a link, not a regular file, owned by another user than the effective one,
 * no number, or an id of 1 or less.
 */
int VLIBCProcPidFileCreate(const char *szPath);
int VLIBCReadPidFile(const char *szPath);

/* ---- network ----------------------------------------------------------------------------------- */

/* One interface, 132 bytes. */
typedef struct VLIBNetIfInfo {
    char szName[22];     /* byte 0 */
    char szIPv4[46];     /* byte 22: dotted IPv4, empty when none */
    char szNetmask[24];  /* byte 68 */
    int32_t kind;        /* byte 92: VLIBNET_KIND_* */
    char reserved[36];   /* byte 96 */
} VLIBNetIfInfo;

#define VLIBNET_KIND_NORMAL 2   /* the machine's ordinary interfaces */
#define VLIBNET_KIND_HA     18  /* the interfaces the high-availability setting names */

/* Fills up to n records of the kind asked for; their number, or negative. */
int VLIBNetGetInterfaceInfo(VLIBNetIfInfo *pInfo, int n, int kind);
/* Nonzero when a TCP connection to host:port is made within `seconds`. */
int BlVLIBIsConnected(const char *szHost, int port, int seconds);

/* ---- plug-in actions ------------------------------------------------------ */

/*
 * The plug-ins of an action are the executables in
 * /usr/velk/etc/plugins/<category>/<action>/: regular files (or links to
 * them) that we may execute and whose names do not begin with '.', listed
 * when the handle is prepared and run one after another in byte order of
 * their names.
 *
 * SDKInit prepares a handle (*ppHandle, NULL on failure). An action without
 * a directory has no plug-ins: its handle is prepared and runs nothing. A
 * category or action that is empty, holds '/' or is "." or "..", and a
 * directory that exists but can't be listed, are failures. HasInit: nonzero
 * for a prepared handle, 0 for NULL. Exit releases a handle; NULL is fine.
 *
 * SetArg/SetArgByInt: a name of letters, digits and '_' (not starting with
 * a digit, not "PHASE") and a value; set again, an argument takes the new
 * value and keeps its place.
 *
 * Action runs each plug-in as
 *     <path> PHASE=<phase> NAME=value ...       (the arguments in order set)
 * with VELK_PLUGIN_PHASE=<phase> and VELK_PLUGIN_<NAME>=value added to the
 * caller's environment, no shell, at most VLIBPLUGIN_TIMEOUT seconds each.
 * The number of plug-ins run when all exited 0; negative when any could
 * not be started, timed out or exited nonzero (VLIBPLUGIN_ERR_FAILED); the
 * others still run, and the code is the last failure's.
 */
typedef struct VLIBPlugin VLIBPlugin;

#define VLIBPLUGIN_DIR        "/usr/velk/etc/plugins"
#define VLIBPLUGIN_TIMEOUT    60
#define VLIBPLUGIN_ERR_FAILED 0x0E00 /* a plug-in ran and exited nonzero */

int VLIBPluginSDKInit(const char *szCategory, const char *szAction,
                      VLIBPlugin **ppHandle);
int VLIBPluginHasInit(const VLIBPlugin *pHandle);
int VLIBPluginSetArg(VLIBPlugin *pHandle, const char *szName, const char *szValue);
int VLIBPluginSetArgByInt(VLIBPlugin *pHandle, const char *szName, int value);
int VLIBPluginAction(int phase, VLIBPlugin *pHandle);
void VLIBPluginExit(VLIBPlugin *pHandle);

#ifdef __cplusplus
}
#endif

#endif /* VLIBC_H */
