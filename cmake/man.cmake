# The manual pages, made at build time into BUILD/man and installed by `cmake --install` into
# PREFIX/share/man/man1 and man5 (CMAKE_INSTALL_MANDIR; uncompressed: packaging compresses them):
#   quorvalet-encoder-cli.1   help2man, from the headless front end's own --help and --version,
#                             and docs/man/quorvalet-encoder-cli.h2m for what --help does not say
#   quorvalet-encoder.1       the same for the desktop program (docs/man/quorvalet-encoder.h2m)
#   quorvalet-encoder.conf.5  settings_page (docs/man/settings_page.cpp), from the settings
#                             store's own keys and defaults, docs/man/settings-keys.txt for what
#                             each means and docs/man/quorvalet-encoder.conf.5.in around them; it
#                             stops the build when the store and the texts name different keys
#
# The pages' date is SOURCE_DATE_EPOCH when set (as a package build sets it), else the date of
# the commit the build was configured at, else a fixed day of this version: two builds of one
# source give the same bytes. help2man reads SOURCE_DATE_EPOCH itself; settings_page is handed it.
include(GNUInstallDirs)

find_program(QV_HELP2MAN help2man REQUIRED)

set(QV_MAN_SOURCE_DIR ${CMAKE_SOURCE_DIR}/docs/man)
set(QV_MAN_BUILD_DIR ${CMAKE_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${QV_MAN_BUILD_DIR})

# Outside a git checkout and without SOURCE_DATE_EPOCH: the day version 0.1.0 began
# (2026-12-13); moved on with the version in project().
set(QV_VERSION_DATE_EPOCH 1797120000)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(QV_MAN_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE QV_MAN_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
    RESULT_VARIABLE QV_MAN_DATE_RESULT)
  if(NOT QV_MAN_DATE_RESULT EQUAL 0 OR NOT QV_MAN_DATE_EPOCH MATCHES "^[0-9]+$")
    set(QV_MAN_DATE_EPOCH ${QV_VERSION_DATE_EPOCH})
  endif()
endif()

# help2man runs the program, so neither its locale nor a display may change what it prints:
# the C locale with UTF-8, and no display (the desktop program answers --help before Qt starts).
set(QV_MAN_ENV ${CMAKE_COMMAND} -E env --unset=LANGUAGE --unset=DISPLAY --unset=WAYLAND_DISPLAY
  SOURCE_DATE_EPOCH=${QV_MAN_DATE_EPOCH} LC_ALL=C.UTF-8)

set(QV_MAN_PAGES)

# A page of section 1 made by help2man from `target`'s --help and --version.
function(qv_help2man_page target)
  set(page ${QV_MAN_BUILD_DIR}/${target}.1)
  set(include ${QV_MAN_SOURCE_DIR}/${target}.h2m)
  add_custom_command(OUTPUT ${page}
    COMMAND ${QV_MAN_ENV} ${QV_HELP2MAN} --no-info --section=1 --include=${include}
      --output=${page} $<TARGET_FILE:${target}>
    DEPENDS ${target} ${include}
    COMMENT "Making the manual page ${target}(1)"
    VERBATIM)
  set(QV_MAN_PAGES ${QV_MAN_PAGES} ${page} PARENT_SCOPE)
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

qv_help2man_page(quorvalet-encoder-cli)
if(TARGET quorvalet-encoder)
  qv_help2man_page(quorvalet-encoder)
endif()

# Not installed: it only writes the settings file's page, through the real store.
add_executable(settings_page ${QV_MAN_SOURCE_DIR}/settings_page.cpp)
target_link_libraries(settings_page PRIVATE qv_settings Qt6::Core)
set(QV_CONF_PAGE ${QV_MAN_BUILD_DIR}/quorvalet-encoder.conf.5)
add_custom_command(OUTPUT ${QV_CONF_PAGE}
  COMMAND ${QV_MAN_ENV} $<TARGET_FILE:settings_page> ${QV_MAN_SOURCE_DIR}/quorvalet-encoder.conf.5.in
    ${QV_MAN_SOURCE_DIR}/settings-keys.txt ${QV_MAN_DATE_EPOCH} ${QV_CONF_PAGE}
  DEPENDS settings_page ${QV_MAN_SOURCE_DIR}/quorvalet-encoder.conf.5.in ${QV_MAN_SOURCE_DIR}/settings-keys.txt
  COMMENT "Making the manual page quorvalet-encoder.conf(5)"
  VERBATIM)
list(APPEND QV_MAN_PAGES ${QV_CONF_PAGE})
install(FILES ${QV_CONF_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)

add_custom_target(qv_man ALL DEPENDS ${QV_MAN_PAGES})

# Each page renders without a warning from groff or man, its NAME line gives whatis its entry,
# the install puts each where man looks, and settings_page refuses texts that name other keys
# than the store's.
add_test(NAME man_pages
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/check_man.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}
    $<TARGET_FILE:settings_page>)
set_tests_properties(man_pages PROPERTIES TIMEOUT 120 RESOURCE_LOCK qv_install)
