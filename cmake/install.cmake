# Installation and the help pages.
#
# `cmake --install BUILD --prefix PREFIX` (DESTDIR honoured) puts
#   the programs                 into PREFIX/bin,
#   the desktop entry            into PREFIX/share/applications,
#   the icon                     into PREFIX/share/icons/hicolor/scalable/apps,
#   the help pages (docs/help)   into PREFIX/share/quorvalet-encoder/help.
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
install(FILES ${CMAKE_SOURCE_DIR}/data/quorvalet-encoder.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/data/quorvalet-encoder.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(DIRECTORY ${QV_HELP_SOURCE_DIR}/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvalet-encoder/help)

# The installed layout, checked by installing into a temporary folder; and the help pages'
# links and preset table against the program.
add_test(NAME install_layout
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/check_install.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(install_layout PROPERTIES TIMEOUT 120)
add_test(NAME help_pages
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/check_help.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(help_pages PROPERTIES TIMEOUT 60)
