#!/usr/bin/python3
# Fills a freshly provisioned domain with the sample OUs, users and groups
# the end-to-end tests and the demo use, and on request with a large
# generated directory. Runs once, before samba starts, straight on the DC's
# sam.ldb (one process: far quicker than one samba-tool run per object).
#
# usage: velkdc-populate.py SMB_CONF SAM_LDB [peer] [--accounts N]
# "peer": the second forest's own sample set (a trusting pair's other side).
# The passwords come in the environment (VELKDC_ADMINPASS, VELKDC_USERPASS),
# never on a command line: provisioning gave the administrator a random one.
#
# --accounts N adds N generated users below OU=Staff (departments, each with
# regional OUs) and one group per 50 of them, each user in two groups, the
# groups of a department in its department's group. Every run with the same
# N writes the same names and values (see Batch for how they go in quickly).
# The generated users have no password
# (deriving Kerberos keys costs milliseconds an account): nobody logs in
# with them, they are there to be listed.
import os
import random
import sys
import time

import ldb
from samba.auth import system_session
from samba.param import LoadParm
from samba.samdb import SamDB

# (OU path below the domain, from the top)
OUS = ["OU=Engineering", "OU=Labs,OU=Engineering", "OU=Sales"]

# (account, given name, surname, OU or None for CN=Users)
USERS = [
    ("alice.adams", "Alice", "Adams", "OU=Engineering"),
    ("bob.baker", "Bob", "Baker", "OU=Engineering"),
    ("carol.clark", "Carol", "Clark", "OU=Labs,OU=Engineering"),
    ("dave.davis", "Dave", "Davis", "OU=Labs,OU=Engineering"),
    ("erin.evans", "Erin", "Evans", "OU=Sales"),
    ("frank.ford", "Frank", "Ford", "OU=Sales"),
    ("grace.green", "Grace", "Green", "OU=Sales"),
    ("henry.hill", "Henry", "Hill", None),
    ("irene.irwin", "Irene", "Irwin", None),
    ("jack.jones", "Jack", "Jones", None),
    ("kate.king", "Kate", "King", "OU=Engineering"),
    ("liam.lee", "Liam", "Lee", "OU=Sales"),
    # For the password-change cases: nobody else logs in with it.
    ("pwchange1", "Pat", "Change", None),
    ("pwchange2", "Sam", "Change", None),
]

# (group, OU or None, members)
GROUPS = [
    ("Engineers", "OU=Engineering", ["alice.adams", "bob.baker", "kate.king"]),
    ("Lab Staff", "OU=Labs,OU=Engineering", ["carol.clark", "dave.davis"]),
    ("Sales Team", "OU=Sales", ["erin.evans", "frank.ford", "grace.green", "liam.lee"]),
    ("Storage Admins", None, ["alice.adams", "henry.hill"]),
]

# The second forest of a trusting pair: names of its own, so that a listing
# of one domain shows whether the other's accounts leaked in.
PEER_OUS = ["OU=Research"]
PEER_USERS = [
    ("mia.moore", "Mia", "Moore", "OU=Research"),
    ("noah.nash", "Noah", "Nash", "OU=Research"),
    ("olga.owens", "Olga", "Owens", "OU=Research"),
    ("paul.price", "Paul", "Price", None),
    ("quinn.quade", "Quinn", "Quade", None),
    ("rosa.reed", "Rosa", "Reed", None),
]
PEER_GROUPS = [
    ("Researchers", "OU=Research", ["mia.moore", "noah.nash", "olga.owens"]),
    ("Peer Storage Admins", None, ["paul.price"]),
]


# ---- the generated directory ----------------------------------------------------------

BULK_TOP = "OU=Staff"
DEPARTMENTS = ["Engineering", "Finance", "Legal", "Marketing", "Operations", "Research",
               "Sales", "Support"]
REGIONS = ["North", "South", "East"]
# About one name in nine has letters beyond ASCII.
FIRST = ["ana", "bruno", "carla", "diego", "elena", "felix", "gina", "hugo", "ines", "jonas",
         "karin", "lars", "maria", "nils", "olga", "pedro", "rosa", "sven", "tania", "victor",
         "zoë", "jürgen", "åsa"]
LAST = ["silva", "meyer", "rossi", "novak", "petrov", "garcia", "jensen", "kowalski", "dubois",
        "moreau", "schmidt", "larsen", "costa", "horvat", "nagy", "weber", "santos", "müller",
        "åström", "ibáñez"]
