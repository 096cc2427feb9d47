// The system's message texts as programs print them.
#include <gtest/gtest.h>

#include "platform/SystemMessages.h"

namespace {

// A known code gives its system text followed by "(error N)". A code with no text, such as 9999,
// gives only "error 9999".
TEST(SystemMessages, ErrorDescriptionNamesTheTextAndTheNumber) {
  const struct {
    DWORD code;
    const char* text;
  } cases[] = {
      {5, "Access is denied. (error 5)"},
      {161, "The specified path is invalid. (error 161)"},
      {4201, "The instance name passed was not recognized as valid by a WMI data provider. (error 4201)"},
      {9999, "error 9999"},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::ErrorDescription(c.code), c.text) << c.code;
}

}  // namespace
