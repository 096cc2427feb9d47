// Reference counting, list values and process messages.
#include <gtest/gtest.h>

#include "cef/cef_base.h"
#include "cef/cef_process_message.h"
#include "cef/cef_values.h"

namespace {

// Counts live instances so that a missed or extra release shows.
class Counted : public virtual CefBase {
 public:
  // Each instance adds one to the caller's counter and removes one when destroyed, so the counter
  // equals the number of instances still alive. A leaked reference leaves it above zero, and a
  // double delete drives it below.
  explicit Counted(int* live) : live_(live) { ++*live_; }
  ~Counted() override { --*live_; }

 private:
  // Points at the test's local counter, which must outlive every instance made with it.
  int* live_;
  IMPLEMENT_REFCOUNTING(Counted);
};

TEST(CefRefPtr, HoldsExactlyOneReferencePerPointer) {
  int live = 0;
  {
    CefRefPtr<Counted> a(new Counted(&live));
    EXPECT_TRUE(a->HasOneRef());
    CefRefPtr<Counted> b = a;
    EXPECT_FALSE(a->HasOneRef());
    // The converting copy to a CefBase pointer is a third reference to the same object; it is
    // dropped again when base is set to null.
    CefRefPtr<CefBase> base = b;  // converting copy
    CefRefPtr<Counted> c = std::move(b);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(c, a);
    base = nullptr;
    // c already points at a's object, so this assignment, and a = a below, must keep the count at
    // least one throughout rather than release the only reference before adding it back.
    c = a;  // self-assignment through another pointer
    a = a;
    // The counter counts objects, not references: one object however many pointers share it.
    EXPECT_EQ(live, 1);
    CefRefPtr<CefBase> moved(std::move(c));  // converting move
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(live, 1);
  }
  // Leaving the scope releases a and moved, the last two references, so the object is destroyed
  // here.
  EXPECT_EQ(live, 0);
}

TEST(CefRefPtr, ReleaseReportsTheLastReference) {
  int live = 0;
  // A fresh object starts with no references. Two AddRef calls make two, the first Release leaves
  // one (returns false, HasOneRef holds), and the second drops to zero, returns true and deletes
  // it.
  auto* raw = new Counted(&live);
  raw->AddRef();
  raw->AddRef();
  EXPECT_FALSE(raw->Release());
  EXPECT_TRUE(raw->HasOneRef());
  EXPECT_TRUE(raw->Release());
  EXPECT_EQ(live, 0);
}

TEST(CefListValue, TypesAndBounds) {
  CefRefPtr<CefListValue> list = CefListValue::Create();
  EXPECT_EQ(list->GetSize(), 0u);
  EXPECT_EQ(list->GetType(0), VTYPE_INVALID);
  ASSERT_TRUE(list->SetInt(0, -2147483647 - 1));
  ASSERT_TRUE(list->SetBool(1, true));
  // Setting index 3 on a two-entry list grows it to four and fills index 2 with a null.
  ASSERT_TRUE(list->SetString(3, "t\xC3\xA9xt"));  // grows with a null at 2
  EXPECT_EQ(list->GetSize(), 4u);
  EXPECT_EQ(list->GetType(0), VTYPE_INT);
  EXPECT_EQ(list->GetType(1), VTYPE_BOOL);
  EXPECT_EQ(list->GetType(2), VTYPE_NULL);
  EXPECT_EQ(list->GetType(3), VTYPE_STRING);
  // One past the end is VTYPE_INVALID, which is not the same as the VTYPE_NULL filler.
  EXPECT_EQ(list->GetType(4), VTYPE_INVALID);
  EXPECT_EQ(list->GetInt(0), -2147483647 - 1);
  EXPECT_TRUE(list->GetBool(1));
  EXPECT_EQ(list->GetString(3).ToWString(), L"t\u00e9xt");
  // A getter of another type, or past the end, gives the empty value.
  EXPECT_EQ(list->GetInt(3), 0);
  EXPECT_FALSE(list->GetBool(0));
  EXPECT_TRUE(list->GetString(0).empty());
  EXPECT_EQ(list->GetInt(99), 0);
  EXPECT_EQ(list->GetList(1), nullptr);
  // Overwriting changes the type.
  ASSERT_TRUE(list->SetString(0, "x"));
  EXPECT_EQ(list->GetType(0), VTYPE_STRING);
  // Remove shifts later entries down: the string at 3 moves to 2. Removing past the end fails.
  EXPECT_TRUE(list->Remove(2));
  EXPECT_FALSE(list->Remove(9));
  EXPECT_EQ(list->GetType(2), VTYPE_STRING);
  // Shrinking to one entry drops indices 1 and 2.
  EXPECT_TRUE(list->SetSize(1));
  EXPECT_EQ(list->GetSize(), 1u);
}

TEST(CefListValue, NestedListsAreCopiedIn) {
  CefRefPtr<CefListValue> events = CefListValue::Create();
  events->SetString(0, "a");
  CefRefPtr<CefListValue> list = CefListValue::Create();
  ASSERT_TRUE(list->SetList(0, events));
  // This later change does not show in list, so SetList stored a copy of events.
  events->SetString(0, "changed later");
  EXPECT_EQ(list->GetType(0), VTYPE_LIST);
  EXPECT_EQ(list->GetList(0)->GetString(0), CefString("a"));
  // Inserting a list into itself and inserting a null list are both refused.
  EXPECT_FALSE(list->SetList(1, list));
  EXPECT_FALSE(list->SetList(1, nullptr));
}

TEST(CefProcessMessage, DeliveredCopyIsReadOnlyAndIndependent) {
  EXPECT_EQ(CefProcessMessage::Create(""), nullptr);
  CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("isisd");
  ASSERT_TRUE(message);
  CefRefPtr<CefListValue> args = message->GetArgumentList();
  args->SetInt(0, 2);
  CefRefPtr<CefListValue> nested = CefListValue::Create();
  nested->SetString(0, "e");
  args->SetList(1, nested);
  // The delivered copy is a snapshot: setting 7 afterwards still leaves 2 in it.
  CefRefPtr<CefProcessMessage> delivered = message->CopyForDelivery();
  args->SetInt(0, 7);
  EXPECT_EQ(delivered->GetName(), CefString("isisd"));
  EXPECT_TRUE(delivered->IsReadOnly());
  EXPECT_EQ(delivered->GetArgumentList()->GetInt(0), 2);
  EXPECT_FALSE(delivered->GetArgumentList()->SetInt(0, 3));
  // Read-only reaches nested lists too, not just the top-level argument list.
  EXPECT_FALSE(delivered->GetArgumentList()->GetList(1)->SetString(0, "x"));
  EXPECT_FALSE(delivered->GetArgumentList()->Clear());
  // A copy of a received message can be filled again.
  CefRefPtr<CefProcessMessage> again = delivered->Copy();
  EXPECT_FALSE(again->IsReadOnly());
  EXPECT_TRUE(again->GetArgumentList()->SetInt(0, 3));
}

}  // namespace
