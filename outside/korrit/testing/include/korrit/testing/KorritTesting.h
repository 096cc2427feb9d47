// What the bus's tests and benchmark both start from: the function table and the client's header template.
#pragma once
#include "korrit/HeaderTemplate.h"
#include "korrit/Korrit.h"

namespace korrit::testing {

inline const KorritFunctions& Table() {
  static const KorritFunctions* table = CreateObject(KORRIT_INTERFACE_VERSION);
  return *table;
}

}  // namespace korrit::testing
