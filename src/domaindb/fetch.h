// The steps of the domain user/group fetch (domain_get_ug.cc), reached by
// the tests through the static core; hidden in the shared library.
#ifndef VELK_DOMAINDB_FETCH_H
#define VELK_DOMAINDB_FETCH_H

#include "vlibc.h"

namespace velk::domaindb {

// "net ads velkdb" once, against `server` or (nullptr) the command's own
// choice; its exit status, 0 when the domain's data were stored. The first
// call in a thread decides that thread's fetch mode (search for a Windows
// 2000 domain controller, dirsync otherwise) for the thread's life.
int RunDomainDbFetch(const char *server);

// The own domain: twice without a server, then each server of "password
// server" (or of the KDC list), twice each. 0 at the first success, -1.
int FetchOwnDomainData();

// A trusted domain by its upper-case NetBIOS name: the service check, then
// up to five fetches from its DNS name. 0 at the first success, -1.
int FetchTrustDomainData(const char *szDomain);

// 0 when the domain's controller accepts the machine account; -1 (with the
// missing service logged) otherwise.
int CheckTrustDomainService(const char *szDomain);

// True when neither a user nor a group database exists yet: a first build.
bool IsDomainDbMissing();

// One phase of a "dirsvs_db_refresh" handle; phase 5 also hands on
// `result`. The platform's result of the phase, -1 on failure.
int RunDbRefreshPlugin(int phase, VLIBPlugin *pPlugin, int isGroup, int result);

// Puts `list` in place as domain_list, one name a line.
void WriteDomainList(const VLIBCSzList *list);

// The waits between attempts go through this; nullptr restores sleep(3).
using FetchSleepFn = void (*)(unsigned int seconds);
void SetFetchSleepForTests(FetchSleepFn fn);

}  // namespace velk::domaindb

#endif  // VELK_DOMAINDB_FETCH_H
