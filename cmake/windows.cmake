# The Windows build, cross-compiled with mingw-w64 (cmake/toolchain-*.cmake): Quorvane.dll with
# Driver exported by name at ordinal 2 and the host runtime imported from CTRegion.dll by ordinal,
# plus, for tests, a stub CTRegion.dll and test programs that run under wine64.

# The native suites and tools stand on the build machine's own GoogleTest and libraries; they are
# not part of this build. The Windows tests are switched by QV_WINDOWS_TESTS.
set(QV_BUILD_TESTS OFF)
option(QV_WINDOWS_TESTS "Build the Windows test programs and their CTest checks" ON)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(QV_WINDOWS_BITS 32)
else()
  set(QV_WINDOWS_BITS 64)
endif()

# DLLs and programs side by side, where the Windows loader looks first.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# A .def file for this target: the 32-bit stdcall names carry their "@bytes" decoration, which the
# 64-bit names do not have.
function(qv_windows_def source output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  if(NOT QV_WINDOWS_BITS EQUAL 32)
    string(REGEX REPLACE "([A-Za-z0-9_])@[0-9]+" "\\1" text "${text}")
  endif()
  file(CONFIGURE OUTPUT ${output} CONTENT "${text}" @ONLY)
endfunction()

set(QV_DEF_DIR ${CMAKE_BINARY_DIR}/def)
qv_windows_def(${CMAKE_SOURCE_DIR}/src/bindings/quorvane.def ${QV_DEF_DIR}/quorvane.def)
qv_windows_def(${CMAKE_SOURCE_DIR}/src/bindings/ctregion.def ${QV_DEF_DIR}/ctregion.def)

# The import library through which Quorvane.dll takes the runtime from CTRegion.dll by ordinal.
set(QV_CTREGION_IMPORTS ${QV_DEF_DIR}/libctregion_ordinals.a)
add_custom_command(OUTPUT ${QV_CTREGION_IMPORTS}
  COMMAND ${CMAKE_DLLTOOL} --input-def ${QV_DEF_DIR}/ctregion.def --dllname CTRegion.dll
          --output-lib ${QV_CTREGION_IMPORTS}
  DEPENDS ${QV_DEF_DIR}/ctregion.def
  COMMENT "Import library of CTRegion.dll (by ordinal)"
  VERBATIM)
add_custom_target(ctregion_ordinals DEPENDS ${QV_CTREGION_IMPORTS})

add_library(quorvane_dll SHARED ${QV_DRIVER_OBJECTS} src/bindings/windows_binding.cpp
  ${QV_DEF_DIR}/quorvane.def)
target_include_directories(quorvane_dll PRIVATE include src)
add_dependencies(quorvane_dll ctregion_ordinals)
# Static C++ and thread runtimes: the DLL needs only system DLLs and CTRegion.dll.
target_link_options(quorvane_dll PRIVATE -static)
target_link_libraries(quorvane_dll PRIVATE ${QV_CTREGION_IMPORTS} ws2_32 user32)
set_target_properties(quorvane_dll PROPERTIES OUTPUT_NAME Quorvane PREFIX "" LINK_DEPENDS ${QV_CTREGION_IMPORTS})

if(QV_WINDOWS_TESTS)
  enable_testing()
  # The 64-bit test programs run under wine64; 32-bit ones go through tools/winhost/run-32bit.sh.
  if(QV_WINDOWS_BITS EQUAL 64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tools/winhost/wine-run.sh ${CMAKE_BINARY_DIR}/wine)
  endif()
  include(${CMAKE_SOURCE_DIR}/tools/winhost/winhost.cmake)
  include(${CMAKE_SOURCE_DIR}/tests-windows/tests-windows.cmake)
endif()
