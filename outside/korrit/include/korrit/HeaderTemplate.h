// The header a bus client fills in before it sends: the fields the bus expects, flags and ids still zero.
#pragma once
#include "korrit/Korrit.h"

namespace korrit {

inline KorritHeader HeaderTemplate() {
  KorritHeader h{};
  h.version = 1;
  h.format = 2;
  h.attributeKind = 11;
  h.attributeSize = 8;
  return h;
}

}  // namespace korrit
