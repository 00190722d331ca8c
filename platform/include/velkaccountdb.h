/*
 * velkaccountdb.h - the appliance's account database: a reader of the full
 * domain databases (libvelkplatform.so.1). Their form is in
 * docs/domain-cache.md. Reporting as in vlibc.h.
 */
#ifndef VELKACCOUNTDB_H
#define VELKACCOUNTDB_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* VELKACCOUNTDB_H */