TITLES = ["Engineer", "Analyst", "Manager", "Specialist", "Consultant", "Director", "Assistant"]
OFFICES = ["HQ 1.%02d" % i for i in range(1, 41)] + ["Branch %d" % i for i in range(1, 21)]
GROUP_SIZE = 50  # one group per this many users; each user is in two

def generated_user(rng, i, base, realm):
    """The i-th generated user: (dn, attributes)."""
    first, last = rng.choice(FIRST), rng.choice(LAST)
    dept = DEPARTMENTS[i % len(DEPARTMENTS)]
    region = REGIONS[(i // len(DEPARTMENTS)) % len(REGIONS)]
    # Unique, at most 20 characters (the pre-Windows 2000 name's limit).
    sam = "%s.%s%d" % (first[:6], last[:6], i)
    display = "%s %s" % (first.capitalize(), last.capitalize())
    dn = "CN=%s,OU=%s,OU=%s,%s,%s" % (sam, region, dept, BULK_TOP, base)
    uac = 512  # a normal account
    if i % 20 == 7:
        uac |= 2  # disabled
    elif i % 5 == 1:
        uac |= 0x10000  # password never expires
    attrs = {
        "dn": dn,
        "objectClass": "user",
        "sAMAccountName": sam,
        "userPrincipalName": "%s@%s" % (sam, realm),
        "givenName": first.capitalize(),
        "sn": last.capitalize(),
        "displayName": "%s (%d)" % (display, i),
        "mail": "%s@example.invalid" % sam,
        "title": rng.choice(TITLES),
        "department": dept,
        "company": "Velk Test Ltd",
        "physicalDeliveryOfficeName": rng.choice(OFFICES),
        "telephoneNumber": "+1 555 %04d %03d" % (i // 1000 % 10000, i % 1000),
        "description": "%s in %s, %s" % (rng.choice(TITLES), dept, region),
        "userAccountControl": str(uac),
    }
    if i % 10 == 3:
        # Expires on 2030-01-01 (100 ns since 1601).
        attrs["accountExpires"] = "132223104000000000"
    return attrs


class Batch:
    """Adds in the directory's batch mode, committed every BLOCK adds.

    Without batch mode each add runs in a nested transaction of its own
    that copies every index list it touches, and an add committed on its
    own rewrites them on disk: both grow with the directory, so a large one
    took hours. In one transaction the directory's index cache and its
    pending pages grow by about 20 KB an account: blocks keep that small.
    """
    BLOCK = 20000

    def __init__(self, samdb):
        self.samdb = samdb
        self.pending = 0
        # The generated objects' GUIDs ascend in binary order. Each index
        # list is a sorted array of GUIDs, and a random one is inserted in
        # its middle: at a million accounts moving half of each large list
        # (objectClass, objectCategory, primaryGroupID...) on every add was
        # most of the time. Given GUIDs need the relax control.
        self.rng = random.Random(11)
        self.serial = 0
        samdb.transaction_start()

    def add(self, attrs):
        tail = bytearray(self.rng.getrandbits(88).to_bytes(11, "big"))
        tail[2] = (tail[2] & 0x0F) | 0x40  # byte 7: version 4
        tail[3] = (tail[3] & 0x3F) | 0x80  # byte 8: the RFC 4122 variant
        self.serial += 1
        attrs["objectGUID"] = b"\xf7" + self.serial.to_bytes(4, "big") + bytes(tail)
        self.samdb.add(attrs, controls=["relax:0"])
        # A group's add also rewrites each member (its memberOf).
        self.pending += 1 + len(attrs.get("member", ())) // 10
        if self.pending >= self.BLOCK:
            self.commit()
            self.samdb.transaction_start()

    def commit(self):
        self.samdb.transaction_commit()
        self.pending = 0

    def cancel(self):
        try:
            self.samdb.transaction_cancel()
        except ldb.LdbError:
            pass  # the failure was a commit's: no transaction is open


def populate_bulk(samdb, base, n, log):
    t0 = time.time()
    staff = "%s,%s" % (BULK_TOP, base)
    samdb.create_ou(staff)
    for dept in DEPARTMENTS:
        samdb.create_ou("OU=%s,%s" % (dept, staff))
        for region in REGIONS:
            samdb.create_ou("OU=%s,OU=%s,%s" % (region, dept, staff))
    rng = random.Random(7)
    realm = samdb.domain_dns_name()
    batch = Batch(samdb)
    try:
        user_dns = []
        for i in range(n):
            attrs = generated_user(rng, i, base, realm)
            batch.add(attrs)
            user_dns.append(attrs["dn"])
            if (i + 1) % 10000 == 0:
                log("%d users after %.0f s" % (i + 1, time.time() - t0))
        groups = max(1, n // GROUP_SIZE)
        members = [[] for _ in range(groups)]
        for i, dn in enumerate(user_dns):
            members[i % groups].append(dn)
            members[(i * 7 + 3) % groups].append(dn)
        dept_groups = {d: [] for d in DEPARTMENTS}
        for g in range(groups):
            dept = DEPARTMENTS[g % len(DEPARTMENTS)]
            name = "%s team %d" % (dept, g)
            dn = "CN=%s,OU=%s,%s" % (name, dept, staff)
            # Two values of one user (i % groups equal to (7i+3) % groups) are one.
            batch.add({"dn": dn, "objectClass": "group", "sAMAccountName": "grp.%d" % g,
                       "description": "Project team %d of %s" % (g, dept),
                       "member": sorted(set(members[g]))})
            dept_groups[dept].append(dn)
            if (g + 1) % 500 == 0:
                log("%d groups after %.0f s" % (g + 1, time.time() - t0))
        for dept, dns in dept_groups.items():
            batch.add({"dn": "CN=All %s,OU=%s,%s" % (dept, dept, staff), "objectClass": "group",
                       "sAMAccountName": "all.%s" % dept.lower(), "member": dns})
        batch.commit()
    except BaseException:
        batch.cancel()
        raise
    log("%d users and %d groups added after %.0f s" %
        (n, groups + len(DEPARTMENTS), time.time() - t0))


def main():
    global OUS, USERS, GROUPS
    args = sys.argv[1:]
    accounts = 0
    if len(args) >= 4 and args[-2] == "--accounts" and args[-1].isdigit():
        accounts = int(args[-1])
        args = args[:-2]
    if len(args) == 3 and args[2] == "peer":
        OUS, USERS, GROUPS = PEER_OUS, PEER_USERS, PEER_GROUPS
        args = args[:2]
    if len(args) != 2:
        sys.exit("usage: velkdc-populate.py SMB_CONF SAM_LDB [peer] [--accounts N]")
    password = os.environ.get("VELKDC_USERPASS", "")
    adminpass = os.environ.get("VELKDC_ADMINPASS", "")
    if not password or not adminpass:
        sys.exit("velkdc-populate: VELKDC_USERPASS or VELKDC_ADMINPASS is empty")
    lp = LoadParm()
    lp.load(args[0])
    options = []
    if accounts:
        # No nested transaction per add; an index cache with room for a
        # block's index records (a dozen an account); LMDB's map as
        # large as velkdc made the store, or the transaction runs out of it.
        options = ["batch_mode:1",
                   "transaction_index_cache_size:%d" % (min(accounts, Batch.BLOCK) * 12 + 10007)]
        store = os.environ.get("VELKDC_STORE_BYTES", "")
        if store.isdigit():
            options.append("lmdb_env_size:" + store)
    samdb = SamDB(url=args[1], session_info=system_session(), lp=lp, options=options)
    base = str(samdb.domain_dn())
    samdb.setpassword("(sAMAccountName=Administrator)", adminpass)
    # A freshly made user may change its own password at once (the
    # provisioned minimum age is a day).
    m = ldb.Message()
    m.dn = ldb.Dn(samdb, base)
    m["minPwdAge"] = ldb.MessageElement("0", ldb.FLAG_MOD_REPLACE, "minPwdAge")
    samdb.modify(m)
    for ou in OUS:
        samdb.create_ou("%s,%s" % (ou, base))
    for name, given, sur, ou in USERS:
        samdb.newuser(name, password, givenname=given, surname=sur, userou=ou)
    for group, ou, members in GROUPS:
        samdb.newgroup(group, groupou=ou)
        samdb.add_remove_group_members(group, members, add_members_operation=True)
    if accounts:
        populate_bulk(samdb, base, accounts, lambda text: print(text, flush=True))


if __name__ == "__main__":
    main()
