// The two factory interfaces a maker class object offers to TrustedCoCreateInstance: slots 0-2 IUnknown, slot 3
// creates an object (no outer unknown).
#pragma once
#include "platform/Com.h"

struct ITrustedClassFactory : IUnknown {
  virtual HRESULT CreateInstance(const IID& iid, void** out) = 0;

 protected:
  ~ITrustedClassFactory() = default;
};
inline constexpr IID IID_ITrustedClassFactory = {
    0xFD542581, 0x722E, 0x45BE, {0xBE, 0xD4, 0x62, 0xA1, 0xBE, 0x46, 0xAF, 0x03}};
inline constexpr IID IID_ITrustedClassFactoryAlternate = {
    0x6058502E, 0x6069, 0x43F4, {0xB7, 0x33, 0x12, 0x86, 0x49, 0xA2, 0x0B, 0xD5}};
