// UUIDs from libuuid's random generator, laid out in the GUID's field order.
#include "platform/Rpc.h"

#include <uuid/uuid.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace plat {

RPC_STATUS UuidCreate(UUID* out) {
  if (out == nullptr) return RPC_S_INVALID_ARG;
  uuid_t raw;
  uuid_generate_random(raw);
  // libuuid's bytes are the big-endian text order; the GUID keeps its first three fields as numbers.
  out->Data1 = (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) | (std::uint32_t{raw[2]} << 8) | raw[3];
  out->Data2 = static_cast<std::uint16_t>((raw[4] << 8) | raw[5]);
  out->Data3 = static_cast<std::uint16_t>((raw[6] << 8) | raw[7]);
  std::memcpy(out->Data4, raw + 8, 8);
  return RPC_S_OK;
}

RPC_STATUS UuidToStringW(const UUID* uuid, wchar_t** text) {
  if (uuid == nullptr || text == nullptr) return RPC_S_INVALID_ARG;
  char narrow[37];
  std::snprintf(narrow, sizeof narrow, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid->Data1,
                uuid->Data2, uuid->Data3, uuid->Data4[0], uuid->Data4[1], uuid->Data4[2], uuid->Data4[3],
                uuid->Data4[4], uuid->Data4[5], uuid->Data4[6], uuid->Data4[7]);
  auto* out = new (std::nothrow) wchar_t[37];
  if (out == nullptr) return RPC_S_OUT_OF_MEMORY;
  for (int i = 0; i < 37; ++i) out[i] = static_cast<wchar_t>(narrow[i]);
  *text = out;
  return RPC_S_OK;
}

RPC_STATUS RpcStringFreeW(wchar_t** text) {
  if (text != nullptr) {
    delete[] *text;
    *text = nullptr;
  }
  return RPC_S_OK;
}

}  // namespace plat
