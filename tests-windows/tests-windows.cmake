# The Windows platform layer's own test (included by cmake/windows.cmake after winhost.cmake).
add_executable(winplatform_test ${CMAKE_CURRENT_LIST_DIR}/platform_windows_test.cpp $<TARGET_OBJECTS:quorvane_platform>)
target_include_directories(winplatform_test PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(winplatform_test PRIVATE gtest gtest_main ws2_32 user32)
target_link_options(winplatform_test PRIVATE -static)
qv_windows_test_program(winplatform_test ${CMAKE_CURRENT_LIST_DIR}/platform_windows_test.cpp)
