# Compiler settings shared by every target of ours.

if(KT_SANITIZE STREQUAL "address")
  set(KT_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(KT_SANITIZE STREQUAL "thread")
  set(KT_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT KT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KT_SANITIZE must be empty, address or thread")
endif()
if(KT_SANITIZE_FLAGS)
  add_compile_options(${KT_SANITIZE_FLAGS})
  add_link_options(${KT_SANITIZE_FLAGS})
  if(KT_SANITIZE STREQUAL "thread")
    add_compile_definitions(KT_TSAN=1)
  endif()
endif()

# Warnings are errors in our code; third-party headers come in as system headers.
function(kt_target_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion -Werror
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
endfunction()

# A program or library of ours: warnings, hidden symbols unless exported.
function(kt_target_defaults target)
  kt_target_warnings(${target})
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# Each test process runs in its own network namespace with only `lo` up, so the
# fixed ports never collide and ctest can run in parallel.
set(KT_NETNS_RUN ${CMAKE_SOURCE_DIR}/tests/support/netns-run)

# kt_add_gtest(NAME SOURCES ... [LIBS ...]): a GoogleTest program whose cases
# each run as their own process in their own network namespace.
function(kt_add_gtest name)
  cmake_parse_arguments(ARG "WIN_NO_AGENT" "TIMEOUT" "SOURCES;LIBS;WIN_EXCLUDE;WIN_ALONE" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  kt_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(WIN32)
    # Under Wine a process costs seconds, so each program is one test, run
    # through the toolchain's emulator inside the shared Wine prefix that the
    # wine fixture (tests/windows) starts and stops.  No network namespaces:
    # programs that bind fixed ports take a RESOURCE_LOCK (see
    # tests/*/CMakeLists.txt).
    if(NOT ARG_TIMEOUT)
      set(ARG_TIMEOUT 300)
    endif()
    # Wine's crash debugger is disabled: with it, a crashed program ends with
    # exit code 0.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
      "env;-u;DISPLAY;WINEPREFIX=${KT_WINEPREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml,winedbg.exe=;wine")
    # WIN_EXCLUDE: gtest patterns of cases about Linux itself (the caller
    # says why); WIN_ALONE: cases that need a fresh process (per-process
    # state such as the log mask), each run as a test of its own.
    set(exclude ${ARG_WIN_EXCLUDE} ${ARG_WIN_ALONE})
    list(JOIN exclude ":" exclude)
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1 "--gtest_filter=*-${exclude}")
    set(tests ${name})
    foreach(case IN LISTS ARG_WIN_ALONE)
      add_test(NAME ${name}.${case} COMMAND ${name} --gtest_brief=1 --gtest_filter=${case})
      list(APPEND tests ${name}.${case})
    endforeach()
    # Every program finds the native agent on 127.0.0.1:5555 (tests/windows),
    # except WIN_NO_AGENT ones, which play the agent's side on that port
    # themselves and so run after the agent has stopped.
    if(ARG_WIN_NO_AGENT)
      set_tests_properties(${tests} PROPERTIES DEPENDS agent_stop)
      set(fixtures wine)
    else()
      set(fixtures "wine;agent")
    endif()
    set_tests_properties(${tests} PROPERTIES TIMEOUT ${ARG_TIMEOUT} FIXTURES_REQUIRED "${fixtures}"
      FAIL_REGULAR_EXPRESSION "wine: Unhandled")
    return()
  endif()
  # GLib's own hand-offs between threads are invisible to ThreadSanitizer:
  # every test program gets the suppressions (tests/support/tsan-glib.cpp).
  if(KT_SANITIZE STREQUAL "thread")
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:kt_tsan_glib>)
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${KT_NETNS_RUN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()
