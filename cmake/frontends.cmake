# The Qt side: settings store, front ends and their tests.
find_package(Qt6 REQUIRED COMPONENTS Core Widgets DBus Test Svg)
set(CMAKE_AUTOMOC ON)

file(GLOB SETTINGS_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/settings/*.cpp)
if(SETTINGS_SOURCES)
  add_library(qv_settings STATIC ${SETTINGS_SOURCES})
  target_include_directories(qv_settings PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qv_settings PUBLIC qv_engine Qt6::Core PkgConfig::NETTLE)
endif()

# The keyring's QtKeychain side (QtKeychain's Secret Service back end runs on GLib's D-Bus): a
# module the keyring loads on its first call that would reach one (desktop/keyring_backend.h),
# so neither program links QtKeychain, whose package would bring a desktop keyring onto every
# server. Built beside the programs; installed where an installed program looks for it.
find_package(Qt6Keychain REQUIRED)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
add_library(quorvalet-keyring MODULE ${CMAKE_SOURCE_DIR}/src/desktop/keychain/qt_keychain_backend.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/shared_library.cpp)
set_target_properties(quorvalet-keyring PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_include_directories(quorvalet-keyring PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(quorvalet-keyring PRIVATE Qt6::Core Qt6::DBus Qt6Keychain::Qt6Keychain ${CMAKE_DL_LIBS})
# GIO's headers only: the module loads the library when a keyring is about to be used.
target_include_directories(quorvalet-keyring PRIVATE ${GIO_INCLUDE_DIRS})

# Qt pieces both front ends use (the desktop's media player over D-Bus; the password in the
# desktop's keyring, through the module above).
file(GLOB DESKTOP_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/desktop/*.cpp)
if(DESKTOP_SOURCES)
  add_library(qv_desktop STATIC ${DESKTOP_SOURCES})
  target_include_directories(qv_desktop PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qv_desktop PUBLIC qv_engine qv_settings Qt6::Core Qt6::DBus)
  # Whatever links the keyring can reach one: the module is built with it.
  add_dependencies(qv_desktop quorvalet-keyring)
endif()

# The headless front end: its logic in a library the tests link, main.cpp alone in the program.
file(GLOB CLI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/cli/*.cpp)
list(FILTER CLI_SOURCES EXCLUDE REGEX "/main\\.cpp$")
if(CLI_SOURCES)
  add_library(qv_cli STATIC ${CLI_SOURCES})
  target_include_directories(qv_cli PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qv_cli PUBLIC qv_engine qv_settings qv_control Qt6::Core)
  if(TARGET qv_desktop)
    target_link_libraries(qv_cli PUBLIC qv_desktop)
  endif()
endif()
add_executable(quorvalet-encoder-cli ${CMAKE_SOURCE_DIR}/src/cli/main.cpp)
target_link_libraries(quorvalet-encoder-cli PRIVATE qv_engine qv_settings Qt6::Core)
if(TARGET qv_cli)
  target_link_libraries(quorvalet-encoder-cli PRIVATE qv_cli)
endif()

# The windows and their widgets in a library the widget and window tests link, with the artwork
# built in; main() alone in the desktop program.
file(GLOB UI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/ui/*.cpp)
if(UI_SOURCES)
  add_library(qv_ui STATIC ${UI_SOURCES})
  target_include_directories(qv_ui PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qv_ui PUBLIC qv_engine qv_settings qv_control Qt6::Widgets Qt6::Svg)
  if(TARGET qv_desktop)
    target_link_libraries(qv_ui PUBLIC qv_desktop)
  endif()
  qt_add_resources(qv_ui "artwork" PREFIX "/qv" BASE ${CMAKE_SOURCE_DIR}/data
    FILES ${CMAKE_SOURCE_DIR}/data/quorvalet-encoder.svg ${CMAKE_SOURCE_DIR}/data/decoration.svg)
  add_executable(quorvalet-encoder ${CMAKE_SOURCE_DIR}/src/app/main.cpp)
  target_link_libraries(quorvalet-encoder PRIVATE qv_ui)
  # --help and --version answer without a display, before Qt starts.
  add_test(NAME app_options
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/app/check_options.sh $<TARGET_FILE:quorvalet-encoder> ${PROJECT_VERSION})
  set_tests_properties(app_options PROPERTIES TIMEOUT 60)
endif()

# Qt-side tests: tests/<module>/*_test.cpp -> test_<module>, GoogleTest with Qt linked.
foreach(module settings desktop cli ui)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${module}/*_test.cpp)
  if(NOT sources)
    continue()
  endif()
  # The widget and window tests run inside a QApplication of their own main.
  if(module STREQUAL "ui")
    add_executable(test_${module} ${sources} ${CMAKE_SOURCE_DIR}/tests/ui/main.cpp)
    target_link_libraries(test_${module} PRIVATE GTest::gtest)
  else()
    add_executable(test_${module} ${sources})
    target_link_libraries(test_${module} PRIVATE GTest::gtest_main)
  endif()
  target_link_libraries(test_${module} PRIVATE qv_engine GTest::gmock Qt6::Core Qt6::Widgets Qt6::Test)
  if(TARGET qv_${module} AND NOT module STREQUAL "settings" AND NOT module STREQUAL "cli")
    target_link_libraries(test_${module} PRIVATE qv_${module})
  endif()
  if(TARGET qv_settings)
    target_link_libraries(test_${module} PRIVATE qv_settings)
  endif()
  if(TARGET qv_desktop)
    target_link_libraries(test_${module} PRIVATE qv_desktop Qt6::DBus)
  endif()
  # The keyring's tests look at GLib's shared bus connection that libsecret uses.
  if(module STREQUAL "desktop")
    target_link_libraries(test_${module} PRIVATE PkgConfig::GIO)
  endif()
  if(TARGET qv_cli)
    target_link_libraries(test_${module} PRIVATE qv_cli)
  endif()
  if(TARGET qv_test_support)
    target_link_libraries(test_${module} PRIVATE qv_test_support)
  endif()
  # The headless front end's help page quotes its --help, which its tests compare; they read
  # the control port's JSON as a client would.
  if(module STREQUAL "cli")
    target_compile_definitions(test_${module} PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  endif()
  if(module STREQUAL "cli" OR module STREQUAL "ui")
    target_link_libraries(test_${module} PRIVATE PkgConfig::NLOHMANN_JSON)
  endif()
  qv_discover_tests(test_${module} TIMEOUT 600 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endforeach()

# Scripts that prepare a settings file (scripts/screenshot.sh) put its passwords in with the
# store's own code.
add_executable(store_passwords ${CMAKE_SOURCE_DIR}/tests/tools/store_passwords.cpp)
target_link_libraries(store_passwords PRIVATE qv_settings Qt6::Core)

# End-to-end tests: real servers and the real program, started as processes by the tests. They
# run side by side with everything else: each case has its own sound server, folders, ports
# (claimed for its process alone, see tests/support/loopback_peer.h) and network namespaces.
file(GLOB E2E_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*_test.cpp)
if(E2E_SOURCES)
  add_executable(test_e2e ${E2E_SOURCES})
  target_link_libraries(test_e2e PRIVATE qv_engine qv_settings GTest::gtest_main GTest::gmock Qt6::Core
    PkgConfig::NLOHMANN_JSON)
  if(TARGET qv_test_support)
    target_link_libraries(test_e2e PRIVATE qv_test_support)
  endif()
  add_dependencies(test_e2e quorvalet-encoder-cli)
  # The scripts the tests drive (make run's) live in the source tree.
  target_compile_definitions(test_e2e PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  qv_discover_tests(test_e2e TIMEOUT 900 ENVIRONMENT "QV_CLI_PATH=$<TARGET_FILE:quorvalet-encoder-cli>")
endif()
