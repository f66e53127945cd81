# Builds the fuzz target with clang (libFuzzer, AddressSanitizer, UBSan) from
# the sources it needs, then runs it for SECONDS seconds. A crash, a leak, a
# sanitizer report or a hang fails the test.
cmake_minimum_required(VERSION 3.25)
file(MAKE_DIRECTORY ${BUILD_DIR} ${BUILD_DIR}/corpus)

# UBSan without its "function" check, which clang 14 cannot emit beside coroutines.
set(flags -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize=function
  -fno-sanitize-recover=undefined
  -DBOOST_ASIO_NO_DEPRECATED -DBOOST_ASIO_HAS_CO_AWAIT -I${SOURCE_DIR} -isystem ${PROTO_GEN_DIR})
set(sources
  ${SOURCE_DIR}/daemon/ipc/fuzz/helper_channel_fuzz.cpp
  ${SOURCE_DIR}/daemon/ipc/handshake.cpp
  ${SOURCE_DIR}/daemon/ipc/helper_channel.cpp
  ${SOURCE_DIR}/daemon/ipc/helper_messages.cpp
  ${SOURCE_DIR}/ipc/h264.cpp
  ${SOURCE_DIR}/daemon/ipc/ipc_channel.cpp
  ${SOURCE_DIR}/daemon/host/interop/failure.cpp
  ${SOURCE_DIR}/base/asio_cancellation.cpp
  ${SOURCE_DIR}/base/cancellation.cpp
  ${SOURCE_DIR}/base/serial_queue.cpp
  ${PROTO_GEN_DIR}/Ipc/local_ipc.pb.cc)

# Rebuild only when a source is newer than the binary.
set(binary ${BUILD_DIR}/helper_channel_fuzz)
set(stale TRUE)
if(EXISTS ${binary})
  set(stale FALSE)
  foreach(s IN LISTS sources)
    if(${s} IS_NEWER_THAN ${binary})
      set(stale TRUE)
    endif()
  endforeach()
endif()
if(stale)
  # One compiler per source, all at once (execute_process runs its commands
  # side by side), then one link.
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
      message(FATAL_ERROR "compiling the fuzz target failed")
    endif()
  endforeach()
  execute_process(
    COMMAND ${CLANGXX} ${flags} ${objects} -lprotobuf -lfmt -lpthread -o ${binary}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "linking the fuzz target failed")
  endif()
endif()

# A few seeds: a Hello, a health report, a video frame.
execute_process(COMMAND printf "\\004\\000\\000\\000\\012\\002\\010\\001"
  OUTPUT_FILE ${BUILD_DIR}/corpus/hello)
execute_process(COMMAND printf "\\002\\000\\000\\000\\012\\000\\005\\000\\000\\000\\022\\003\\012\\001\\005"
  OUTPUT_FILE ${BUILD_DIR}/corpus/health)

execute_process(
  COMMAND ${binary} -max_total_time=${SECONDS} -max_len=4096 -timeout=10 -rss_limit_mb=2048
    -print_final_stats=1 ${BUILD_DIR}/corpus
  WORKING_DIRECTORY ${BUILD_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the fuzz target found a failing input (see crash-* in ${BUILD_DIR})")
endif()
