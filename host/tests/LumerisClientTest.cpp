// The container client: which request each operation sends (name, sender, payload keys and JSON kinds), and
// how replies are reduced to results and out values, over a scripted bus.
#include "host/LumerisClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "modulesdk/testing/ScriptedBus.h"
#include "logging/testing/RecordingLogger.h"
#include "modulesdk/RapidJson.h"
#include "platform/Text.h"
#include "platform/testing/TempRegistryRoot.h"

using namespace Orvex;
using Orvex::testing::Answer;
using Orvex::testing::ScriptedBus;

namespace {

// The payload's members as sorted "key=<JSON text>" entries, so 1.0 and 1, "5" and 5 differ.
std::string Canon(const std::wstring& payload) {
  // Converts the payload to UTF-8 before parsing. Anything that is not a JSON object gives a fixed
  // marker, so the comparison fails with a readable value.
  rapidjson::Document doc;
  doc.Parse(plat::WideToUtf8Lossy(payload).c_str());
  if (doc.HasParseError() || !doc.IsObject()) return "<not an object>";
  std::vector<std::string> members;
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // Re-serializing each value keeps its JSON kind: the writer prints a double 1.0 as 1.0 but an
    // integer as 1, and a string with its quotes.
    it->value.Accept(writer);
    members.push_back(std::string(it->name.GetString()) + "=" + buffer.GetString());
  }
  // Sorting makes the result independent of member order. For example, {"windowID":"W1","url":"u"}
  // gives url="u";windowID="W1".
  std::sort(members.begin(), members.end());
  std::string out;
  for (const auto& m : members) out += (out.empty() ? "" : ";") + m;
  return out;
}

// Each case gets a fresh scripted bus. The test keeps its own pointer to the bus so it can read
// the requests the client sent.
struct Fixture {
  std::shared_ptr<ScriptedBus> bus = std::make_shared<ScriptedBus>();
  LumerisClient client{bus};
};

// payload is the expected Canon form of the request's payload.
struct ShapeCase {
  const char* label;
  std::function<void(Lumeris&)> call;
  const wchar_t* name;  // empty: no request at all
  const char* payload;
};

}  // namespace

