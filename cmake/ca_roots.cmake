# The public web roots are built into the program from Debian's copy of
# Mozilla's list. /etc/ssl/certs is not used on purpose: it can hold a
# machine's local CAs, which must not become trusted by everyone who builds.
set(SITEWARD_CA_ROOTS_DIR "/usr/share/ca-certificates/mozilla"
  CACHE PATH "Folder of the PEM root certificates built into the program")
file(GLOB SITEWARD_CA_ROOT_FILES CONFIGURE_DEPENDS "${SITEWARD_CA_ROOTS_DIR}/*.crt")
if(NOT SITEWARD_CA_ROOT_FILES)
  message(FATAL_ERROR "no root certificates in ${SITEWARD_CA_ROOTS_DIR} (install ca-certificates)")
endif()

set(SITEWARD_CA_ROOTS_SOURCE "${CMAKE_BINARY_DIR}/generated/builtin_roots.cpp")
add_custom_command(
  OUTPUT "${SITEWARD_CA_ROOTS_SOURCE}"
  COMMAND "${CMAKE_COMMAND}" "-DROOTS_DIR=${SITEWARD_CA_ROOTS_DIR}"
          "-DOUTPUT=${SITEWARD_CA_ROOTS_SOURCE}" -P "${CMAKE_CURRENT_LIST_DIR}/embed_ca_roots.cmake"
  DEPENDS ${SITEWARD_CA_ROOT_FILES} "${CMAKE_CURRENT_LIST_DIR}/embed_ca_roots.cmake"
  COMMENT "Embedding the root certificates of ${SITEWARD_CA_ROOTS_DIR}"
  VERBATIM)
set(SITEWARD_GENERATED_SOURCES "${SITEWARD_CA_ROOTS_SOURCE}")
