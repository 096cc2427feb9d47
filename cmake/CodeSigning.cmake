# Code signing of our shared libraries. At configure time a certificate authority, a code-signing certificate
# and a trust-list signing certificate are generated into the build tree (never committed); the root's
# certificate and the accepted names and thumbprints go into a generated header that the trust layer compiles in.
find_program(OPENSSL_EXECUTABLE openssl REQUIRED)
set(LUMERIS_SIGNING_DIR ${CMAKE_BINARY_DIR}/signing)
set(LUMERIS_CODESIGN_NAME "Lumeris Build Code Signing" CACHE STRING "Subject name of the build's code-signing certificate")
set(LUMERIS_LISTSIGN_NAME "Lumeris Build Trust List Signing" CACHE STRING "Subject name of the trust-list signing certificate")

function(_lumeris_openssl)
  execute_process(COMMAND ${OPENSSL_EXECUTABLE} ${ARGN} WORKING_DIRECTORY ${LUMERIS_SIGNING_DIR}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${err}")
  endif()
endfunction()

if(NOT EXISTS ${LUMERIS_SIGNING_DIR}/listsign.pem)
  file(MAKE_DIRECTORY ${LUMERIS_SIGNING_DIR})
  file(WRITE ${LUMERIS_SIGNING_DIR}/ext.cnf
"[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n\n[leaf]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
  _lumeris_openssl(ecparam -name prime256v1 -genkey -noout -out ca.key)
  _lumeris_openssl(req -new -x509 -key ca.key -out ca.pem -days 3650 -subj "/CN=Lumeris Build Root CA"
                   -extensions ca -config ext.cnf)
  foreach(leaf codesign listsign)
    if(leaf STREQUAL codesign)
      set(_cn "${LUMERIS_CODESIGN_NAME}")
    else()
      set(_cn "${LUMERIS_LISTSIGN_NAME}")
    endif()
    _lumeris_openssl(ecparam -name prime256v1 -genkey -noout -out ${leaf}.key)
    _lumeris_openssl(req -new -key ${leaf}.key -out ${leaf}.csr -subj "/CN=${_cn}" -config ext.cnf)
    _lumeris_openssl(x509 -req -in ${leaf}.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out ${leaf}.pem
                     -days 3650 -extfile ext.cnf -extensions leaf)
  endforeach()
endif()

# The generated header: root certificate (DER), its SHA-1 thumbprint, the accepted signer name and the
# trust-list signer's thumbprint.
function(_lumeris_der_bytes pem out_bytes out_sha1)
  execute_process(COMMAND ${OPENSSL_EXECUTABLE} x509 -in ${pem} -outform DER -out ${pem}.der
                  WORKING_DIRECTORY ${LUMERIS_SIGNING_DIR} RESULT_VARIABLE rc)
  file(READ ${pem}.der hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  file(SHA1 ${pem}.der sha1)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," sha1bytes "${sha1}")
  set(${out_bytes} "${bytes}" PARENT_SCOPE)
  set(${out_sha1} "${sha1bytes}" PARENT_SCOPE)
endfunction()
_lumeris_der_bytes(${LUMERIS_SIGNING_DIR}/ca.pem _root_der _root_sha1)
_lumeris_der_bytes(${LUMERIS_SIGNING_DIR}/listsign.pem _list_der _list_sha1)
set(LUMERIS_GENERATED_INCLUDE ${CMAKE_BINARY_DIR}/generated/include)
file(CONFIGURE OUTPUT ${LUMERIS_GENERATED_INCLUDE}/platform/BuildTrust.h CONTENT
"// Generated at configure time from the build's certificate authority. Do not edit.
#pragma once
#include <cstdint>
namespace plat::trust::build {
inline constexpr std::uint8_t kRootCertificateDer[] = {${_root_der}};
inline constexpr std::uint8_t kRootThumbprint[20] = {${_root_sha1}};
inline constexpr const wchar_t* kCodeSigningName = L\"${LUMERIS_CODESIGN_NAME}\";
inline constexpr const wchar_t* kListSigningName = L\"${LUMERIS_LISTSIGN_NAME}\";
inline constexpr std::uint8_t kListSigningThumbprint[20] = {${_list_sha1}};
}  // namespace plat::trust::build
" @ONLY)

# lumeris_sign_target(target): appends the build's signature to the target's file after each link. Debug
# information first moves to "<file>.debug" beside it (found by its debug link): a checked load copies, hashes
# and keeps the whole signed file in memory, which needs only the code.
function(lumeris_sign_target target)
  set(_split_debug)
  if(CMAKE_OBJCOPY)
    set(_split_debug
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
      COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
              $<TARGET_FILE:${target}>)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    ${_split_debug}
    COMMAND $<TARGET_FILE:lumeris-codesign> --cert ${LUMERIS_SIGNING_DIR}/codesign.pem
            --key ${LUMERIS_SIGNING_DIR}/codesign.key --chain ${LUMERIS_SIGNING_DIR}/ca.pem $<TARGET_FILE:${target}>
    COMMENT "Signing $<TARGET_FILE_NAME:${target}>" VERBATIM)
  add_dependencies(${target} lumeris-codesign)
endfunction()
