#!/usr/bin/python3
# Gives a domain controller a copy of another forest's DNS zone: its DC's
# host record and the SRV records a member, a KDC and the trust tools look
# up. Written straight into the DC's sam.ldb (one process); a running DC
# serves the records at once once the zone itself exists (velkdc makes it
# over RPC there, so that the DNS server loads it).
#
# usage: velkdc-zone.py SMB_CONF SAM_LDB REALM DC_HOSTNAME DC_IP
#
# A copy, not a forwarder: two DCs forwarding to each other pass an unknown
# name back and forth without end.
import sys

import ldb
from samba.auth import system_session
from samba.dcerpc import security
from samba.param import LoadParm
from samba.ndr import ndr_pack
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


def main():
    if len(sys.argv) != 6:
        sys.exit("usage: velkdc-zone.py SMB_CONF SAM_LDB REALM DC_HOSTNAME DC_IP")
    conf, url, realm, host, ip = sys.argv[1:]
    zone = realm.lower()
    lp = LoadParm()
    lp.load(conf)
    samdb = SamDB(url=url, session_info=system_session(), lp=lp)
    domaindn = str(samdb.domain_dn())
    prefix = "DC=DomainDnsZones"
    container = ldb.Dn(samdb, "DC=%s,CN=MicrosoftDNS,%s,%s" % (zone, prefix, domaindn))
    if not _exists(samdb, container):
        dnsadmins = samdb.search(expression="(sAMAccountName=DnsAdmins)", attrs=["objectSid"])
        sid = samdb.schema_format_value("objectSid", dnsadmins[0]["objectSid"][0]).decode()
        add_domain_record(samdb, domaindn, prefix, zone, security.dom_sid(samdb.get_domain_sid()), sid)
    at = ldb.Dn(samdb, "DC=@,%s" % container)
    if _exists(samdb, at):  # made with the zone (SOA, NS): the address joins them
        m = ldb.Message(at)
        m["dnsRecord"] = ldb.MessageElement([ndr_pack(ARecord(ip))], ldb.FLAG_MOD_ADD, "dnsRecord")
        samdb.modify(m)
    else:
        add_at_record(samdb, container, "DC=@", host, zone, ip, None)
    add_host_record(samdb, container, "DC=%s" % host, ip, None)
    fqdn = "%s.%s" % (host, zone)
    for name, port in SRV:
        add_srv_record(samdb, container, "DC=%s" % name, fqdn, port)


def _exists(samdb, dn):
    try:
        samdb.search(base=dn, scope=ldb.SCOPE_BASE, attrs=[])
        return True
    except ldb.LdbError:
        return False


if __name__ == "__main__":
    main()
