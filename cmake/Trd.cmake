# Shared build rules: warnings, sanitizers, and the two functions every folder uses.

add_compile_options(-Wall -Wextra)
if(TRD_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(TRD_SANITIZE=1)
  # LeakSanitizer's suppressions and options are compiled into every executable (LSan asks the
  # program for them), so no environment has to carry them.
  set(lsan_suppressions ${PROJECT_SOURCE_DIR}/cmake/sanitizer/lsan_suppressions.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${lsan_suppressions})
  file(STRINGS ${lsan_suppressions} lines)
  set(TRD_LSAN_SUPPRESSIONS "\"\"")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*(#|$)")
      continue()
    endif()
    string(REPLACE "\\" "\\\\" line "${line}")
    string(REPLACE "\"" "\\\"" line "${line}")
    string(APPEND TRD_LSAN_SUPPRESSIONS "\n      \"${line}\\n\"")
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/sanitizer/sanitizer_defaults.c.in
                 ${PROJECT_BINARY_DIR}/sanitizer_defaults.c @ONLY)
  add_library(trd_sanitizer_defaults OBJECT ${PROJECT_BINARY_DIR}/sanitizer_defaults.c)
  # Plain functions, compiled without the sanitizers so that the few fixtures built without
  # them link too.
  set_property(TARGET trd_sanitizer_defaults PROPERTY COMPILE_OPTIONS "")
  link_libraries("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:trd_sanitizer_defaults>")
endif()
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)

# Programs keep their debug information compressed. A tree links some two hundred test programs,
# each carrying the full debug information of the libraries it tests: uncompressed, one tree
# takes 5 to 7 GB. gdb and the sanitizers' stack traces read the compressed sections.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,--compress-debug-sections=zlib" TRD_LINKER_COMPRESSES_DEBUG)
if(TRD_LINKER_COMPRESSES_DEBUG)
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()
# The project's static libraries are thin archives, which name their objects instead of holding
# a second copy of them.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# trd_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library whose headers are included from the project root ("base/foo.h").
function(trd_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# trd_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
# A GoogleTest executable; each test case becomes one ctest entry.
function(trd_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  # gtest_discover_tests writes properties as one flat key-value list, so a list of labels
  # would split into stray keys. Several labels become one joined label; `ctest -L` matches
  # by regular expression, so each name still selects the test.
  list(JOIN A_LABELS "-" A_LABELS)
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
endfunction()

# trd_fuzz_test(<name> SOURCES ... [INCLUDES ...] [DEFINES ...] [LIBS ...] [SEED_DIR dir]
#               [SECONDS s] [MAX_LEN n] [LABELS ...])
# A libFuzzer target, built by clang and linked by lld in a small build of its own when the test
# runs (libFuzzer comes with clang, not with the project's compiler) and then run for a bounded
# time. It carries its own sanitizers, so the sanitizer tree doesn't run it again; without clang
# or lld it is left out.
function(trd_fuzz_test name)
  cmake_parse_arguments(A "" "SEED_DIR;SECONDS;MAX_LEN" "SOURCES;INCLUDES;DEFINES;LIBS;LABELS" ${ARGN})
  if(TRD_SANITIZE)
    return()
  endif()
  find_program(TRD_CLANGXX NAMES clang++-14 clang++)
  find_program(TRD_LLD NAMES ld.lld ld.lld-14)
  if(NOT TRD_CLANGXX OR NOT TRD_LLD)
    message(STATUS "clang++ or lld not found: the fuzz test ${name} is left out")
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 30)
  endif()
  if(NOT A_MAX_LEN)
    set(A_MAX_LEN 4096)
  endif()
  # Lists travel to the script joined by "|".
  list(JOIN A_SOURCES "|" sources)
  list(JOIN A_INCLUDES "|" includes)
  list(JOIN A_LIBS "|" libs)
  list(JOIN A_DEFINES "|" defines)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND}
      -DNAME=${name}
      -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DBUILD_DIR=${CMAKE_CURRENT_BINARY_DIR}/${name}
      -DCLANGXX=${TRD_CLANGXX}
      "-DSOURCES=${sources}"
      "-DINCLUDES=${includes}"
      "-DLIBS=${libs}"
      "-DDEFINES=${defines}"
      -DSEED_DIR=${A_SEED_DIR}
      -DSECONDS=${A_SECONDS}
      -DMAX_LEN=${A_MAX_LEN}
      -DWERROR=${CMAKE_COMPILE_WARNING_AS_ERROR}
      -P ${PROJECT_SOURCE_DIR}/cmake/run_fuzz.cmake)
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS};fuzz" TIMEOUT 900)
endfunction()
