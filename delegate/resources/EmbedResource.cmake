# Writes OUTPUT: a C++ source holding the bytes of INPUT as the module resource TYPE/ID (see Resources.h).
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _size "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " _bytes "${_bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT_NAME} by EmbedResource.cmake; do not edit.
#include \"delegate/Resources.h\"

namespace Orvex::Internal {
namespace {
const unsigned char kBytes[${_size}] = {
    ${_bytes}};
const ModuleResource kResources[] = {{${TYPE}, ${ID}, kBytes, sizeof(kBytes)}};
}  // namespace

const ModuleResource* FindModuleResource(int type, int id) {
  for (const ModuleResource& resource : kResources)
    if (resource.type == type && resource.id == id) return &resource;
  return nullptr;
}

}  // namespace Orvex::Internal
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
