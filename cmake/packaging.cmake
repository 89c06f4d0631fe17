# Install rules and the Debian package of the host program (cmake --install,
# cpack -G DEB): the program, its man page, bash completion, the example
# configuration (/usr/share/vortan-host/vortan.ini, which postinst copies to
# /etc/vortan/vortan.ini on a first install: the site's file, not a
# conffile), the gateway's systemd unit and the documentation. scripts/package builds the package
# with the preset `package` (installed under /usr, default configuration
# /etc/vortan/vortan.ini).
include(GNUInstallDirs)

set(VORTAN_SYSTEMD_UNIT_DIR /lib/systemd/system CACHE PATH
    "Where the gateway's systemd unit is installed (Debian 12: /lib/systemd/system)")
set(VORTAN_BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions CACHE PATH
    "Where the bash completion of vortan-host is installed")
set(VORTAN_PACKAGE_MAINTAINER
    "VORTAN maintainers <maintainers@users.noreply.c-seed-030a77b3.example>" CACHE STRING
    "Maintainer of the Debian package")
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/vortan-host)
set(pack ${CMAKE_SOURCE_DIR}/packaging)
set(gen ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS vortan-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The man page: written for scdoc, made at build time, compressed as Debian
# ships man pages (gzip -n: no time stamp, so the package is reproducible).
find_program(VORTAN_SCDOC scdoc)
find_program(VORTAN_GZIP gzip)
if(VORTAN_SCDOC AND VORTAN_GZIP)
  configure_file(${pack}/vortan-host.1.scd ${gen}/vortan-host.1.scd @ONLY)
  add_custom_command(OUTPUT ${gen}/vortan-host.1 ${gen}/vortan-host.1.gz
    COMMAND ${VORTAN_SCDOC} < ${gen}/vortan-host.1.scd > ${gen}/vortan-host.1
    COMMAND ${VORTAN_GZIP} -9 -n -c ${gen}/vortan-host.1 > ${gen}/vortan-host.1.gz
    DEPENDS ${gen}/vortan-host.1.scd
    COMMENT "Man page vortan-host.1 (scdoc)")
  add_custom_target(vortan_man ALL DEPENDS ${gen}/vortan-host.1.gz)
  install(FILES ${gen}/vortan-host.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "scdoc or gzip not found: the man page is neither built nor installed")
endif()

install(FILES ${pack}/vortan-host.bash-completion DESTINATION ${VORTAN_BASH_COMPLETION_DIR}
        RENAME vortan-host)
install(FILES ${pack}/vortan-gateway@.service DESTINATION ${VORTAN_SYSTEMD_UNIT_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/examples/vortan.ini
        DESTINATION ${CMAKE_INSTALL_DATADIR}/vortan-host)
install(FILES ${CMAKE_SOURCE_DIR}/examples/vortan.ini ${CMAKE_SOURCE_DIR}/examples/demo.vh
              ${pack}/hardware-ports.conf ${pack}/port-502.conf
        DESTINATION ${doc_dir}/examples)

# The Debian changelog, written from the project's NEWS: one entry per
# version, newest first, each "## VERSION (YYYY-MM-DD)" followed by "- "
# items (continued on indented lines). The date of the newest entry is the
# package's date (reproducible: no build time goes into it).
file(STRINGS ${CMAKE_SOURCE_DIR}/NEWS news_lines ENCODING UTF-8)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/NEWS)
set(changelog "")
set(entry_version "")
set(newest_version "")
macro(vortan_close_entry)
  if(entry_version)
    execute_process(COMMAND date -u -R -d "${entry_date} 12:00:00 UTC"
                    OUTPUT_VARIABLE entry_stamp OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE date_rc)
    if(NOT date_rc EQUAL 0)
      message(FATAL_ERROR "NEWS: '${entry_date}' of ${entry_version} is not a date")
    endif()
    string(APPEND changelog "\n -- ${VORTAN_PACKAGE_MAINTAINER}  ${entry_stamp}\n\n")
  endif()
endmacro()
foreach(line IN LISTS news_lines)
  if(line MATCHES "^## ([0-9][0-9.]*) \\(([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])\\)$")
    vortan_close_entry()
    set(entry_version ${CMAKE_MATCH_1})
    set(entry_date ${CMAKE_MATCH_2})
    if(NOT newest_version)
      set(newest_version ${entry_version})
    endif()
    string(APPEND changelog "vortan-host (${entry_version}) unstable; urgency=medium\n\n")
  elseif(entry_version AND line MATCHES "^- (.*)$")
    string(APPEND changelog "  * ${CMAKE_MATCH_1}\n")
  elseif(entry_version AND line MATCHES "^  +(.*)$")
    string(APPEND changelog "    ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
vortan_close_entry()
if(NOT newest_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "NEWS: the newest entry is '${newest_version}', the project's version "
                      "${PROJECT_VERSION}: add an entry for it")
endif()
file(WRITE ${gen}/changelog "${changelog}")
add_custom_command(OUTPUT ${gen}/changelog.gz
  COMMAND ${VORTAN_GZIP} -9 -n -c ${gen}/changelog > ${gen}/changelog.gz
  DEPENDS ${gen}/changelog)
add_custom_target(vortan_changelog ALL DEPENDS ${gen}/changelog.gz)
# The user's documentation: the package's README (what to look at first,
# the program, the service), the program's guide and the service's guide.
# The program's guide is the shipped copy of docs/host-program.md, without
# the passages marked for this repository's developers
# (cmake/shipped-doc.py), with the panel's picture it shows.
find_program(VORTAN_PYTHON3 python3 REQUIRED)
add_custom_command(OUTPUT ${gen}/host-program.md
  COMMAND ${VORTAN_PYTHON3} ${CMAKE_SOURCE_DIR}/cmake/shipped-doc.py
          ${CMAKE_SOURCE_DIR}/docs/host-program.md ${gen}/host-program.md
  DEPENDS ${CMAKE_SOURCE_DIR}/docs/host-program.md ${CMAKE_SOURCE_DIR}/cmake/shipped-doc.py
  COMMENT "The packaged host-program.md (developers' passages left out)")
add_custom_target(vortan_user_docs ALL DEPENDS ${gen}/host-program.md)
install(FILES ${pack}/copyright ${gen}/changelog.gz ${gen}/host-program.md
              ${pack}/gateway-service.md
        DESTINATION ${doc_dir})
install(FILES ${CMAKE_SOURCE_DIR}/docs/images/panel.png DESTINATION ${doc_dir}/images)
install(FILES ${pack}/README.package.md DESTINATION ${doc_dir} RENAME README.md)
install(FILES ${pack}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME vortan-host)

# ---- the Debian package -----------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vortan-host)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VORTAN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "host program and Modbus TCP gateway of the VORTAN ACL-812PG driver")
set(CPACK_PACKAGE_DESCRIPTION
    "vortan-host drives the VORTAN I/O driver module as the host I/O server
does, on a virtual ACL-812PG data-acquisition card or on the real card
through the I/O ports: commands at a prompt or from scripts, sampling to
CSV files and plots, a self-test, and a Modbus TCP server that the systemd
service vortan-gateway@.service runs unattended.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://vortan.invalid/")
# The libraries' packages from dpkg-shlibdeps, so that it installs on a
# clean Debian 12; gnuplot draws the plots of watch.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS gnuplot-nox)
# No conffile: the configuration under /etc is the site's, made by postinst
# from the example on a first install, so that a changed example never stops
# an upgrade at dpkg's question. The maintainer scripts restart running
# gateway instances on upgrade and start the enabled ones, stop them on
# removal and remove their enable links on purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pack}/debian/postinst
    ${pack}/debian/prerm ${pack}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
