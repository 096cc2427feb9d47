// Process messages in their user-message form: every item type and nesting survives the trip, messages keep
// their order, and parameters of another shape are refused whole rather than half read.
#include <gtest/gtest.h>

#include "cef/webkit/user_message_codec.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using cef_webkit::kBatchMessage;

// What a receiver gets from the parameters of a kBatchMessage; false when they are refused.
bool Receive(GVariant* parameters, std::vector<CefRefPtr<CefProcessMessage>>& out) {
  return cef_webkit::ForEachMessage(kBatchMessage, parameters,
                                    [&](CefRefPtr<CefProcessMessage> m) { out.push_back(std::move(m)); });
}

GVariant* Bytes(const std::string& bytes) {
  return g_variant_ref_sink(g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1));
}

CefRefPtr<CefListValue> Numbered(int n) {
  CefRefPtr<CefListValue> list = CefListValue::Create();
  list->SetInt(0, n);
  return list;
}

TEST(UserMessageCodec, ListSurvivesTheTripWithEveryItemType) {
  CefRefPtr<CefListValue> inner = CefListValue::Create();
  inner->SetString(0, "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80");
  inner->SetList(1, CefListValue::Create());
  CefRefPtr<CefListValue> list = CefListValue::Create();
  list->SetInt(0, -2147483647 - 1);
  list->SetBool(1, false);
  list->SetString(2, "");
  list->SetNull(3);
  list->SetList(4, inner);
  list->SetBool(5, true);
  list->SetInt(6, 2147483647);
  list->SetString(7, std::string("a\0b", 3));

  cef_webkit::Outbox outbox;
  outbox.Add("isism", *list);
  list->SetInt(0, 7);  // the sender may reuse its list at once
  GVariant* sent = outbox.Take();
  ASSERT_NE(sent, nullptr);
  std::vector<CefRefPtr<CefProcessMessage>> got;
  ASSERT_TRUE(Receive(sent, got));
  g_variant_unref(sent);
  ASSERT_EQ(got.size(), 1u);
  CefRefPtr<CefProcessMessage> m = got[0];
  EXPECT_EQ(m->GetName().ToString(), "isism");
  EXPECT_TRUE(m->IsReadOnly());
  CefRefPtr<CefListValue> out = m->GetArgumentList();
  ASSERT_EQ(out->GetSize(), 8u);
  EXPECT_EQ(out->GetInt(0), -2147483647 - 1);
  EXPECT_EQ(out->GetType(1), VTYPE_BOOL);
  EXPECT_FALSE(out->GetBool(1));
  EXPECT_EQ(out->GetType(2), VTYPE_STRING);
  EXPECT_EQ(out->GetString(2).ToString(), "");
  EXPECT_EQ(out->GetType(3), VTYPE_NULL);
  ASSERT_EQ(out->GetType(4), VTYPE_LIST);
  EXPECT_EQ(out->GetList(4)->GetString(0).ToString(), "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(out->GetList(4)->GetType(1), VTYPE_LIST);
  EXPECT_EQ(out->GetList(4)->GetList(1)->GetSize(), 0u);
  EXPECT_TRUE(out->GetBool(5));
  EXPECT_EQ(out->GetInt(6), 2147483647);
  EXPECT_EQ(out->GetString(7).ToString(), std::string("a\0b", 3));
}

TEST(UserMessageCodec, OtherShapesAreRefusedWhole) {
  // A valid pair of messages: "a" [int 1] and "bc" [list [true]].
  std::string valid;
  cef_webkit::EncodeMessage("a", *Numbered(1), valid);
  const std::size_t first = valid.size();
  CefRefPtr<CefListValue> nested = CefListValue::Create();
  CefRefPtr<CefListValue> flag = CefListValue::Create();
  flag->SetBool(0, true);
  nested->SetList(0, flag);
  cef_webkit::EncodeMessage("bc", *nested, valid);
  {
    GVariant* v = Bytes(valid);
    std::vector<CefRefPtr<CefProcessMessage>> got;
    EXPECT_TRUE(Receive(v, got));
    EXPECT_EQ(got.size(), 2u);
    g_variant_unref(v);
  }
  // Every cut of it short of the whole (but for the end of the first message) is refused, and nothing of it
  // is delivered.
  for (std::size_t cut = 0; cut < valid.size(); ++cut) {
    if (cut == first) continue;
    GVariant* v = Bytes(valid.substr(0, cut));
    std::vector<CefRefPtr<CefProcessMessage>> got;
    EXPECT_FALSE(Receive(v, got)) << "cut at " << cut;
    EXPECT_TRUE(got.empty()) << "cut at " << cut;
    g_variant_unref(v);
  }

  std::string deep;
  const int depth = 40;
  auto count = [](std::string& s, std::uint32_t n) { s.append(reinterpret_cast<const char*>(&n), sizeof n); };
  count(deep, 1);
  deep += "m";
  for (int i = 0; i < depth; ++i) {
    count(deep, 1);
    deep.push_back(5);  // a nested list
  }
  count(deep, 0);
  std::string unknownType;
  count(unknownType, 1);
  unknownType += "m";
  count(unknownType, 1);
  unknownType.push_back(9);
  std::string noName;
  count(noName, 0);
  count(noName, 0);
  std::string hugeCount;
  count(hugeCount, 1);
  hugeCount += "m";
  count(hugeCount, 0xFFFFFFFFu);
  struct Case {
    const char* what;
    const char* name;
    GVariant* parameters;
  };
  const Case cases[] = {
      {"another user message", "isism", Bytes(valid)},
      {"no name", nullptr, Bytes(valid)},
      {"no parameters", kBatchMessage, nullptr},
      {"parameters of another type", kBatchMessage, g_variant_ref_sink(g_variant_new_parsed("[<1>]"))},
      {"nothing in it", kBatchMessage, Bytes("")},
      {"nested too deep", kBatchMessage, Bytes(deep)},
      {"an unknown item type", kBatchMessage, Bytes(unknownType)},
      {"a message without a name", kBatchMessage, Bytes(noName)},
      {"more items than bytes", kBatchMessage, Bytes(hugeCount)},
      {"a valid message followed by a broken one", kBatchMessage, Bytes(valid + unknownType)},
  };
  for (const Case& c : cases) {
    int calls = 0;
    EXPECT_FALSE(cef_webkit::ForEachMessage(c.name, c.parameters, [&](CefRefPtr<CefProcessMessage>) { ++calls; }))
        << c.what;
    EXPECT_EQ(calls, 0) << c.what;
    if (c.parameters) g_variant_unref(c.parameters);
  }
}

// "name:first int" of every message that sent parameters carry.
std::vector<std::string> Received(GVariant* sent) {
  std::vector<CefRefPtr<CefProcessMessage>> got;
  EXPECT_TRUE(Receive(sent, got));
  std::vector<std::string> out;
  for (auto& m : got) out.push_back(m->GetName().ToString() + ":" + std::to_string(m->GetArgumentList()->GetInt(0)));
  return out;
}

TEST(UserMessageOutbox, MessagesTravelTogetherInOrder) {
  cef_webkit::Outbox outbox;
  EXPECT_EQ(outbox.Take(), nullptr);
  EXPECT_TRUE(outbox.Add("a", *Numbered(1)));
  GVariant* one = outbox.Take();
  EXPECT_EQ(Received(one), std::vector<std::string>{"a:1"});
  g_variant_unref(one);

  // The first message after a take asks for one again; the rest ride along.
  EXPECT_TRUE(outbox.Add("a", *Numbered(2)));
  EXPECT_FALSE(outbox.Add("b", *Numbered(3)));
  EXPECT_FALSE(outbox.Add("a", *Numbered(4)));
  GVariant* batch = outbox.Take();
  EXPECT_EQ(Received(batch), (std::vector<std::string>{"a:2", "b:3", "a:4"}));
  g_variant_unref(batch);
  EXPECT_EQ(outbox.Take(), nullptr);
  EXPECT_TRUE(outbox.Add("c", *Numbered(5)));  // left queued: the outbox releases it
}

TEST(UserMessageOutbox, FullByCountOrBySize) {
  cef_webkit::Outbox byCount;
  int n = 0;
  while (!byCount.Full() && n < 100000) byCount.Add("m", *Numbered(n++));
  EXPECT_EQ(n, 256);
  GVariant* taken = byCount.Take();
  EXPECT_EQ(Received(taken).size(), 256u);
  g_variant_unref(taken);
  EXPECT_FALSE(byCount.Full());

  cef_webkit::Outbox bySize;
  CefRefPtr<CefListValue> large = CefListValue::Create();
  large->SetString(0, std::string(600 * 1024, 'x'));
  bySize.Add("m", *large);
  EXPECT_FALSE(bySize.Full());
  bySize.Add("m", *large);
  EXPECT_TRUE(bySize.Full());
}

// Threads add while the sending thread takes: every message arrives once, each thread's in the order it added
// them, and exactly the add that finds the outbox empty since the last take asks for a take.
TEST(UserMessageOutbox, AddsFromSeveralThreadsArriveOnceInEachThreadsOrder) {
  cef_webkit::Outbox outbox;
  constexpr int kThreads = 3;
  constexpr int kEach = 2000;
  std::atomic<int> asked{0};
  std::atomic<bool> done{false};
  std::vector<std::string> got;
  int takes = 0;
  auto take = [&] {
    if (GVariant* sent = outbox.Take()) {
      ++takes;
      for (std::string& text : Received(sent)) got.push_back(std::move(text));
      g_variant_unref(sent);
    }
  };
  std::thread sender([&] {
    while (!done) take();
  });
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&, t] {
      const std::string name(1, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i)
        if (outbox.Add(name, *Numbered(i))) ++asked;
    });
  }
  for (auto& a : adders) a.join();
  done = true;
  sender.join();
  take();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const std::string& text : got) {
    const int t = text[0] - 'a';
    ASSERT_EQ(text, std::string(1, text[0]) + ":" + std::to_string(next[t])) << "out of order";
    ++next[t];
  }
  EXPECT_EQ(asked.load(), takes) << "each sent batch began with the one add that asked for it";
}

}  // namespace
