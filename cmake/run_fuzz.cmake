# Builds one libFuzzer target with clang (libFuzzer, AddressSanitizer, UBSan) from the
# sources it needs, then runs it for SECONDS seconds over a corpus seeded from SEED_DIR.
# A crash, a leak, a sanitizer report or a hang fails the test.
#
# Inputs (-D): NAME, SOURCE_DIR, BUILD_DIR, CLANGXX, SOURCES (paths relative to
# SOURCE_DIR, or absolute), INCLUDES (extra include folders), DEFINES (NAME=VALUE), LIBS (-l
# names), each list joined by "|"; SEED_DIR (optional), SECONDS, MAX_LEN; WERROR (warnings are
# errors).
cmake_minimum_required(VERSION 3.25)
foreach(list_input SOURCES INCLUDES DEFINES LIBS)
  string(REPLACE "|" ";" ${list_input} "${${list_input}}")
endforeach()
file(MAKE_DIRECTORY ${BUILD_DIR} ${BUILD_DIR}/corpus)

# UBSan without its "function" check, which clang 14 cannot emit beside coroutines.
# Each function in a section of its own, and the link drops what the target never reaches, so
# a target names the sources of what it reads, not of everything that shares their files. The
# link is lld's: GNU ld reports the undefined references of the sections it drops as well.
set(flags -std=c++20 -O1 -g -Wall -Wextra -fsanitize=fuzzer,address,undefined -fno-sanitize=function
  -fno-sanitize-recover=undefined -ffunction-sections -fdata-sections
  -DBOOST_ASIO_NO_DEPRECATED -DBOOST_ASIO_HAS_CO_AWAIT -I${SOURCE_DIR})
# Warnings are errors where the tree that runs the test makes them so.
if(WERROR)
  list(APPEND flags -Werror)
endif()
foreach(dir IN LISTS INCLUDES)
  list(APPEND flags -isystem ${dir})
endforeach()
foreach(d IN LISTS DEFINES)
  list(APPEND flags -D${d})
endforeach()
set(sources)
foreach(s IN LISTS SOURCES)
  if(IS_ABSOLUTE ${s})
    list(APPEND sources ${s})
  else()
    list(APPEND sources ${SOURCE_DIR}/${s})
  endif()
endforeach()

# Rebuild only when a source, or a header beside one, is newer than the binary, or the flags
# changed.
set(binary ${BUILD_DIR}/${NAME})
set(stale TRUE)
string(JOIN " " flag_text ${flags})
set(flag_file ${BUILD_DIR}/flags)
set(built_with "")
if(EXISTS ${flag_file})
  file(READ ${flag_file} built_with)
endif()
if(EXISTS ${binary} AND built_with STREQUAL flag_text)
  set(stale FALSE)
  set(inputs ${sources})
  foreach(s IN LISTS sources)
    get_filename_component(dir ${s} DIRECTORY)
    file(GLOB headers ${dir}/*.h)
    list(APPEND inputs ${headers})
  endforeach()
  foreach(s IN LISTS inputs)
    if(${s} IS_NEWER_THAN ${binary})
      set(stale TRUE)
    endif()
  endforeach()
endif()
if(stale)
  # One compiler per source, all at once (execute_process runs its commands side by side),
  # then one link.
  set(commands)
  set(objects)
  set(i 0)
  foreach(s IN LISTS sources)
    math(EXPR i "${i} + 1")
    list(APPEND commands COMMAND ${CLANGXX} ${flags} -c ${s} -o ${BUILD_DIR}/${i}.o)
    list(APPEND objects ${BUILD_DIR}/${i}.o)
  endforeach()
  execute_process(${commands} RESULTS_VARIABLE results)
  foreach(rc IN LISTS results)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "compiling the fuzz target ${NAME} failed")
    endif()
  endforeach()
  set(libs)
  foreach(l IN LISTS LIBS)
    list(APPEND libs -l${l})
  endforeach()
  execute_process(COMMAND ${CLANGXX} ${flags} -fuse-ld=lld -Wl,--gc-sections ${objects} ${libs} -lpthread
    -o ${binary}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "linking the fuzz target ${NAME} failed")
  endif()
  file(WRITE ${flag_file} "${flag_text}")
endif()

if(SEED_DIR)
  file(GLOB seeds ${SEED_DIR}/*)
  file(COPY ${seeds} DESTINATION ${BUILD_DIR}/corpus)
endif()

# An input that runs for two minutes hangs: far above what any input takes under the sanitizers on
# a loaded machine, so only a real hang is reported as one.
execute_process(
  COMMAND ${binary} -max_total_time=${SECONDS} -max_len=${MAX_LEN} -timeout=120 -rss_limit_mb=2048
    -print_final_stats=1 ${BUILD_DIR}/corpus
  WORKING_DIRECTORY ${BUILD_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the fuzz target ${NAME} found a failing input (see crash-* in ${BUILD_DIR})")
endif()
