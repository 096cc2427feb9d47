// The event catalogue's texts, the sending pattern, and the shared "was sent" check that other tests rely on.
#include <gtest/gtest.h>

#include <string>

#include "AnalyticsAPI/Catalogue.h"
#include "AnalyticsAPI/Event.h"
#include "AnalyticsAPI/testing/EventRecorder.h"

namespace {

using Orvex::Analytics::EventDefinition;
using Orvex::Analytics::SendEvent;
using Orvex::Analytics::testing::ScopedEventRecorder;
namespace Events = Orvex::Analytics::Events;

// Row i describes the catalogue entry at index i, so the table order must follow Events::All().
TEST(AnalyticsCatalogue, EveryRowSendsItsNameActionAndDimensions) {
  struct Row {
    const wchar_t* name;
    const wchar_t* action;
    Orvex::Analytics::testing::Dimensions extra;
  };
  const Row rows[] = {
      {L"Olvet.Chromium.Failed.DLL.Lookup", L"Missing DLL Regkey", {{L"Hit.Result", L"MODULE_STATUS_NOT_FOUND"}}},
      {L"Olvet.Chromium.Failed.DLL.Load", L"Missing DLL", {}},
      {L"Olvet.Chromium.Failed.PAM.Load", L"LoadPAM Failed", {{L"Trigger", L"/opt/a.pam"}}},
      {L"Olvet.Chromium.Failed.PAM.NotFound", L"PAM Not Found", {{L"Trigger", L"/opt/b.pam"}}},
      {L"Olvet.Chromium.Failed.CEF.Resources.Load", L"Missing resources.pam", {}},
      {L"Olvet.Chromium.Failed.CEF.Initialize", L"CEFInitialize Failed", {}},
      {L"Olvet.Chromium.Failed.CEF.openURL", L"openURL Failed", {{L"Hit.Result", L"null browser"}}},
      {L"Olvet.Chromium.Blocked.URL.ParseFailure", L"url parse failure", {{L"Trigger", L"ht!tp"}}},
      {L"Olvet.Chromium.Blocked.URL.ParseFailure.Host", L"bad hostname", {{L"Trigger", L"https://"}}},
      {L"Olvet.Chromium.Blocked.URL.Scheme", L"bad scheme", {{L"Trigger", L"ftp://x"}}},
      {L"Olvet.Chromium.Blocked.URL.Remote", L"domain not in whitelisted", {{L"Trigger", L"https://x.test/"}}},
      {L"Olvet.Chromium.Delegate.AbnormalTermination", L"delegate process terminated",
       {{L"Trigger", L"https%3A%2F%2Fresources%2F"}}},
      {L"Olvet.Chromium.Delegate.Killed", L"delegate process was killed", {{L"Trigger", L"u"}}},
      {L"Olvet.Chromium.Delegate.Crashed", L"delegate process crashed", {{L"Trigger", L"u"}}},
      {L"Olvet.Chromium.CriticalError", L"critical error handler called", {{L"Hit.Result", L"page said"}}},
      {L"Olvet.Chromium.SendClientError", L"error sending to delegate", {{L"Hit.Result", L"3"}}},
      {L"Olvet.Chromium.Delegate.BlockedJavascript", L"blocked javascript",
       {{L"Trigger", L"https%3A%2F%2Fevil"}, {L"Feature", L"publish"}}},
      {L"Olvet.Chromium.Delegate.UncaughtJSException", L"uncaught javascript exception",
       {{L"Hit.Result", L"TypeError"}, {L"Trigger", L"page.js"}}},
      {L"Olvet.Chromium.SendDelegateError", L"error sending to browser", {{L"Hit.Result", L"2"}}},
      {L"Olvet.Chromium.Delegate.UnhandledCppException", L"delegate Execute cpp exception",
       {{L"Hit.Result", L"bad_alloc"}}},
      {L"Olvet.Chromium.Delegate.UnhandledMainException", L"delegate main crash", {}},
      {L"Olvet.Chromium.Delegate.UnhandledSEHException", L"delegate Execute SEH exception", {{L"Hit.Result", L"11"}}},
  };
  const auto all = Events::All();
  // Stops the test when the catalogue gains or loses an entry, before rows[i] could be read out of
  // range.
  ASSERT_EQ(all.size(), std::size(rows));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Row& row = rows[i];
    // Tags each failure inside the loop with its row index.
    SCOPED_TRACE(testing::Message() << "row " << i);
    EXPECT_EQ(std::wstring(all[i].name), row.name);
    EXPECT_EQ(std::wstring(all[i].action), row.action);

    // A fresh recorder per row makes the count see only this row's send. Its destruction at the
    // end of the iteration restores the previous delivery.
    ScopedEventRecorder events;
    SendEvent(all[i], row.extra);
    EXPECT_EQ(events.Count(), 1u);
    // The category is spelled out here, so the test also checks what SendEvent stamps. Because
    // WasSent matches exactly, row.extra must be every caller dimension the entry sends.
    EXPECT_TRUE(events.WasSent(row.name, L"Olvet", row.action, row.extra));
  }
}

