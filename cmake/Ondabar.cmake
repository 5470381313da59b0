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

# Precompiled headers: the heavy headers a target's files share are parsed once instead of once
# per file. The test executables share one (GoogleTest and the standard library), made by the
# small target ondabar_test_pch with the same flags (a test executable that adds compile options
# of its own gets a GCC "invalid PCH" error and needs its own: a folder that sets
# ONDABAR_TEST_EXTRA_PCH before its first ondabar_test gets one with those headers added); the
# client and its tests have one with Qt. ONDABAR_PCH=OFF builds without them, which also shows a
# file that misses an include of its own. (GCC 12 sees its -Warray-bounds false positive in
# `std::string(a) + "b"` more often with them; `std::string(a).append("b")` says the same.)
option(ONDABAR_PCH "Precompiled headers for the tests and the Qt code" ON)
set(ONDABAR_TEST_PCH
  <gtest/gtest.h> <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <sstream> <string>
  <thread> <vector>)
set(ONDABAR_QT_PCH
  <QByteArray> <QCoreApplication> <QDBusConnection> <QJsonArray> <QJsonDocument> <QJsonObject>
  <QJsonValue> <QObject> <QString> <QStringList> <QTimer> <QUrl> <QVariant>)
function(ondabar_precompile_headers target)
  if(ONDABAR_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# Adds each listed subfolder that has a CMakeLists.txt.
function(ondabar_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# The tests' own files are compiled with line tables only (-g1): backtraces and sanitizer reports
# still name their files and lines, and a build spends a third less time on them (the product
# keeps its full debug information). ON gives them full debug information, for a debugger's view
# of a test's variables.
option(ONDABAR_TEST_FULL_DEBUG_INFO "Full debug information for the test files" OFF)
add_library(ondabar_test_options INTERFACE)
target_link_libraries(ondabar_test_options INTERFACE ondabar_options)
if(NOT ONDABAR_TEST_FULL_DEBUG_INFO)
  target_compile_options(ondabar_test_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-g1>)
endif()

# ondabar_test(<executable> <source>...): one test executable per tests/ folder; every call adds
# sources to it, so each test file is registered by one line. Tests are discovered when CTest runs
# and carry the executable's name without "_tests" as their label (`ctest -L engine`).
function(ondabar_test exe)
  if(NOT TARGET ${exe})
    add_executable(${exe})
    target_link_libraries(${exe} PRIVATE ondabar_test_options GTest::gtest GTest::gmock GTest::gtest_main)
    if(ONDABAR_PCH)
      if(NOT TARGET ondabar_test_pch)
        file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/ondabar_test_pch.cpp CONTENT "int main() { return 0; }\n")
        add_executable(ondabar_test_pch ${PROJECT_BINARY_DIR}/ondabar_test_pch.cpp)
        target_link_libraries(ondabar_test_pch PRIVATE ondabar_test_options GTest::gtest)
        target_precompile_headers(ondabar_test_pch PRIVATE ${ONDABAR_TEST_PCH})
      endif()
      if(ONDABAR_TEST_EXTRA_PCH)
        target_precompile_headers(${exe} PRIVATE ${ONDABAR_TEST_PCH} ${ONDABAR_TEST_EXTRA_PCH})
      else()
        target_precompile_headers(${exe} REUSE_FROM ondabar_test_pch)
      endif()
    endif()
    string(REGEX REPLACE "_tests$" "" label ${exe})
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 LABELS ${label}
                         ENVIRONMENT "ONDABAR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
  target_sources(${exe} PRIVATE ${ARGN})
endfunction()

# ondabar_test_path(<executable> <macro> <target or path>): <macro> in the executable's files is the
# path of that program (or file or folder) as a std::string, kept relative to the test executable
# in the compile line (tests/common/BuildPaths.h makes it whole when the test runs), so the line
# is the same in every clone. `#ifdef <macro>` tells whether this configuration builds it.
function(ondabar_test_path exe macro what)
  if(TARGET ${what})
    set(relative "$<PATH:RELATIVE_PATH,$<TARGET_FILE:${what}>,$<TARGET_FILE_DIR:${exe}>>")
    add_dependencies(${exe} ${what})
  else()
    set(relative "$<PATH:RELATIVE_PATH,${what},$<TARGET_FILE_DIR:${exe}>>")
  endif()
  target_compile_definitions(${exe} PRIVATE
    "${macro}=::ondabar::testing::besideTestExecutable(\"${relative}\")")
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
    # The replaying main is compiled once for every target.
    if(NOT TARGET ondabar_fuzz_replay_main)
      add_library(ondabar_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/fuzz/FuzzReplayMain.cpp)
      target_link_libraries(ondabar_fuzz_replay_main PRIVATE ondabar_options)
    endif()
    add_executable(fuzz_replay_${name} ${FT_SOURCES} $<TARGET_OBJECTS:ondabar_fuzz_replay_main>)
    target_link_libraries(fuzz_replay_${name} PRIVATE ondabar_options ${FT_LIBS})
    add_test(NAME fuzz_replay_${name} COMMAND fuzz_replay_${name} ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
    set_tests_properties(fuzz_replay_${name} PROPERTIES TIMEOUT 300)
  endif()
endfunction()
