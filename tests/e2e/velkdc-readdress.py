#!/usr/bin/python3
# Moves a stopped domain controller's DNS records from one IPv4 address to
# another: a saved domain (velkdc's templates) comes back on the network
# its new name was given, and its own records must name the DC where it
# now answers.
#
# usage: velkdc-readdress.py SMB_CONF SAM_LDB OLD_IP NEW_IP
import socket
import sys

import ldb
from samba.auth import system_session
from samba.dcerpc import dnsp
from samba.ndr import ndr_pack, ndr_unpack
from samba.param import LoadParm
from samba.samdb import SamDB


def main():
    if len(sys.argv) != 5:
        sys.exit("usage: velkdc-readdress.py SMB_CONF SAM_LDB OLD_IP NEW_IP")
    old, new = sys.argv[3], sys.argv[4]
    for ip in (old, new):
        try:
            socket.inet_aton(ip)
        except OSError:
            sys.exit("velkdc-readdress: %r is no IPv4 address" % ip)
    lp = LoadParm()
    lp.load(sys.argv[1])
    samdb = SamDB(url=sys.argv[2], session_info=system_session(), lp=lp)
    changed = 0
    samdb.transaction_start()
    try:
        # Every partition: the zones live in the DNS application partitions.
        for msg in samdb.search(base="", scope=ldb.SCOPE_SUBTREE,
                                expression="(objectClass=dnsNode)", attrs=["dnsRecord"],
                                controls=["search_options:1:2"]):
            if "dnsRecord" not in msg:
                continue
            values, moved = [], False
            for v in msg["dnsRecord"]:
                rec = ndr_unpack(dnsp.DnssrvRpcRecord, v)
                if rec.wType == dnsp.DNS_TYPE_A and rec.data == old:
                    rec.data = new
                    moved = True
                values.append(ndr_pack(rec))
            if moved:
                m = ldb.Message()
                m.dn = msg.dn
                m["dnsRecord"] = ldb.MessageElement(values, ldb.FLAG_MOD_REPLACE, "dnsRecord")
                samdb.modify(m)
                changed += 1
        samdb.transaction_commit()
    except Exception:
        samdb.transaction_cancel()
        raise
    print("velkdc-readdress: %d DNS names moved from %s to %s" % (changed, old, new))


if __name__ == "__main__":
    main()
