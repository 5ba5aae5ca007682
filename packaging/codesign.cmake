# The client group, created by systemd-sysusers from /usr/lib/sysusers.d/tarnwick-client.conf.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tarnwick-client.sysusers.conf
        DESTINATION lib/sysusers.d RENAME tarnwick-client.conf)
