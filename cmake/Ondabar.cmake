# Project-wide compile settings and small helpers.

add_library(ondabar_options INTERFACE)
target_compile_options(ondabar_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wimplicit-fallthrough -Wformat=2 -Wmisleading-indentation)
if(ONDABAR_WERROR)
  target_compile_options(ondabar_options INTERFACE -Werror)
endif()
target_include_directories(ondabar_options INTERFACE ${PROJECT_SOURCE_DIR})

if(ONDABAR_SANITIZE)
  add_compile_options(-fsanitize=${ONDABAR_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ONDABAR_SANITIZE})
elseif(NOT ONDABAR_FUZZ)
  # The hardening Debian builds its packages with (dpkg-buildflags, hardening=+all): the Debian
  # package is made from the release configuration. Fortified libc calls need optimization.
  include(CheckCXXCompilerFlag)
  foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "ONDABAR_HAS${flag}" has_flag)
    check_cxx_compiler_flag(${flag} ${has_flag})
    if(${has_flag})
      add_compile_options(${flag})
    endif()
  endforeach()
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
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
# sources to it, so each test file is registered by one line. Tests are discovered when CTest runs
# and carry the executable's name without "_tests" as their label (`ctest -L engine`).
function(ondabar_test exe)
  if(NOT TARGET ${exe})
    add_executable(${exe})
    target_link_libraries(${exe} PRIVATE ondabar_options GTest::gtest GTest::gmock GTest::gtest_main)
    string(REGEX REPLACE "_tests$" "" label ${exe})
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 LABELS ${label}
                         ENVIRONMENT "ONDABAR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
  target_sources(${exe} PRIVATE ${ARGN})
endfunction()

# ondabar_fuzz_target(<name> SOURCES <files>... LIBS <targets>...): a libFuzzer target whose
# source defines LLVMFuzzerTestOneInput. Its committed corpus (fuzz/<name>/corpus/) is replayed
# as an ordinary test in every configuration; the fuzzing binary itself is built with ONDABAR_FUZZ.
function(ondabar_fuzz_target name)
  cmake_parse_arguments(FT "" "" "SOURCES;LIBS" ${ARGN})
  if(ONDABAR_FUZZ)
    add_executable(fuzz_${name} ${FT_SOURCES})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${name} PRIVATE ondabar_options ${FT_LIBS})
  endif()
  if(ONDABAR_TESTS)
    add_executable(fuzz_replay_${name} ${FT_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/FuzzReplayMain.cpp)
    target_link_libraries(fuzz_replay_${name} PRIVATE ondabar_options ${FT_LIBS})
    add_test(NAME fuzz_replay_${name} COMMAND fuzz_replay_${name} ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
    set_tests_properties(fuzz_replay_${name} PROPERTIES TIMEOUT 300)
  endif()
endfunction()
