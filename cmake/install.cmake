# Installation and the help pages.
#
# `cmake --install BUILD --prefix PREFIX` (DESTDIR honoured) puts
#   the programs                 into PREFIX/bin,
#   their modules                into PREFIX/lib/quorvalet-encoder (the RTSP server's GStreamer
#                                side, the keyring's QtKeychain side: loaded on first use, so a
#                                headless install links neither GStreamer nor QtKeychain),
#   the desktop entry            into PREFIX/share/applications,
#   the software centres' metainfo into PREFIX/share/metainfo (its screenshots are not installed:
#                                the web site serves data/screenshots),
#   the icon                     into PREFIX/share/icons/hicolor/scalable/apps,
#   the help pages (docs/help)   into PREFIX/share/quorvalet-encoder/help,
#   the service unit template    into PREFIX/lib/systemd/system (QV_SYSTEMD_UNIT_DIR),
#   the manual pages             into PREFIX/share/man/man1 and man5 (cmake/man.cmake).
# The dialog looks for its help at <directory of the executable>/help/index.html first and at
# <directory of the executable>/../share/quorvalet-encoder/help/index.html next, so the build
# also keeps a copy of the help pages in BUILD/help, refreshed whenever a page changes.
include(GNUInstallDirs)

set(QV_HELP_SOURCE_DIR ${CMAKE_SOURCE_DIR}/docs/help)
set(QV_HELP_BUILD_DIR ${CMAKE_BINARY_DIR}/help)
set(QV_HELP_STAMP ${CMAKE_BINARY_DIR}/CMakeFiles/qv_help.stamp)
file(GLOB_RECURSE QV_HELP_FILES CONFIGURE_DEPENDS ${QV_HELP_SOURCE_DIR}/*)

# Emptied first, so a page removed from docs/help does not linger in the copy.
add_custom_command(OUTPUT ${QV_HELP_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${QV_HELP_BUILD_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${QV_HELP_SOURCE_DIR} ${QV_HELP_BUILD_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${QV_HELP_STAMP}
  DEPENDS ${QV_HELP_FILES}
  COMMENT "Copying the help pages to ${QV_HELP_BUILD_DIR}"
  VERBATIM)
add_custom_target(qv_help ALL DEPENDS ${QV_HELP_STAMP})

if(TARGET quorvalet-encoder)
  install(TARGETS quorvalet-encoder RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS quorvalet-encoder-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Where the programs look for their modules, the RTSP server's and the keyring's:
# lib/quorvalet-encoder beside their bin.
install(TARGETS quorvalet-rtsp-server quorvalet-keyring LIBRARY DESTINATION lib/quorvalet-encoder)
install(FILES ${CMAKE_SOURCE_DIR}/data/quorvalet-encoder.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# Software centres read the desktop program's metainfo; it is named by its component id, as
# AppStream wants, and goes with the program it describes.
set(QV_METAINFO ${CMAKE_SOURCE_DIR}/data/org.example.quorvalet.encoder.metainfo.xml)
if(TARGET quorvalet-encoder)
  install(FILES ${QV_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/data/quorvalet-encoder.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(DIRECTORY ${QV_HELP_SOURCE_DIR}/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvalet-encoder/help)

# The system unit template that runs the headless front end as a service, one instance per
# settings name. Its ExecStart must name the program where this install puts it, and
# `cmake --install --prefix P` (the Makefile's PREFIX) picks the prefix after the build was
# configured, so the unit is written from its template at install time, with the prefix the
# install runs with; DESTDIR stays out of it, as it is only where the files are staged.
# Relative to the prefix: PREFIX/lib/systemd/system, which systemd reads for /usr and
# /usr/local (not CMAKE_INSTALL_LIBDIR, which may name an architecture folder).
set(QV_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
  "Where the service unit template is installed (relative: under the prefix)")
set(QV_UNIT_TEMPLATE ${CMAKE_SOURCE_DIR}/data/quorvalet-encoder@.service.in)
set(QV_UNIT_FILE ${CMAKE_BINARY_DIR}/quorvalet-encoder@.service)
foreach(dir BINDIR DATADIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(QV_UNIT_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(QV_UNIT_${dir} "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
install(CODE "
  cmake_path(SET CMAKE_INSTALL_FULL_BINDIR NORMALIZE \"${QV_UNIT_BINDIR}\")
  cmake_path(SET QV_UNIT_DOCDIR NORMALIZE \"${QV_UNIT_DATADIR}/quorvalet-encoder/help\")
  configure_file(\"${QV_UNIT_TEMPLATE}\" \"${QV_UNIT_FILE}\" @ONLY)
")
install(FILES ${QV_UNIT_FILE} DESTINATION ${QV_SYSTEMD_UNIT_DIR})

# The installed layout, checked by installing into a temporary folder; and the help pages'
# links and preset table against the program.
add_test(NAME install_layout
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/check_install.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(install_layout PROPERTIES TIMEOUT 120)
add_test(NAME help_pages
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/check_help.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(help_pages PROPERTIES TIMEOUT 60)
# The service unit as installed: where systemd looks, naming the installed program, and
# accepted by systemd-analyze verify.
add_test(NAME install_service
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/check_service.sh ${CMAKE_BINARY_DIR})
set_tests_properties(install_service PROPERTIES TIMEOUT 120)
# The metainfo: valid for appstreamcli, its newest release the project's version, its
# screenshots in data/screenshots, its launchable the installed desktop entry.
if(TARGET quorvalet-encoder)
  add_test(NAME appstream_metainfo
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/check_appstream.sh
      ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} ${PROJECT_VERSION} ${QV_METAINFO})
  set_tests_properties(appstream_metainfo PROPERTIES TIMEOUT 120)
  set(QV_INSTALL_TESTS install_layout install_service appstream_metainfo)
else()
  set(QV_INSTALL_TESTS install_layout install_service)
endif()
# Each install writes the unit into the build folder before copying it; one at a time.
set_tests_properties(${QV_INSTALL_TESTS} PROPERTIES RESOURCE_LOCK qv_install)

# Everything the install rules above install and nothing else (no tests, no benchmarks): what a
# package build builds before `cmake --install`, with CMAKE_SKIP_INSTALL_ALL_DEPENDENCY so the
# install does not build the rest (debian/rules).
add_custom_target(qv_installed)
add_dependencies(qv_installed quorvalet-encoder-cli quorvalet-rtsp-server qv_help qv_man)
if(TARGET quorvalet-encoder)
  add_dependencies(qv_installed quorvalet-encoder)
endif()
