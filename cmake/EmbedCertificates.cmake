# Turns a PEM file of certificates into a C++ source that holds the base64
# text of each certificate's DER encoding, in file order:
#
#   cmake -DINPUT=pairs.pem -DOUTPUT=Texts.cpp -DCOUNT=8 -DSYMBOL=Name -DHEADER=crypto/X.h -P EmbedCertificates.cmake
#
# The file is rewritten only when its content changes, so an unchanged input
# does not recompile anything.
file(READ "${INPUT}" pem)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]*-----END CERTIFICATE-----" blocks "${pem}")
list(LENGTH blocks found)
if(NOT found EQUAL COUNT)
  message(FATAL_ERROR "${INPUT}: ${found} certificates, ${COUNT} expected")
endif()
set(body "// Generated from ${INPUT}; do not edit.\n#include \"${HEADER}\"\n\nconst char* const ${SYMBOL}[${COUNT}] = {\n")
foreach(block IN LISTS blocks)
  string(REPLACE "-----BEGIN CERTIFICATE-----" "" block "${block}")
  string(REPLACE "-----END CERTIFICATE-----" "" block "${block}")
  string(REGEX REPLACE "[ \t\r\n]" "" block "${block}")
  if(NOT block MATCHES "^[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "${INPUT}: a certificate block is not base64")
  endif()
  string(APPEND body "    \"${block}\",\n")
endforeach()
string(APPEND body "};\n")
file(WRITE "${OUTPUT}.new" "${body}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
