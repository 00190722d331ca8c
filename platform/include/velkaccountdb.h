/*
 * velkaccountdb.h - the appliance's account database: a reader of the full
 * domain databases (libvelkplatform.so.1). Their form is in
 * docs/domain-cache.md. Reporting as in vlibc.h.
 *
 * One handle reads one full database. An enumeration is prepared by calls
 * in any order after VELKACCOUNTDBActionInit (each adds to the query), run
 * by VELKACCOUNTDBCoreEnumExecForSqliteCallback, and its count read with
 * VELKACCOUNTDBGetEnumCount. Field names are checked against the
 * database's "accounts" table (letter case ignored) and quoted; every value
 * is bound. A refused argument records VLIBC_ERR_BADARG and changes
 * nothing.
 */
#ifndef VELKACCOUNTDB_H
#define VELKACCOUNTDB_H

#include "vlibc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VELKACCOUNTDB VELKACCOUNTDB;

/* Open: where the accounts come from, how the database is opened. */
#define VELKACCOUNTDB_SOURCE_DOMAIN 2  /* the full databases of a domain */
#define VELKACCOUNTDB_OPEN_READONLY 32
/* Kinds of accounts. */
#define VELKACCOUNTDB_KIND_USER  0
#define VELKACCOUNTDB_KIND_GROUP 1
/* ActionInit: the one action there is. */
#define VELKACCOUNTDB_ACTION_ENUM 6
/* AddClause: a clause ANDed into the query. */
#define VELKACCOUNTDB_CLAUSE_AND 1
/* Substring searches: the field contains, starts with, ends with, equals
 * the text; letter case ignored (ASCII); '%' and '_' match themselves. */
#define VELKACCOUNTDB_SUBSTR_CONTAINS 0
#define VELKACCOUNTDB_SUBSTR_PREFIX   1
#define VELKACCOUNTDB_SUBSTR_SUFFIX   2
#define VELKACCOUNTDB_SUBSTR_EQUALS   3

/* Called once per row as SQLite's exec callback: the columns' texts (NULL
 * for SQL NULL) and names, valid during the call only. Nonzero stops the
 * enumeration, which then fails. */
typedef int (*VELKACCOUNTDBRowCallback)(void *pData, int nColumn,
                                        char **pszValue, char **pszName);

/*
 * Opens /usr/velk/etc/private/.db.domain_user_full.<szDomain> (kind 0) or
 * .db.domain_group_full.<szDomain> (kind 1) read-only, with a busy
 * time-out, and reads its "accounts" columns. source must be 2, flags 32;
 * szDomain is used as given: non-empty, no '/', not "." or "..". pReserved:
 * NULL. The handle, or NULL: bad arguments (VLIBC_ERR_BADARG), no such
 * database (VLIBC_ERR_OPEN), not a full database (VLIBC_ERR_READ).
 */
VELKACCOUNTDB *VELKACCOUNTDBOpen(int source, unsigned int kind, int flags,
                                 const char *szDomain, void *pReserved);
/* Accepts NULL. */
void VELKACCOUNTDBClose(VELKACCOUNTDB *pDB);

/* Starts a new enumeration (action 6), forgetting everything set before. */
int VELKACCOUNTDBActionInit(VELKACCOUNTDB *pDB, int action);

/* Skips `start` rows (0 or more) and delivers at most `limit`: 0 and -1
 * deliver all the rest, other negative values are refused. asc nonzero:
 * every sort key ascending, else descending. Default 0, 0, 0. */
int VELKACCOUNTDBEnumSetPaging(VELKACCOUNTDB *pDB, int start, int limit, int asc);

/* Adds a column to the rows delivered, in call order; szValue must be
 * NULL (an enumeration sets no values). */
int VELKACCOUNTDBAddFieldValue(VELKACCOUNTDB *pDB, const char *szField,
                               const char *szValue);

/* Keeps the rows whose field (or any field of the list: an empty list keeps
 * none) matches szText by search type 0..3. */
int VELKACCOUNTDBEnumFilterSubString(VELKACCOUNTDB *pDB, const char *szField,
                                     const char *szText, int type);
int VELKACCOUNTDBEnumFilterFieldsSubString(VELKACCOUNTDB *pDB,
                                           const VLIBCSzList *pFields,
                                           const char *szText, int type);

/* Keeps the rows whose clause holds (kind 1: ANDed into the query). The
 * clause is SQL that the caller formed with its values as quoted literals
 * (sqlite3_mprintf's %Q); it is put in parentheses and must be one
 * expression. The text is copied. */
int VELKACCOUNTDBAddClause(VELKACCOUNTDB *pDB, int kind, const char *szClause);

/* Keeps the rows of the container szOU: ou equals it, letter case ignored. */
int VELKACCOUNTDBEnumFilterOU(VELKACCOUNTDB *pDB, const char *szOU);

/* Keeps the accounts that the last fetch saw:
 * updateTime >= (SELECT lastUpdate FROM dominfo). */
int VELKACCOUNTDBAddUpdateTimeClause(VELKACCOUNTDB *pDB);

/* Sorts by the fields in call order, then by rid; without any, by rid. */
int VELKACCOUNTDBEnumAddSortField(VELKACCOUNTDB *pDB, const char *szField);

/* Nonzero: the count is the number of rows delivered, and the total is not
 * counted. Default 0: the count is every row that matches, pages aside. */
int VELKACCOUNTDBEnumSetSkipCountTotal(VELKACCOUNTDB *pDB, int skip);

/*
 * Runs the enumeration: the rows of the page and (unless skipped) the count
 * of all matching rows, in one read transaction. pfnCallback may be NULL.
 * 0 on success; -1 when nothing was asked for or an argument is bad
 * (VLIBC_ERR_BADARG), or the query fails or the callback stops it
 * (VLIBC_ERR_READ, the callback may have had some rows).
 */
int VELKACCOUNTDBCoreEnumExecForSqliteCallback(VELKACCOUNTDB *pDB,
                                               VELKACCOUNTDBRowCallback pfnCallback,
                                               void *pData);

/* The count of the last successful run; -1 (VLIBC_ERR_BADARG) before one. */
int VELKACCOUNTDBGetEnumCount(VELKACCOUNTDB *pDB);

/* The SQL text of the page query as prepared so far (values as "?"), cut to
 * fit: for looking at its query plan. Its length, or negative. */
int VELKACCOUNTDBEnumGetQuery(VELKACCOUNTDB *pDB, char *szBuf, int cbBuf);

#ifdef __cplusplus
}
#endif

#endif /* VELKACCOUNTDB_H */
