# libFuzzer targets, one per parser family of outside input: tests/fuzz/<name>_fuzzer.cpp ->
# fuzz_<name>. A build of its own (QV_FUZZ=ON, clang) in a separate build directory; the
# normal gcc build never sees any of this. scripts/fuzz.sh configures, builds and runs them.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "QV_FUZZ needs clang (libFuzzer): configure with CC=clang CXX=clang++")
endif()

# The engine and the Qt pieces the targets drive are built for coverage feedback and with the
# sanitizers, so a fault inside them stops the run where it happens. An undefined-behaviour
# finding is fatal as an ASan one is, so the fuzzer keeps the input.
set(QV_FUZZ_COMPILE_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer -g)
set(QV_FUZZ_LINK_FLAGS -fsanitize=fuzzer,address,undefined)
foreach(library qv_engine qv_control qv_settings qv_cli qv_desktop)
  if(TARGET ${library})
    target_compile_options(${library} PRIVATE ${QV_FUZZ_COMPILE_FLAGS})
  endif()
endforeach()

# Qt-side targets (settings store, command line) need the Qt libraries.
set(QV_FUZZ_QT_TARGETS settings_store cli_options)

file(GLOB QV_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzzer.cpp)
add_custom_target(fuzz_targets)
foreach(source ${QV_FUZZ_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  string(REGEX REPLACE "_fuzzer$" "" name ${name})
  add_executable(fuzz_${name} ${source})
  target_compile_options(fuzz_${name} PRIVATE ${QV_FUZZ_COMPILE_FLAGS})
  target_link_options(fuzz_${name} PRIVATE ${QV_FUZZ_LINK_FLAGS})
  # The scripted loopback peers and the pseudo-terminal of the unit tests, header only.
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support ${CMAKE_SOURCE_DIR}/tests/fuzz)
  target_link_libraries(fuzz_${name} PRIVATE qv_engine)
  if(name STREQUAL "control_request")
    target_link_libraries(fuzz_${name} PRIVATE qv_control)
  endif()
  if(name IN_LIST QV_FUZZ_QT_TARGETS)
    target_link_libraries(fuzz_${name} PRIVATE qv_settings Qt6::Core)
    if(name STREQUAL "cli_options")
      target_link_libraries(fuzz_${name} PRIVATE qv_cli)
    endif()
  endif()
  add_dependencies(fuzz_targets fuzz_${name})
endforeach()