// The check must reject every way an event can be sent wrongly.
TEST(AnalyticsCatalogue, WasSentRejectsWrongEvents) {
  // One expectation (this definition with Trigger "p") is checked against every case below.
  const EventDefinition& def = Events::FailedPamLoad;
  struct Case {
    const char* what;
    // Captureless lambdas convert to this plain function pointer, so the case table needs no
    // std::function.
    void (*send)();
  };
  // Each case departs from that expectation in a single way. "missing trigger" fails with no
  // "Trigger", and "unexpected dimension" fails on the extra Hit.Result.
  const Case cases[] = {
      {"nothing sent", [] {}},
      {"other event", [] { SendEvent(Events::FailedPamNotFound, {{L"Trigger", L"p"}}); }},
      {"wrong trigger", [] { SendEvent(Events::FailedPamLoad, {{L"Trigger", L"q"}}); }},
      {"missing trigger", [] { SendEvent(Events::FailedPamLoad); }},
      {"unexpected dimension",
       [] { SendEvent(Events::FailedPamLoad, {{L"Trigger", L"p"}, {L"Hit.Result", L"x"}}); }},
      {"wrong category",
       [] {
         // Built by hand with CEvent so the category or action can differ from what SendEvent
         // would stamp.
         Orvex::Analytics::v2::CEvent ev(Events::FailedPamLoad.name);
         ev.Category(L"Other").Action(Events::FailedPamLoad.action).NotInteractive().NotUserInitiated();
         ev.Trigger(L"p").Send();
       }},
      {"wrong action",
       [] {
         Orvex::Analytics::v2::CEvent ev(Events::FailedPamLoad.name);
         ev.Category(L"Olvet").Action(L"Load Failed").NotInteractive().NotUserInitiated().Trigger(L"p").Send();
       }},
      {"interactive left out",
       [] {
         Orvex::Analytics::v2::CEvent ev(Events::FailedPamLoad.name);
         // NotInteractive is not called, so the Interactive "false" that WasSent always expects
         // must not be met.
         ev.Category(L"Olvet").Action(Events::FailedPamLoad.action).NotUserInitiated().Trigger(L"p").Send();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh recorder per case, so no earlier case's event can satisfy the check.
    ScopedEventRecorder events;
    c.send();
    EXPECT_FALSE(events.WasSent(def, {{L"Trigger", L"p"}}));
  }
  // The positive path: NotSent holds before the send, WasSent after it, and NotSent then fails.
  ScopedEventRecorder events;
  EXPECT_TRUE(events.NotSent(def));
  SendEvent(def, {{L"Trigger", L"p"}});
  EXPECT_TRUE(events.WasSent(def, {{L"Trigger", L"p"}}));
  EXPECT_FALSE(events.NotSent(def));
}

// The inner recorder replaces the outer one; its destructor puts the outer back. The outer
// therefore saw nothing from the inner scope, yet still receives the send that follows.
TEST(AnalyticsCatalogue, RecordersNestAndRestore) {
  ScopedEventRecorder outer;
  {
    ScopedEventRecorder inner;
    SendEvent(Events::FailedDllLoad);
    EXPECT_EQ(inner.Count(), 1u);
  }
  EXPECT_EQ(outer.Count(), 0u);
  SendEvent(Events::FailedDllLoad);
  EXPECT_EQ(outer.Count(Events::FailedDllLoad.name), 1u);
}

}  // namespace
