// The full domain databases' schema (docs/domain-cache.md): written by
// "net ads velkdb", and by the tests' generator of big domains.
#ifndef VELK_TOOLS_SAMBA_FULLDB_SCHEMA_H
#define VELK_TOOLS_SAMBA_FULLDB_SCHEMA_H

namespace velkadapter {

inline constexpr char kFullDbSchema[] =
    "CREATE TABLE accounts("
    "rid INTEGER PRIMARY KEY,"
    "Name TEXT NOT NULL COLLATE NOCASE,"
    "distinguishedName TEXT,"
    "ou TEXT,"
    "FullName TEXT,"
    "Email TEXT,"
    "Description TEXT,"
    "Office TEXT,"
    "Telephone TEXT,"
    "Title TEXT,"
    "Department TEXT,"
    "Company TEXT,"
    "AccountExpires INTEGER,"
    "AccountEnable INTEGER,"
    "LockoutTime INTEGER,"
    "pwdLastSet INTEGER,"
    "ManagedBy TEXT,"
    "groupType INTEGER,"
    "updateTime INTEGER NOT NULL,"
    "objectGUID TEXT);"
    "CREATE TABLE dominfo(domain TEXT NOT NULL, lockoutDuration INTEGER, "
    "lastUpdate INTEGER NOT NULL);"
    // The objects the fetch's filter matched that are no accounts of ours
    // (contacts, trust accounts, ...), by GUID: with the rows, all that the
    // DC lists.
    "CREATE TABLE others(objectGUID TEXT PRIMARY KEY) WITHOUT ROWID;";

// Made after the rows: one sort instead of a tree kept in order.
inline constexpr char kFullDbIndexes[] =
    "CREATE INDEX accounts_Name ON accounts(Name COLLATE NOCASE, rid, updateTime);"
    "CREATE INDEX accounts_ou_Name ON accounts(ou, Name COLLATE NOCASE);"
    "CREATE UNIQUE INDEX accounts_objectGUID ON accounts(objectGUID);";

}  // namespace velkadapter

#endif  // VELK_TOOLS_SAMBA_FULLDB_SCHEMA_H
