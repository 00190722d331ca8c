# Debian packages from this build (cpack -G DEB in the build directory):
#   libvelkwins7    the shared library and the platform library it stands on
#   libvelkwins-dev headers, link names, pkg-config file, CMake package
#   velkwin         the tool, the appliance's programs, Samba adapter and units
#   cockpit-velkwin the web console's page over velkwin
#   velkrealmd      the realm service that the web console's "Join domain" uses
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velkwins)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "libvelkwins maintainers <velkwins@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Absolute destinations (/usr/velk/sbin, /usr/local/bin, ...) are staged
# under DESTDIR like the rest, and the tool's link names /usr/sbin/velkwin.
set(CPACK_SET_DESTDIR ON)
set(CPACK_COMPONENTS_ALL libs dev cli cockpit)
if(TARGET velkrealmd)
  list(APPEND CPACK_COMPONENTS_ALL realmd)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# An shlibs file for the package that holds versioned libraries: programs
# built against libvelkwins.so.7 then depend on libvelkwins7 of this version
# or later.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Our own libraries are found in the staged tree, not among the system's.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_BINARY_DIR}/src ${CMAKE_BINARY_DIR}/platform)

set(CPACK_DEBIAN_LIBS_PACKAGE_NAME libvelkwins7)
set(CPACK_DEBIAN_LIBS_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBS_DESCRIPTION
    "the appliance's part in a Windows network (shared library)\nlibvelkwins.so.7 joins an Active Directory domain, caches its users and groups,\nanswers identity questions and keeps smb.conf's Windows settings.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvelkwins-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libvelkwins7 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "the appliance's part in a Windows network (development files)\nHeaders, pkg-config file and CMake package of libvelkwins.so.7.")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME velkwin)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION admin)
# The library runs Samba's tools (through the adapter in /usr/local/bin),
# its daemons as units, ntpdate; a join puts winbind into nsswitch.conf.
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS
    "libvelkwins7 (= ${PROJECT_VERSION}), samba, samba-common-bin, winbind, libnss-winbind, ntpsec-ntpdate")
set(CPACK_DEBIAN_CLI_DESCRIPTION
    "the appliance's domain tool velkwin and programs\nvelkwin joins and leaves Active Directory domains, refreshes and lists the\ndomain user and group cache; with the appliance's Samba adapter, units and\nhelper programs that the library runs.")

set(CPACK_DEBIAN_COCKPIT_PACKAGE_NAME cockpit-velkwin)
set(CPACK_DEBIAN_COCKPIT_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_COCKPIT_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_COCKPIT_PACKAGE_DEPENDS "velkwin (= ${PROJECT_VERSION}), cockpit-bridge, cockpit-system")
set(CPACK_DEBIAN_COCKPIT_DESCRIPTION
    "the appliance's Windows network in the web console\nA Cockpit page that shows and changes the domain membership, lists the domain\ncache's users and groups and sets the SMB server's Windows settings, all\nthrough velkwin.")

# It owns org.freedesktop.realmd on the system bus, as realmd would.
set(CPACK_DEBIAN_REALMD_PACKAGE_NAME velkrealmd)
set(CPACK_DEBIAN_REALMD_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_REALMD_PACKAGE_DEPENDS "velkwin (= ${PROJECT_VERSION}), dbus")
set(CPACK_DEBIAN_REALMD_PACKAGE_CONFLICTS realmd)
set(CPACK_DEBIAN_REALMD_DESCRIPTION
    "the realm service of the web console's \"Join domain\", over velkwin\nAnswers the part of org.freedesktop.realmd that Cockpit's Overview uses to\njoin and leave an Active Directory domain, through the appliance's own join.")
include(CPack)
