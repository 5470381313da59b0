# Project-wide compile settings and small helpers.

add_library(ondabar_options INTERFACE)
target_compile_options(ondabar_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wimplicit-fallthrough -Wformat=2 -Wnull-dereference -Wmisleading-indentation)
if(ONDABAR_WERROR)
  target_compile_options(ondabar_options INTERFACE -Werror)
endif()
target_include_directories(ondabar_options INTERFACE ${PROJECT_SOURCE_DIR})

if(ONDABAR_SANITIZE)
  add_compile_options(-fsanitize=${ONDABAR_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ONDABAR_SANITIZE})
endif()

# Adds each listed subfolder that has a CMakeLists.txt.
function(ondabar_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# ondabar_test(<executable> <source>...): one test executable per tests/ folder; every call adds
# sources to it, so each test file is registered by one line. Tests are discovered when CTest runs.
function(ondabar_test exe)
  if(NOT TARGET ${exe})
    add_executable(${exe})
    target_link_libraries(${exe} PRIVATE ondabar_options GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300
                         ENVIRONMENT "ONDABAR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
  target_sources(${exe} PRIVATE ${ARGN})
endfunction()
