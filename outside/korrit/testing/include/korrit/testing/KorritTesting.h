// What the bus's tests and benchmark both start from: the function table and a header template.
#pragma once
#include "korrit/Korrit.h"

namespace korrit::testing {

inline const KorritFunctions& Table() {
  static const KorritFunctions* table = CreateObject(KORRIT_INTERFACE_VERSION);
  return *table;
}

// A header as a bus client sends it, before flags and ids are set.
inline KorritHeader Template() {
  KorritHeader h{};
  h.version = 1;
  h.format = 2;
  h.attributeKind = 11;
  h.attributeSize = 8;
  return h;
}

}  // namespace korrit::testing
