// Generated identifiers as the RPC runtime hands them out: a fresh UUID and its 36-character text
// (hexadecimal groups 8-4-4-4-12, lower case, no braces). Safe to call from any thread.
#pragma once
#include "platform/Guid.h"
#include "platform/WinTypes.h"

using UUID = GUID;
using RPC_STATUS = std::int32_t;

inline constexpr RPC_STATUS RPC_S_OK = 0;
inline constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;
inline constexpr RPC_STATUS RPC_S_INVALID_ARG = 87;
inline constexpr RPC_STATUS RPC_S_UUID_LOCAL_ONLY = 1824;
inline constexpr RPC_STATUS RPC_S_UUID_NO_ADDRESS = 1739;

namespace plat {
// A random (version 4) UUID; RPC_S_OK, or RPC_S_INVALID_ARG for a null out.
RPC_STATUS UuidCreate(UUID* out);
// *text receives a new NUL-terminated text that RpcStringFreeW frees; RPC_S_INVALID_ARG for null arguments.
RPC_STATUS UuidToStringW(const UUID* uuid, wchar_t** text);
// Frees a text from UuidToStringW and sets *text to null; null pointers are accepted.
RPC_STATUS RpcStringFreeW(wchar_t** text);
}  // namespace plat