// Beyond names, the cases pin value handling. The maximum 64-bit bundle id goes out as an unsigned
// number. A window location of 4294967295 goes out as -1, while a height of 4294967291 stays
// unsigned. updateWindowProperties replaces the windowID inside the given properties (X becomes
// W1) and sends nothing for a non-object. The title é is sent as UTF-8. setWindowIcon and
// setWindowData send no request at all.
TEST(LumerisClient, EachOperationSendsItsRequestShape) {
  const std::wstring w = L"W1";
  const std::uint64_t t = 5000;
  const ShapeCase cases[] = {
      {"openURL", [&](Lumeris& c) { c.openURL(w, L"https://package/a.html", t); }, L"UI_CONTAINER.OPEN_URL",
       "url=\"https://package/a.html\";windowID=\"W1\""},
      {"attachResourceBundle", [&](Lumeris& c) { c.attachResourceBundle(w, L"/p/x.pam", t); },
       L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE", "pamFile=\"/p/x.pam\";windowID=\"W1\""},
      {"getResourceBundleId", [&](Lumeris& c) { std::uint64_t id = 0; c.getResourceBundleId(w, L"x.pam", id, t); },
       L"UI_CONTAINER.GET_RESOURCE_BUNDLE_ID", "pamFile=\"x.pam\";windowID=\"W1\""},
      {"removeResourceBundle", [&](Lumeris& c) { c.removeResourceBundle(w, 18446744073709551615ull, t); },
       L"UI_CONTAINER.REMOVE_RESOURCE_BUNDLE", "bundleID=18446744073709551615;windowID=\"W1\""},
      {"createWindow with id",
       [&](Lumeris& c) {
         std::wstring out;
         c.createWindow(out, L"LumerisHost.T1", L"Title", L"T1", false, t);
       },
       L"UI_CONTAINER.CREATE_WINDOW",
       "moduleName=\"LumerisHost.T1\";title=\"Title\";windowID=\"T1\";windowStyles={\"taskBarEntry\":false}"},
      {"createWindow without id",
       [&](Lumeris& c) {
         std::wstring out;
         c.createWindow(out, L"M", L"", true, t);
       },
       L"UI_CONTAINER.CREATE_WINDOW", "moduleName=\"M\";title=\"\";windowStyles={\"taskBarEntry\":true}"},
      {"destroyWindow", [&](Lumeris& c) { bool p; c.destroyWindow(w, p, t); }, L"UI_CONTAINER.DESTROY_WINDOW",
       "windowID=\"W1\""},
      {"minimizeWindow", [&](Lumeris& c) { c.minimizeWindow(w, t); }, L"UI_CONTAINER.MINIMIZE_WINDOW",
       "windowID=\"W1\""},
      {"maximizeWindow", [&](Lumeris& c) { c.maximizeWindow(w, t); }, L"UI_CONTAINER.MAXIMIZE_WINDOW",
       "windowID=\"W1\""},
      {"restoreWindow", [&](Lumeris& c) { c.restoreWindow(w, t); }, L"UI_CONTAINER.RESTORE_WINDOW",
       "windowID=\"W1\""},
      {"bringWindowToTop", [&](Lumeris& c) { c.bringWindowToTop(w, t); }, L"UI_CONTAINER.BRING_WINDOW_TO_TOP",
       "windowID=\"W1\""},
      {"sendWindowToBack", [&](Lumeris& c) { c.sendWindowToBack(w, t); }, L"UI_CONTAINER.SEND_WINDOW_TO_BACK",
       "windowID=\"W1\""},
      {"setFocusToWindow", [&](Lumeris& c) { c.setFocusToWindow(w, t); }, L"UI_CONTAINER.SET_FOCUS_TO_WINDOW",
       "windowID=\"W1\""},
      {"setWindowPosition", [&](Lumeris& c) { c.setWindowPosition(w, -10, 20, t); },
       L"UI_CONTAINER.SET_WINDOW_PROPERTIES", "positionX=-10;positionY=20;windowID=\"W1\""},
      {"centerWindow", [&](Lumeris& c) { c.centerWindow(w, t); }, L"UI_CONTAINER.SET_WINDOW_PROPERTIES",
       "isCentered=true;windowID=\"W1\""},
      {"setWindowLocation", [&](Lumeris& c) { c.setWindowLocation(w, 3, t); }, L"UI_CONTAINER.SET_WINDOW_PROPERTIES",
       "windowID=\"W1\";windowLocation=3"},
      {"setWindowLocation of minus one", [&](Lumeris& c) { c.setWindowLocation(w, 4294967295u, t); },
       L"UI_CONTAINER.SET_WINDOW_PROPERTIES", "windowID=\"W1\";windowLocation=-1"},
      {"showWindow", [&](Lumeris& c) { c.showWindow(w, t); }, L"UI_CONTAINER.SET_WINDOW_PROPERTIES",
       "isShown=true;windowID=\"W1\""},
      {"hideWindow", [&](Lumeris& c) { c.hideWindow(w, t); }, L"UI_CONTAINER.SET_WINDOW_PROPERTIES",
       "isShown=false;windowID=\"W1\""},
      {"setWindowSize", [&](Lumeris& c) { c.setWindowSize(w, 900, 4294967291u, t); },
       L"UI_CONTAINER.SET_WINDOW_PROPERTIES", "height=4294967291;width=900;windowID=\"W1\""},
      {"updateWindowProperties",
       [&](Lumeris& c) { c.updateWindowProperties(w, L"{\"title\":\"T\",\"isShown\":true,\"windowID\":\"X\"}", t); },
       L"UI_CONTAINER.SET_WINDOW_PROPERTIES", "isShown=true;title=\"T\";windowID=\"W1\""},
      {"updateWindowProperties with no object", [&](Lumeris& c) { c.updateWindowProperties(w, L"[1]", t); }, L"",
       ""},
      {"setWindowTitle", [&](Lumeris& c) { c.setWindowTitle(w, L"A \u00e9", t); },
       L"UI_CONTAINER.SET_WINDOW_PROPERTIES", "title=\"A \xc3\xa9\";windowID=\"W1\""},
      {"setWindowHeight", [&](Lumeris& c) { c.setWindowHeight(w, 600, t); }, L"UI_CONTAINER.SET_WINDOW_PROPERTIES",
       "height=600;windowID=\"W1\""},
      {"setWindowWidth", [&](Lumeris& c) { c.setWindowWidth(w, 900, t); }, L"UI_CONTAINER.SET_WINDOW_PROPERTIES",
       "width=900;windowID=\"W1\""},
      {"setWindowMinimumSize", [&](Lumeris& c) { c.setWindowMinimumSize(w, 1, 2, t); },
       L"UI_CONTAINER.SET_WINDOW_PROPERTIES", "minimumHeight=2;minimumWidth=1;windowID=\"W1\""},
      {"setWindowMinimumWidth", [&](Lumeris& c) { c.setWindowMinimumWidth(w, 1, t); },
       L"UI_CONTAINER.SET_WINDOW_PROPERTIES", "minimumWidth=1;windowID=\"W1\""},
      {"setWindowMinimumHeight", [&](Lumeris& c) { c.setWindowMinimumHeight(w, 2, t); },
       L"UI_CONTAINER.SET_WINDOW_PROPERTIES", "minimumHeight=2;windowID=\"W1\""},
      {"setWindowMaximumSize", [&](Lumeris& c) { c.setWindowMaximumSize(w, 3, 4, t); },
       L"UI_CONTAINER.SET_WINDOW_PROPERTIES", "maximumHeight=4;maximumWidth=3;windowID=\"W1\""},
      {"setWindowMaximumWidth", [&](Lumeris& c) { c.setWindowMaximumWidth(w, 3, t); },
       L"UI_CONTAINER.SET_WINDOW_PROPERTIES", "maximumWidth=3;windowID=\"W1\""},
      {"setWindowMaximumHeight", [&](Lumeris& c) { c.setWindowMaximumHeight(w, 4, t); },
       L"UI_CONTAINER.SET_WINDOW_PROPERTIES", "maximumHeight=4;windowID=\"W1\""},
      {"setProgressValue keeps a float", [&](Lumeris& c) { c.setProgressValue(w, 1.0, t); },
       L"UI_CONTAINER.SET_WINDOW_PROPERTIES", "progressValue=1.0;windowID=\"W1\""},
      {"setWindowIcon sends nothing", [&](Lumeris& c) { c.setWindowIcon(w, L"icon.ico", t); }, L"", ""},
      {"setDragRegion", [&](Lumeris& c) { c.setDragRegion(w, 30, 40, t); }, L"UI_CONTAINER.SET_WINDOW_PROPERTIES",
       "dragRegionHeight=40;dragRegionWidth=30;windowID=\"W1\""},
      {"setWindowData sends nothing", [&](Lumeris& c) { c.setWindowData(w, L"{}"); }, L"", ""},
      {"getWindowPosition", [&](Lumeris& c) { std::int32_t x, y; c.getWindowPosition(w, x, y, t); },
       L"UI_CONTAINER.GET_WINDOW_PROPERTIES", "windowID=\"W1\""},
      {"getWindowZPosition", [&](Lumeris& c) { bool top; c.getWindowZPosition(w, top, t); },
       L"UI_CONTAINER.GET_WINDOW_IS_TOP", "windowID=\"W1\""},
      {"getWindowTitle", [&](Lumeris& c) { std::wstring s; c.getWindowTitle(w, s, t); },
       L"UI_CONTAINER.GET_WINDOW_PROPERTIES", "windowID=\"W1\""},
  };
  // Each case runs on its own fixture, so exactly one request, or none, is expected from that
  // single call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    c.call(f.client);
    const auto requests = f.bus->Requests();
    // An empty expected name marks an operation that must not reach the bus.
    if (std::wstring(c.name).empty()) {
      EXPECT_TRUE(requests.empty());
      continue;
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]->getName(), c.name);
    // The sender of every request is the client's fixed name, LumerisClient.
    EXPECT_EQ(requests[0]->getSender(), L"LumerisClient");
    EXPECT_EQ(Canon(requests[0]->getPayload()), c.payload);
  }
}

