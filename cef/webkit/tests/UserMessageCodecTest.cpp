// Process message arguments in their GVariant form: every item type and nesting survives the trip, and
// parameters of another shape are refused rather than half read.
#include <gtest/gtest.h>

#include "cef/webkit/user_message_codec.h"

namespace {

TEST(UserMessageCodec, ListSurvivesTheTripWithEveryItemType) {
  CefRefPtr<CefListValue> inner = CefListValue::Create();
  inner->SetString(0, "\xC3\xA9t\xC3\xA9");
  inner->SetList(1, CefListValue::Create());
  CefRefPtr<CefListValue> list = CefListValue::Create();
  list->SetInt(0, -2147483647 - 1);
  list->SetBool(1, false);
  list->SetString(2, "");
  list->SetNull(3);
  list->SetList(4, inner);

  GVariant* v = g_variant_ref_sink(cef_webkit::ListToVariant(*list));
  EXPECT_STREQ(g_variant_get_type_string(v), "av");
  CefRefPtr<CefProcessMessage> m = cef_webkit::MessageFromParts("isism", v);
  g_variant_unref(v);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetName().ToString(), "isism");
  EXPECT_TRUE(m->IsReadOnly());
  CefRefPtr<CefListValue> out = m->GetArgumentList();
  ASSERT_EQ(out->GetSize(), 5u);
  EXPECT_EQ(out->GetInt(0), -2147483647 - 1);
  EXPECT_EQ(out->GetType(1), VTYPE_BOOL);
  EXPECT_FALSE(out->GetBool(1));
  EXPECT_EQ(out->GetType(2), VTYPE_STRING);
  EXPECT_EQ(out->GetType(3), VTYPE_NULL);
  ASSERT_EQ(out->GetType(4), VTYPE_LIST);
  EXPECT_EQ(out->GetList(4)->GetString(0).ToString(), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(out->GetList(4)->GetType(1), VTYPE_LIST);
  EXPECT_EQ(out->GetList(4)->GetList(1)->GetSize(), 0u);
}

TEST(UserMessageCodec, OtherShapesAreRefused) {
  struct Case {
    const char* name;
    const char* text;  // GVariant text form of the parameters; null for none
    bool accepted;
  };
  const Case cases[] = {
      {"m", nullptr, true},                   // no parameters: an empty list
      {"m", "@av []", true},
      {"", "@av []", false},                  // no name
      {"m", "['a', 'b']", false},             // not a list of variants
      {"m", "(1, 2)", false},
      {"m", "[<int64 5>]", false},            // an item type that a list cannot hold
      {"m", "[<1>, <@ad [1.5]>]", false},
      {"m", "[<[<1>, <uint32 2>]>]", false},  // the same inside a nested list
  };
  for (const Case& c : cases) {
    GVariant* v = c.text ? g_variant_ref_sink(g_variant_new_parsed(c.text)) : nullptr;
    CefRefPtr<CefProcessMessage> m = cef_webkit::MessageFromParts(c.name, v);
    EXPECT_EQ(m != nullptr, c.accepted) << (c.text ? c.text : "(none)");
    if (v) g_variant_unref(v);
  }
}

}  // namespace
