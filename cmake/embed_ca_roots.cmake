# Script mode: writes OUTPUT, a C++ source whose builtin_roots_pem() returns
# every *.crt file of ROOTS_DIR joined, in file-name order.
file(GLOB files "${ROOTS_DIR}/*.crt")
list(SORT files)
set(literals "")
foreach(file IN LISTS files)
  file(READ "${file}" pem)
  if(NOT pem MATCHES "\n$")
    string(APPEND pem "\n")
  endif()
  string(APPEND literals "      R\"pem(${pem})pem\"\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated at build time from ${ROOTS_DIR}; do not edit.
#include \"common/builtin_roots.h\"

namespace siteward {

std::string_view builtin_roots_pem() {
  static constexpr char kPem[] =
${literals}      \"\";
  return {kPem, sizeof kPem - 1};
}

}  // namespace siteward
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
