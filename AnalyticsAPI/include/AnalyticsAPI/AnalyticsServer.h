// What the system requires of the analytics server (outside the system): a class whose objects take each event
// record through the first method after IUnknown's three, with an empty text, the flat JSON record and an empty
// text; only the result is read (not negative: delivered).
// Threads: the server may be called from any thread (events are sent on the thread that raised them).
#pragma once
#include "platform/Com.h"

namespace Orvex::Analytics {

inline constexpr CLSID CLSID_AnalyticsServer = {
    0xE782BE15, 0x9936, 0x4A7F, {0x8D, 0xF9, 0x9A, 0xB9, 0x5D, 0x22, 0x9D, 0xF1}};
inline constexpr IID IID_IAnalyticsServer = {
    0xAC29BAF7, 0x7EFF, 0x4A82, {0x8B, 0x29, 0x76, 0xB1, 0xA3, 0xE2, 0x7A, 0x6D}};

struct IAnalyticsServer : IUnknown {
  virtual HRESULT Track(const wchar_t* first, const wchar_t* record, const wchar_t* last) = 0;

 protected:
  ~IAnalyticsServer() = default;  // released through Release, never deleted through the interface
};

}  // namespace Orvex::Analytics