// Only a reply whose status is the JSON bool true counts as success: 1, a missing key, non-JSON
// text, a time-out or a refused send all give false. destroyWindow also reports the reply's
// inprogress flag.
TEST(LumerisClient, CommonRequestsReduceTheReplyToItsStatus) {
  struct Case {
    const char* label;
    Answer answer;
    bool result;
    bool inProgress;
  } cases[] = {
      {"status true", Answer::Reply(L"{\"status\":true}"), true, false},
      {"status false", Answer::Reply(L"{\"status\":false}"), false, false},
      {"status missing", Answer::Reply(L"{\"windowID\":\"W1\"}"), false, false},
      {"status not a bool", Answer::Reply(L"{\"status\":1}"), false, false},
      {"payload not JSON", Answer::Reply(L"status: true"), false, false},
      {"no reply", Answer::TimeOut(), false, false},
      {"send refused", Answer::SendFails(), false, false},
      {"destroy already running", Answer::Reply(L"{\"status\":false,\"inprogress\":true}"), false, true},
      {"destroy accepted", Answer::Reply(L"{\"status\":true,\"inprogress\":false}"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    // The same answer is given to every request of the case.
    f.bus->script = [&](const Message&) { return c.answer; };
    EXPECT_EQ(f.client.minimizeWindow(L"W1", 10), c.result);
    // The out flag starts as the opposite of the expected value, so the check proves destroyWindow
    // wrote it. Where the reply has no inprogress key, or there is no reply, it is written as
    // false.
    bool inProgress = !c.inProgress;
    EXPECT_EQ(f.client.destroyWindow(L"W1", inProgress, 10), c.result);
    EXPECT_EQ(inProgress, c.inProgress);
  }
}

// Every container answers an attach, those of other windows with status true; only the answer of the
// client's own window counts, and when another window's answer came first the own container is asked.
TEST(LumerisClient, AttachTakesOnlyTheOwnWindowsAnswer) {
  // The first case shows the window comparison here ignores case: w1 is taken as the own window
  // W1, and no follow-up is sent. A refusal from another window (W2, false) also leads to the
  // follow-up, whose reply then decides the result.
  struct Case {
    const char* label;
    Answer attach;
    Answer bundleId;  // the own container's answer to the follow-up, when one is sent
    bool result;
    std::size_t requests;
  } cases[] = {
      {"own window attached", Answer::Reply(L"{\"status\":true,\"windowID\":\"w1\"}"), Answer::TimeOut(), true, 1},
      {"own window refused", Answer::Reply(L"{\"status\":false,\"windowID\":\"W1\"}"), Answer::TimeOut(), false, 1},
      {"other window first, own refused", Answer::Reply(L"{\"status\":true,\"windowID\":\"W2\"}"),
       Answer::Reply(L"{\"status\":false,\"windowID\":\"W1\"}"), false, 2},
      {"other window first, own attached", Answer::Reply(L"{\"status\":true,\"windowID\":\"W2\"}"),
       Answer::Reply(L"{\"status\":true,\"windowID\":\"W1\",\"bundleID\":3}"), true, 2},
      {"other window first, own silent", Answer::Reply(L"{\"status\":true,\"windowID\":\"W2\"}"),
       Answer::TimeOut(), false, 2},
      {"other window refuses", Answer::Reply(L"{\"status\":false,\"windowID\":\"W2\"}"),
       Answer::Reply(L"{\"status\":true,\"windowID\":\"W1\",\"bundleID\":3}"), true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    // The attach request gets c.attach, and any other request (the follow-up) gets c.bundleId.
    f.bus->script = [&](const Message& m) {
      return m.getName() == L"UI_CONTAINER.ATTACH_RESOURCE_BUNDLE" ? c.attach : c.bundleId;
    };
    EXPECT_EQ(f.client.attachResourceBundle(L"W1", L"/p/x.pam", 50), c.result);
    const auto requests = f.bus->Requests();
    ASSERT_EQ(requests.size(), c.requests);
    // The follow-up asks the own container for the bundle id of the same package and window.
    if (c.requests == 2) {
      EXPECT_EQ(requests[1]->getName(), L"UI_CONTAINER.GET_RESOURCE_BUNDLE_ID");
      EXPECT_EQ(Canon(requests[1]->getPayload()), "pamFile=\"/p/x.pam\";windowID=\"W1\"");
    }
  }
}

// Out values are written only when status is true and every value is present with the right kind.
// Otherwise "old" and 1 stay as they were. A failure line at level 2 is logged only for an
// explicit false status.
TEST(LumerisClient, CreateAndBundleIdReadTheirValueOnlyFromATrueReply) {
  ETWLogging::testing::ScopedRecordingLogger log;
  struct Case {
    const char* label;
    Answer answer;
    bool result;
    const wchar_t* windowId;  // out id afterwards
    std::uint64_t bundleId;   // out id afterwards
    bool failureLine;
  } cases[] = {
      {"true with values", Answer::Reply(L"{\"status\":true,\"windowID\":\"T1\",\"bundleID\":7}"), true, L"T1", 7,
       false},
      {"true without values", Answer::Reply(L"{\"status\":true}"), false, L"old", 1, false},
      {"false", Answer::Reply(L"{\"status\":false,\"windowID\":\"T1\",\"bundleID\":7}"), false, L"old", 1, true},
      {"status missing", Answer::Reply(L"{\"windowID\":\"T1\",\"bundleID\":7}"), false, L"old", 1, false},
      {"payload not JSON", Answer::Reply(L"nope"), false, L"old", 1, false},
      {"no reply", Answer::TimeOut(), false, L"old", 1, false},
      {"bundle id of the wrong kind", Answer::Reply(L"{\"status\":true,\"windowID\":5,\"bundleID\":-7}"), false,
       L"old", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The recording logger spans the whole loop, so it is cleared for each case.
    log.logger().Clear();
    Fixture f;
    f.bus->script = [&](const Message&) { return c.answer; };
    std::wstring windowId = L"old";
    // Both createWindow overloads read the same reply, so each must leave windowId alike.
    EXPECT_EQ(f.client.createWindow(windowId, L"M", L"", L"T1", true, 10), c.result);
    EXPECT_EQ(windowId, c.windowId);
    windowId = L"old";
    EXPECT_EQ(f.client.createWindow(windowId, L"M", L"", true, 10), c.result);
    EXPECT_EQ(windowId, c.windowId);
    std::uint64_t bundleId = 1;
    EXPECT_EQ(f.client.getResourceBundleId(L"W1", L"x.pam", bundleId, 10), c.result);
    EXPECT_EQ(bundleId, c.bundleId);
    EXPECT_EQ(log.logger().Has(2, L"Create Window failed"), c.failureLine);
    EXPECT_EQ(log.logger().Has(2, L"getResourceBundleId failed"), c.failureLine);
    // Outside the explicit-false case, the client logs nothing at all for these calls.
    if (!c.failureLine) {
      EXPECT_TRUE(log.logger().Entries().empty());
    }
  }
}

// Every query succeeds and writes its values even though the reply's status is false.
TEST(LumerisClient, QueriesWriteWhatTheyReadAndIgnoreStatus) {
  Fixture f;
  f.bus->script = [](const Message&) {
    return Answer::Reply(
        L"{\"status\":false,\"positionX\":-4,\"positionY\":5,\"width\":900,\"height\":600,\"minimumWidth\":1,"
        L"\"minimumHeight\":2,\"maximumWidth\":3,\"maximumHeight\":4,\"progressValue\":0.5,\"title\":\"T\","
        L"\"windowIsTop\":true}");
  };
  std::int32_t x = 0, y = 0;
  EXPECT_TRUE(f.client.getWindowPosition(L"W1", x, y, 10));
  EXPECT_EQ(x, -4);
  EXPECT_EQ(y, 5);
  std::uint32_t a = 0, b = 0;
  EXPECT_TRUE(f.client.getWindowSize(L"W1", a, b, 10));
  EXPECT_EQ(a, 900u);
  EXPECT_EQ(b, 600u);
  EXPECT_TRUE(f.client.getWindowMinimumSize(L"W1", a, b, 10));
  EXPECT_EQ(a * 10 + b, 12u);
  EXPECT_TRUE(f.client.getWindowMaximumSize(L"W1", a, b, 10));
  EXPECT_EQ(a * 10 + b, 34u);
  double progress = 0;
  EXPECT_TRUE(f.client.getProgressValue(L"W1", progress, 10));
  EXPECT_EQ(progress, 0.5);
  std::wstring title;
  EXPECT_TRUE(f.client.getWindowTitle(L"W1", title, 10));
  EXPECT_EQ(title, L"T");
  bool top = false;
  EXPECT_TRUE(f.client.getWindowZPosition(L"W1", top, 10));
  EXPECT_TRUE(top);
}

// Values are read in order, and each is written as soon as it reads. positionX is written before
// the missing positionY fails the call. Kind checks fail before writing: 1.5 leaves width at 3,
// and an integer 1 leaves progress at 2.
TEST(LumerisClient, AQueryMissingItsSecondValueFailsAfterWritingTheFirst) {
  ETWLogging::testing::ScopedRecordingLogger log;
  Fixture f;
  f.bus->script = [](const Message&) { return Answer::Reply(L"{\"positionX\":7,\"width\":1.5,\"progressValue\":1}"); };
  std::int32_t x = 0, y = 9;
  EXPECT_FALSE(f.client.getWindowPosition(L"W1", x, y, 10));
  EXPECT_EQ(x, 7);
  EXPECT_EQ(y, 9);
  std::uint32_t width = 3, height = 4;
  EXPECT_FALSE(f.client.getWindowSize(L"W1", width, height, 10));  // 1.5 is no unsigned number
  EXPECT_EQ(width, 3u);
  double progress = 2;
  EXPECT_FALSE(f.client.getProgressValue(L"W1", progress, 10));  // 1 is an integer, not a stored double
  EXPECT_EQ(progress, 2);

  bool top = true;
  EXPECT_FALSE(f.client.getWindowZPosition(L"W1", top, 10));
  EXPECT_TRUE(log.logger().Has(1, L"request failed"));
  f.bus->script = [](const Message&) { return Answer::Reply(L"{"); };
  EXPECT_FALSE(f.client.getWindowZPosition(L"W1", top, 10));
  EXPECT_TRUE(log.logger().Has(1, L"reply could not decode data for getWindowZPosition"));
  // Clearing here makes the next check prove that a time-out alone logs "request failed" at level
  // 1. top keeps its starting true through all three failures.
  log.logger().Clear();
  f.bus->script = [](const Message&) { return Answer::TimeOut(); };
  EXPECT_FALSE(f.client.getWindowZPosition(L"W1", top, 10));
  EXPECT_TRUE(log.logger().Has(1, L"request failed"));
  EXPECT_TRUE(top);
}

class LumerisClientInstance : public TempRegistryRoot {};

// With no bus library, getInstance gives null and logs the caught exception at level 4.
TEST_F(LumerisClientInstance, WithoutTheBusLibraryLogsAndGivesNothing) {
  // The test program has no bus library beside it and the empty machine root no installation.
  ETWLogging::testing::ScopedRecordingLogger log;
  EXPECT_EQ(LumerisClient::getInstance(), nullptr);
  EXPECT_TRUE(log.logger().Has(4, L"Failed to create lumeris client. Caught ModuleException - what:"));
}
