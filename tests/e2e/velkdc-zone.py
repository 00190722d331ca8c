#!/usr/bin/python3
# DNS records of a throw-away domain controller, written straight into its
# sam.ldb (one process):
#
#   velkdc-zone.py SMB_CONF SAM_LDB copy REALM DC_HOSTNAME DC_IP
#       a copy of another forest's zone: its DC's host record and the SRV
#       records a member, a KDC and the trust tools look up. A running DC
#       serves them at once once the zone itself exists (velkdc makes it
#       over RPC there, so that the DNS server loads it). A copy, not a
#       forwarder: two DCs forwarding to each other pass an unknown name
#       back and forth without end.
#   velkdc-zone.py SMB_CONF SAM_LDB readdress OLD_IP NEW_IP
#       every address record of the DC's own zones that holds OLD_IP holds
#       NEW_IP instead (a DC provisioned before its network was known).
import sys

import ldb
from samba.auth import system_session
from samba.dcerpc import dnsp, security
from samba.ndr import ndr_pack, ndr_unpack
from samba.param import LoadParm
from samba.provision.sambadns import (ARecord, add_at_record, add_domain_record,
                                      add_host_record, add_srv_record)
from samba.samdb import SamDB

SRV = [
    ("_ldap._tcp", 389), ("_ldap._tcp.dc._msdcs", 389), ("_ldap._tcp.pdc._msdcs", 389),
    ("_ldap._tcp.gc._msdcs", 3268), ("_gc._tcp", 3268),
    ("_ldap._tcp.Default-First-Site-Name._sites", 389),
    ("_ldap._tcp.Default-First-Site-Name._sites.dc._msdcs", 389),
    ("_kerberos._tcp", 88), ("_kerberos._udp", 88), ("_kerberos._tcp.dc._msdcs", 88),
    ("_kerberos._tcp.Default-First-Site-Name._sites", 88),
    ("_kerberos._tcp.Default-First-Site-Name._sites.dc._msdcs", 88),
    ("_kpasswd._tcp", 464), ("_kpasswd._udp", 464),
]

USAGE = ("usage: velkdc-zone.py SMB_CONF SAM_LDB copy REALM DC_HOSTNAME DC_IP\n"
         "       velkdc-zone.py SMB_CONF SAM_LDB readdress OLD_IP NEW_IP")


def exists(samdb, dn):
    try:
        samdb.search(base=dn, scope=ldb.SCOPE_BASE, attrs=[])
        return True
    except ldb.LdbError:
        return False


def copy(samdb, realm, host, ip):
    zone = realm.lower()
    domaindn = str(samdb.domain_dn())
    prefix = "DC=DomainDnsZones"
    container = ldb.Dn(samdb, "DC=%s,CN=MicrosoftDNS,%s,%s" % (zone, prefix, domaindn))
    if not exists(samdb, container):
        dnsadmins = samdb.search(expression="(sAMAccountName=DnsAdmins)", attrs=["objectSid"])
        sid = samdb.schema_format_value("objectSid", dnsadmins[0]["objectSid"][0]).decode()
        add_domain_record(samdb, domaindn, prefix, zone,
                          security.dom_sid(samdb.get_domain_sid()), sid)
    at = ldb.Dn(samdb, "DC=@,%s" % container)
    if exists(samdb, at):  # made with the zone (SOA, NS): the address joins them
        m = ldb.Message(at)
        m["dnsRecord"] = ldb.MessageElement([ndr_pack(ARecord(ip))], ldb.FLAG_MOD_ADD,
                                            "dnsRecord")
        samdb.modify(m)
    else:
        add_at_record(samdb, container, "DC=@", host, zone, ip, None)
    add_host_record(samdb, container, "DC=%s" % host, ip, None)
    fqdn = "%s.%s" % (host, zone)
    for name, port in SRV:
        add_srv_record(samdb, container, "DC=%s" % name, fqdn, port)


def readdress(samdb, old, new):
    for partition in ("DC=DomainDnsZones", "DC=ForestDnsZones"):
        base = "%s,%s" % (partition, samdb.domain_dn())
        for node in samdb.search(base=base, expression="(objectClass=dnsNode)",
                                 attrs=["dnsRecord"]):
            values = node.get("dnsRecord") or []
            records = [ndr_unpack(dnsp.DnssrvRpcRecord, bytes(v)) for v in values]
            changed = False
            for r in records:
                if r.wType == dnsp.DNS_TYPE_A and r.data == old:
                    r.data = new
                    changed = True
            if changed:
                m = ldb.Message(node.dn)
                m["dnsRecord"] = ldb.MessageElement([ndr_pack(r) for r in records],
                                                    ldb.FLAG_MOD_REPLACE, "dnsRecord")
                samdb.modify(m)


def main():
    if len(sys.argv) < 4 or (sys.argv[3], len(sys.argv)) not in (("copy", 7), ("readdress", 6)):
        sys.exit(USAGE)
    lp = LoadParm()
    lp.load(sys.argv[1])
    samdb = SamDB(url=sys.argv[2], session_info=system_session(), lp=lp)
    if sys.argv[3] == "copy":
        copy(samdb, *sys.argv[4:7])
    else:
        readdress(samdb, *sys.argv[4:6])


if __name__ == "__main__":
    main()
