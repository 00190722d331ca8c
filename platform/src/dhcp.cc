// DHCP leases and interface settings are key/value files read with VLIBCFileGetKeyValue.
