# libFuzzer targets: one per reader of outside input, each src/**/<name>_fuzz.cpp.
# The library is instrumented too, or the fuzzer would see no coverage of the
# readers it drives. clang 14 cannot emit coroutines under -fsanitize=function
# ("Cannot represent a difference across sections"), so that check is left out.
target_compile_options(siteward_lib PRIVATE -fsanitize=fuzzer-no-link,address,undefined
  -fno-sanitize=function)
target_link_options(siteward_lib INTERFACE -fsanitize=address,undefined)
file(GLOB_RECURSE SITEWARD_FUZZ_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*_fuzz.cpp)
foreach(src ${SITEWARD_FUZZ_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize=function)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE siteward_lib)
endforeach()
