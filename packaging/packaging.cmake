# System integration of TarnwickHelper (systemd unit, D-Bus activation and policy,
# man page) and the Debian package of the whole system.

set(TARNWICK_HELPER_PATH "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/TarnwickHelper")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarnwick-helper.service.in
               ${CMAKE_CURRENT_BINARY_DIR}/tarnwick-helper.service @ONLY)

install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarnwick-helper.service
        DESTINATION lib/systemd/system)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/com.brenmoor.TarnwickHelper.service
        DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/system-services)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/com.brenmoor.TarnwickHelper.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/system.d)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/TarnwickHelper.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# The maintainer scripts register the unit and have dbus-daemon read the new policy.
configure_file(${CMAKE_CURRENT_LIST_DIR}/postinst.in ${CMAKE_CURRENT_BINARY_DIR}/deb/postinst @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/prerm.in ${CMAKE_CURRENT_BINARY_DIR}/deb/prerm @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/postrm.in ${CMAKE_CURRENT_BINARY_DIR}/deb/postrm @ONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VENDOR "Brenmoor")
set(CPACK_PACKAGE_CONTACT "Tarnwick maintainers <tarnwick@brenmoor.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Santa companion: file-access log monitor, policy service and download reference tool")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "dbus")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/deb/postinst
    ${CMAKE_CURRENT_BINARY_DIR}/deb/prerm
    ${CMAKE_CURRENT_BINARY_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
