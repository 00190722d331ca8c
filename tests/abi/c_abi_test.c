/* The public header compiles as strict C, the join record has the layout
 * callers build against, and the shared library answers a plain C caller. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "velkwins.h"
#include "vlibc.h"

/* Compares the join record's offsets and sizes with fixed numbers, then makes a few calls whose
   refusals and results are known. A failed check prints a line and adds to this counter instead of
   stopping, so one run reports every mismatch; main turns the counter into the exit status. */
static int failures = 0;

/* The casts are there because %lu needs an unsigned long, which size_t need not be. */
static void expect_size(const char *what, size_t got, size_t want) {
    if (got != want) {
        fprintf(stderr, "%s: %lu, expected %lu\n", what, (unsigned long)got,
                (unsigned long)want);
        failures++;
    }
}

/* sizeof does not evaluate its operand, so the null pointer is not dereferenced. */
#define FIELD_SIZE(type, field) sizeof(((type *)0)->field)

int main(void) {
    char buf[64];

    /* Field order, types and capacities of the join record. */
    size_t p = sizeof(char *);
    /* Two 4-byte fields and three pointers come first: 32 with 8-byte pointers, 20 with 4-byte
       ones. */
    size_t off_dclist = 8 + 3 * p;
    expect_size("joinType offset", offsetof(VELKWinsJoinParam, joinType), 0);
    expect_size("keepServices offset", offsetof(VELKWinsJoinParam, keepServices), 4);
    expect_size("szDomain offset", offsetof(VELKWinsJoinParam, szDomain), 8);
    expect_size("szUser offset", offsetof(VELKWinsJoinParam, szUser), 8 + p);
    expect_size("szPassword offset", offsetof(VELKWinsJoinParam, szPassword), 8 + 2 * p);
    expect_size("szDCList offset", offsetof(VELKWinsJoinParam, szDCList), off_dclist);
    expect_size("szKDCList offset", offsetof(VELKWinsJoinParam, szKDCList), off_dclist + 128);
    /* From here each offset adds the capacity of the array before it. With 8-byte pointers szRealm
       is at 32 + 128 + 8196 = 8356 and szWorkgroup at 8612. */
    expect_size("szRealm offset", offsetof(VELKWinsJoinParam, szRealm), off_dclist + 128 + 8196);
    expect_size("szWorkgroup offset", offsetof(VELKWinsJoinParam, szWorkgroup),
                off_dclist + 128 + 8196 + 256);
    expect_size("szServer offset", offsetof(VELKWinsJoinParam, szServer),
                off_dclist + 128 + 8196 + 256 + 128);
    expect_size("szOU offset", offsetof(VELKWinsJoinParam, szOU),
                off_dclist + 128 + 8196 + 256 + 128 + 8196);
    /* Offsets alone would miss some changes: a one-byte keepServices could be padded and leave
       szDomain at 8, and no field checked here follows szOU to show its size. */
    expect_size("joinType size", FIELD_SIZE(VELKWinsJoinParam, joinType), 4);
    expect_size("keepServices size", FIELD_SIZE(VELKWinsJoinParam, keepServices), 4);
    expect_size("szDCList size", FIELD_SIZE(VELKWinsJoinParam, szDCList), 128);
    expect_size("szKDCList size", FIELD_SIZE(VELKWinsJoinParam, szKDCList), 8196);
    expect_size("szRealm size", FIELD_SIZE(VELKWinsJoinParam, szRealm), 256);
    expect_size("szWorkgroup size", FIELD_SIZE(VELKWinsJoinParam, szWorkgroup), 128);
    expect_size("szServer size", FIELD_SIZE(VELKWinsJoinParam, szServer), 8196);
    expect_size("szOU size", FIELD_SIZE(VELKWinsJoinParam, szOU), 8196);

    /* Calls through the shared library that touch no file of the host. */
    if (VELKWinsGetPDCIP(NULL) != -1 || VLIBCErrGet() != 0x0D00) {
        fprintf(stderr, "VELKWinsGetPDCIP(NULL) did not refuse with 0x0D00\n");
        failures++;
    }
    /* Clears the 0x0D00 left by the call above; otherwise the next check could pass on the old
       code. */
    VLIBCErrSetEx(0, "", 0);
    /* The cast matters in a variadic call: a bare NULL may be passed as an int, not as the pointer
       that ends the arguments. */
    if (VELKWinsExcuteCmdToFile(NULL, "r", "w", "/bin/true", (char *)NULL) != -1 ||
        VLIBCErrGet() != 0x0D00) {
        fprintf(stderr, "a null output path was not refused with 0x0D00\n");
        failures++;
    }
    /* 3 can't be mistaken for success or for the runner's own -1. */
    if (VELKWinsExcuteCmdToFile("/dev/null", "r", "w", "/bin/sh", "-c", "exit 3",
                                (char *)NULL) != 3) {
        fprintf(stderr, "the runner did not return the program's exit status\n");
        failures++;
    }
    /* The fill makes even a lone NUL written to buf[0] visible. */
    memset(buf, 'x', sizeof buf);
    if (VELKWinsGetKDCIP(buf, 0) != -1 || buf[0] != 'x') {
        fprintf(stderr, "a zero-size buffer was written to or accepted\n");
        failures++;
    }

    if (failures == 0) printf("c_abi_test: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
