// Process message arguments in their GVariant form: every item type and nesting survives the trip, and
// parameters of another shape are refused rather than half read.
#include <gtest/gtest.h>

#include "cef/webkit/user_message_codec.h"

#include <string>
#include <vector>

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

// The items' first ints, as "name:int", of every message that a sent user message carries.
std::vector<std::string> Received(const std::pair<std::string, GVariant*>& sent) {
  std::vector<std::string> out;
  EXPECT_TRUE(cef_webkit::ForEachMessage(sent.first.c_str(), sent.second, [&](const char* name, GVariant* p) {
    CefRefPtr<CefProcessMessage> m = cef_webkit::MessageFromParts(name, p);
    out.push_back(m ? m->GetName().ToString() + ":" + std::to_string(m->GetArgumentList()->GetInt(0)) : "unread");
  }));
  return out;
}

GVariant* Numbered(int n) {
  CefRefPtr<CefListValue> list = CefListValue::Create();
  list->SetInt(0, n);
  return cef_webkit::ListToVariant(*list);
}

TEST(UserMessageOutbox, OneMessageTravelsAsItselfSeveralAsOneBatchInOrder) {
  cef_webkit::Outbox outbox;
  EXPECT_EQ(outbox.Take().first, "");
  EXPECT_TRUE(outbox.Add("a", Numbered(1)));
  auto one = outbox.Take();
  EXPECT_EQ(one.first, "a");
  EXPECT_EQ(Received(one), std::vector<std::string>{"a:1"});
  g_variant_unref(one.second);

  // The first message after a take asks for one again; the rest ride along.
  EXPECT_TRUE(outbox.Add("a", Numbered(2)));
  EXPECT_FALSE(outbox.Add("b", Numbered(3)));
  EXPECT_FALSE(outbox.Add("a", Numbered(4)));
  auto batch = outbox.Take();
  EXPECT_EQ(batch.first, cef_webkit::kBatchMessage);
  EXPECT_EQ(Received(batch), (std::vector<std::string>{"a:2", "b:3", "a:4"}));
  g_variant_unref(batch.second);
  EXPECT_TRUE(outbox.Add("c", Numbered(5)));  // left queued: the outbox releases it
}

TEST(UserMessageOutbox, FullByCountOrBySize) {
  cef_webkit::Outbox byCount;
  int n = 0;
  while (!byCount.Full() && n < 100000) byCount.Add("m", Numbered(n++));
  EXPECT_EQ(n, 256);
  auto taken = byCount.Take();
  EXPECT_EQ(Received(taken).size(), 256u);
  g_variant_unref(taken.second);
  EXPECT_FALSE(byCount.Full());

  cef_webkit::Outbox bySize;
  CefRefPtr<CefListValue> large = CefListValue::Create();
  large->SetString(0, std::string(600 * 1024, 'x'));
  bySize.Add("m", cef_webkit::ListToVariant(*large));
  EXPECT_FALSE(bySize.Full());
  bySize.Add("m", cef_webkit::ListToVariant(*large));
  EXPECT_TRUE(bySize.Full());
}

TEST(UserMessageOutbox, BatchOfAnotherShapeIsNotRead) {
  GVariant* wrong = g_variant_ref_sink(g_variant_new_parsed("[<1>]"));
  int calls = 0;
  EXPECT_FALSE(cef_webkit::ForEachMessage(cef_webkit::kBatchMessage, wrong, [&](const char*, GVariant*) { ++calls; }));
  EXPECT_FALSE(cef_webkit::ForEachMessage(cef_webkit::kBatchMessage, nullptr, [&](const char*, GVariant*) { ++calls; }));
  EXPECT_EQ(calls, 0);
  g_variant_unref(wrong);
}

}  // namespace
