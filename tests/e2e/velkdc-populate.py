#!/usr/bin/python3
# Fills a freshly provisioned domain with the sample OUs, users and groups
# the end-to-end tests and the demo use. Runs once, before samba starts,
# straight on the DC's sam.ldb (one process: far quicker than one
# samba-tool run per object).
#
# usage: velkdc-populate.py SMB_CONF SAM_LDB [peer]
# "peer": the second forest's own sample set (a trusting pair's other side).
# The passwords come in the environment (VELKDC_ADMINPASS, VELKDC_USERPASS),
# never on a command line: provisioning gave the administrator a random one.
import os
import sys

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


def main():
    global OUS, USERS, GROUPS
    if len(sys.argv) == 4 and sys.argv[3] == "peer":
        OUS, USERS, GROUPS = PEER_OUS, PEER_USERS, PEER_GROUPS
    elif len(sys.argv) != 3:
        sys.exit("usage: velkdc-populate.py SMB_CONF SAM_LDB [peer]")
    password = os.environ.get("VELKDC_USERPASS", "")
    adminpass = os.environ.get("VELKDC_ADMINPASS", "")
    if not password or not adminpass:
        sys.exit("velkdc-populate: VELKDC_USERPASS or VELKDC_ADMINPASS is empty")
    lp = LoadParm()
    lp.load(sys.argv[1])
    samdb = SamDB(url=sys.argv[2], session_info=system_session(), lp=lp)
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


if __name__ == "__main__":
    main()
