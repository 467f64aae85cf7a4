# The Windows tests, included by cmake/windows.cmake: the stub CTRegion.dll, the test host that
# drives Quorvane.dll through Driver alone (against scripted ports and simulated units), the checks
# of the DLL's tables, and the wine session the 64-bit programs run in (through
# CMAKE_CROSSCOMPILING_EMULATOR).
set(QV_WINHOST_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QV_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine)

# GoogleTest has no mingw package: it is built here from the sources Debian ships.
set(QV_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows tests")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${QV_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

# The host kit, cross-built here (plain C++, no system headers): the stub is a shell over its
# scripted host, and the test host drives the DLL through its client only, so every call of the
# scripted host's code runs inside the DLL (one that did not would not link).
add_subdirectory(${CMAKE_SOURCE_DIR}/tools/hostkit ${CMAKE_BINARY_DIR}/hostkit)
add_library(ctregion_stub SHARED ${QV_WINHOST_DIR}/ctregion_stub.cpp ${QV_DEF_DIR}/ctregion.def)
target_include_directories(ctregion_stub PUBLIC ${CMAKE_SOURCE_DIR}/include ${QV_WINHOST_DIR}
  ${CMAKE_SOURCE_DIR}/tools/hostkit)
target_link_libraries(ctregion_stub PRIVATE qvkit)
target_compile_definitions(ctregion_stub PRIVATE QV_CTREGION_STUB_BUILD)
target_link_options(ctregion_stub PRIVATE -static)
set_target_properties(ctregion_stub PROPERTIES OUTPUT_NAME CTRegion PREFIX "")

# The unit simulator, cross-built here with the wire it speaks, answers behind the stub's port
# (stub_sim_line.h).
add_subdirectory(${CMAKE_SOURCE_DIR}/tools/wire ${CMAKE_BINARY_DIR}/wire)
add_subdirectory(${CMAKE_SOURCE_DIR}/tools/unitsim ${CMAKE_BINARY_DIR}/unitsim)

set(QV_WINHOST_TESTS ${QV_WINHOST_DIR}/driver_host_test.cpp ${QV_WINHOST_DIR}/sim_line_test.cpp)
add_executable(winhost_test ${QV_WINHOST_TESTS} ${QV_WINHOST_DIR}/program_port_test.cpp)
target_link_libraries(winhost_test PRIVATE ctregion_stub qvkit_client unitsim gtest gtest_main)
target_link_options(winhost_test PRIVATE -static)
# Quorvane.dll is loaded at run time, from beside the program.
add_dependencies(winhost_test quorvane_dll)

# The tables of the DLL, and proof that the checks reject what they must reject.
set(QV_CHECK_DLL ${QV_WINHOST_DIR}/check-dll.sh)
add_test(NAME windows.dll.exports COMMAND ${QV_CHECK_DLL} ${CMAKE_OBJDUMP} $<TARGET_FILE:quorvane_dll> exports)
add_test(NAME windows.dll.imports COMMAND ${QV_CHECK_DLL} ${CMAKE_OBJDUMP} $<TARGET_FILE:quorvane_dll> imports)
add_test(NAME windows.dll.check_rejects_more_exports
  COMMAND ${QV_CHECK_DLL} ${CMAKE_OBJDUMP} $<TARGET_FILE:ctregion_stub> exports)
add_test(NAME windows.dll.check_rejects_named_imports
  COMMAND ${QV_CHECK_DLL} ${CMAKE_OBJDUMP} $<TARGET_FILE:winhost_test> imports)
set_tests_properties(windows.dll.check_rejects_more_exports windows.dll.check_rejects_named_imports
  PROPERTIES WILL_FAIL TRUE)

# The 32-bit programs run under 32-bit wine: set up by scripts/test-windows, which turns this on
# when it made the emulation ready. On, an i686 test that does not run is a failure; off, one that
# cannot start is a visible skip.
option(QV_I686_REQUIRED "The i686 tests must run (the emulation was set up)" OFF)
set(QV_RUN_32BIT ${QV_WINHOST_DIR}/run-32bit.sh)
if(QV_I686_REQUIRED)
  list(APPEND QV_RUN_32BIT --required)
endif()

# Registers a test program: in the 64-bit build one CTest test per GoogleTest case of the given
# sources, under wine64; in the 32-bit build one run of the whole program under 32-bit wine.
function(qv_windows_test_program target)
  if(QV_WINDOWS_BITS EQUAL 64)
    gtest_add_tests(TARGET ${target} SOURCES ${ARGN} TEST_PREFIX "windows." TEST_LIST tests)
    # A filter that matched nothing would pass silently; a skipped case shows as skipped.
    set_tests_properties(${tests} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 120
      FAIL_REGULAR_EXPRESSION "Running 0 tests" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\] 1 test")
    foreach(test ${tests})
      # The log file on drive C: is one per day, shared by every test in the prefix.
      if(test MATCHES "LogFile")
        set_tests_properties(${test} PROPERTIES RESOURCE_LOCK wine_drive_c_log)
      endif()
    endforeach()
  else()
    add_test(NAME windows.i686.${target}
      COMMAND ${QV_RUN_32BIT} ${QV_WINE_PREFIX} wine-run.sh $<TARGET_FILE:${target}>)
    set_tests_properties(windows.i686.${target} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
      FAIL_REGULAR_EXPRESSION "Running 0 tests" RESOURCE_LOCK wine_drive_c_log)
    if(QV_I686_REQUIRED)
      set_tests_properties(windows.i686.${target} PROPERTIES FIXTURES_REQUIRED wine)
    endif()
  endif()
endfunction()

# A persistent wineserver for the prefix, made ready once.
if(QV_WINDOWS_BITS EQUAL 64)
  set(QV_WINE_LOADER /usr/lib/wine/wine64)
else()
  set(QV_WINE_LOADER /usr/lib/wine/wine)
endif()
if(QV_WINDOWS_BITS EQUAL 64 OR QV_I686_REQUIRED)
  add_test(NAME windows.wine.start
    COMMAND ${QV_WINHOST_DIR}/wine-session.sh start ${QV_WINE_PREFIX} ${QV_WINE_LOADER})
  add_test(NAME windows.wine.stop
    COMMAND ${QV_WINHOST_DIR}/wine-session.sh stop ${QV_WINE_PREFIX} ${QV_WINE_LOADER})
  set_tests_properties(windows.wine.start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
  set_tests_properties(windows.wine.stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60)
endif()

# The program port's test needs its client on the Linux side: it is run by its script.
qv_windows_test_program(winhost_test ${QV_WINHOST_TESTS})
if(QV_WINDOWS_BITS EQUAL 64)
  add_test(NAME windows.program_port.linux_client
    COMMAND ${QV_WINHOST_DIR}/program-port-client.sh ${QV_WINE_PREFIX} $<TARGET_FILE:winhost_test>)
  set_tests_properties(windows.program_port.linux_client PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 120)
else()
  add_test(NAME windows.i686.program_port.linux_client
    COMMAND ${QV_RUN_32BIT} ${QV_WINE_PREFIX} program-port-client.sh $<TARGET_FILE:winhost_test>)
  set_tests_properties(windows.i686.program_port.linux_client PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
  if(QV_I686_REQUIRED)
    set_tests_properties(windows.i686.program_port.linux_client PROPERTIES FIXTURES_REQUIRED wine)
  endif()
endif()
