# libFuzzer targets: one per reader of outside input, each src/**/<name>_fuzz.cpp.
#
# A fuzz build is its own build directory configured with clang
# (scripts/run-fuzzers makes build-fuzz/). The whole library is instrumented
# for coverage and built with AddressSanitizer and UBSan, so a bug anywhere
# under a parser shows; each fuzz target links libFuzzer's main.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "SITEWARD_FUZZ needs clang: configure with CXX=clang++")
endif()

set(SITEWARD_SANITIZERS address,undefined)
# clang 14 cannot emit UBSan's function-type check for coroutines built with
# coverage instrumentation ("Cannot represent a difference across sections");
# that one check is left out.
set(SITEWARD_SANITIZER_FLAGS -fno-sanitize=function -fno-sanitize-recover=all -fno-omit-frame-pointer)

target_compile_options(siteward_lib PUBLIC
  -fsanitize=fuzzer-no-link,${SITEWARD_SANITIZERS} ${SITEWARD_SANITIZER_FLAGS})
# asio recognises clang's C++20 coroutines only with libc++; they work with
# libstdc++ as well, which is what this build uses.
target_compile_definitions(siteward_lib PUBLIC ASIO_HAS_CO_AWAIT=1)
# The program and the test binary link the instrumented library too.
target_link_options(siteward_lib INTERFACE -fsanitize=${SITEWARD_SANITIZERS})
# The gcc build is the warnings gate; clang's different warnings must not
# stop a fuzz run.
set_property(TARGET siteward_warnings PROPERTY INTERFACE_COMPILE_OPTIONS -Wall -Wextra)

file(GLOB_RECURSE SITEWARD_FUZZ_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*_fuzz.cpp)
add_custom_target(siteward_fuzzers)
foreach(src ${SITEWARD_FUZZ_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,${SITEWARD_SANITIZERS} ${SITEWARD_SANITIZER_FLAGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,${SITEWARD_SANITIZERS})
  target_link_libraries(${name} PRIVATE siteward_lib)
  add_dependencies(siteward_fuzzers ${name})
endforeach()
