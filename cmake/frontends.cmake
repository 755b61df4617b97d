# The Qt side: settings store, front ends and their tests.
find_package(Qt6 REQUIRED COMPONENTS Core Widgets DBus Test)
set(CMAKE_AUTOMOC ON)

file(GLOB SETTINGS_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/settings/*.cpp)
if(SETTINGS_SOURCES)
  add_library(qv_settings STATIC ${SETTINGS_SOURCES})
  target_include_directories(qv_settings PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qv_settings PUBLIC qv_engine Qt6::Core PkgConfig::NETTLE)
endif()

# The headless front end: its logic in a library the tests link, main.cpp alone in the program.
file(GLOB CLI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/cli/*.cpp)
list(FILTER CLI_SOURCES EXCLUDE REGEX "/main\\.cpp$")
if(CLI_SOURCES)
  add_library(qv_cli STATIC ${CLI_SOURCES})
  target_include_directories(qv_cli PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qv_cli PUBLIC qv_engine qv_settings Qt6::Core)
endif()
add_executable(quorvalet-encoder-cli ${CMAKE_SOURCE_DIR}/src/cli/main.cpp)
target_link_libraries(quorvalet-encoder-cli PRIVATE qv_engine qv_settings Qt6::Core)
if(TARGET qv_cli)
  target_link_libraries(quorvalet-encoder-cli PRIVATE qv_cli)
endif()

file(GLOB APP_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/app/*.cpp ${CMAKE_SOURCE_DIR}/src/ui/*.cpp)
if(APP_SOURCES)
  add_executable(quorvalet-encoder ${APP_SOURCES})
  target_link_libraries(quorvalet-encoder PRIVATE qv_engine qv_settings Qt6::Widgets Qt6::DBus)
endif()

# Qt-side tests: tests/<module>/*_test.cpp -> test_<module>, GoogleTest with Qt linked.
foreach(module settings cli ui)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${module}/*_test.cpp)
  if(NOT sources)
    continue()
  endif()
  add_executable(test_${module} ${sources})
  target_link_libraries(test_${module} PRIVATE qv_engine GTest::gtest_main GTest::gmock
    Qt6::Core Qt6::Widgets Qt6::Test)
  if(TARGET qv_settings)
    target_link_libraries(test_${module} PRIVATE qv_settings)
  endif()
  if(TARGET qv_cli)
    target_link_libraries(test_${module} PRIVATE qv_cli)
  endif()
  if(TARGET qv_test_support)
    target_link_libraries(test_${module} PRIVATE qv_test_support)
  endif()
  gtest_discover_tests(test_${module} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endforeach()

# End-to-end tests: real servers and the real program, started as processes by the tests.
file(GLOB E2E_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*_test.cpp)
if(E2E_SOURCES)
  add_executable(test_e2e ${E2E_SOURCES})
  target_link_libraries(test_e2e PRIVATE qv_engine qv_settings GTest::gtest_main GTest::gmock Qt6::Core)
  if(TARGET qv_test_support)
    target_link_libraries(test_e2e PRIVATE qv_test_support)
  endif()
  add_dependencies(test_e2e quorvalet-encoder-cli)
  gtest_discover_tests(test_e2e DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE
    ENVIRONMENT "QV_CLI_PATH=$<TARGET_FILE:quorvalet-encoder-cli>;QV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endif()
