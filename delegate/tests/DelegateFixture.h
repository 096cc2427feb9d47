// Test support for the delegate on the fake engine: a browser whose client records the render side's process
// messages, the delegate's application attached as the render process, and helpers to call natives and answer.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AnalyticsAPI/testing/EventRecorder.h"
#include "cef/cef_app.h"
#include "cef/cef_client.h"
#include "cef/cef_parser.h"
#include "cef/fake/fake_engine.h"
#include "delegate/DelegateApp.h"
#include "logging/testing/RecordingLogger.h"
#include "modulesdk/wrappers/RegistryAPI.h"
#include "pamsdk/ResourceManager.h"
#include "pamwriter/PAMWriter.h"

namespace delegate_test {

using cef_fake::FakeV8Value;

// Records every process message that reaches the browser side.
class RecordingClient : public CefClient {
 public:
  bool OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefProcessId, CefRefPtr<CefProcessMessage> message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(message);
    return true;
  }
  std::vector<CefRefPtr<CefProcessMessage>> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(received_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<CefRefPtr<CefProcessMessage>> received_;
  IMPLEMENT_REFCOUNTING(RecordingClient);
};

// The CEF folder value, or none.
class FakeRegistry : public Orvex::RegistryAPI {
 public:
  std::uint32_t readString(const std::wstring& key, const std::wstring& name, std::wstring& value) override {
    ++reads;
    if (!cefFolder || key != L"SOFTWARE\\Tavrix\\CEF" || name != L"Install Dir") return 0x80000002;
    value = *cefFolder;
    return 0;
  }
  std::optional<std::wstring> cefFolder;
  int reads = 0;
};

// A temporary folder made the current directory for the scope.
class ScopedTempCwd {
 public:
  ScopedTempCwd() : previous_(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "delegate-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
    std::filesystem::current_path(path_);
  }
  ~ScopedTempCwd() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

// Writes a signed package holding the given files; false in a build without a signing key.
inline bool WritePackage(const std::filesystem::path& path,
                         const std::vector<std::pair<std::wstring, std::string>>& files) {
  static std::unique_ptr<pamwriter::Signer> signer = pamwriter::Signer::FromPemFile(PAM_TEST_SIGNING_KEY);
  if (!signer) return false;
  pamwriter::Package package;
  for (const auto& [name, content] : files) package.AddFile(name, pamwriter::Bytes(content.begin(), content.end()));
  return pamwriter::WriteFile(path.string(), pamwriter::Build(package.Lay(4, false), signer.get()));
}

inline CefRefPtr<CefV8Value> Str(const std::string& s) { return CefV8Value::CreateString(s); }
inline CefRefPtr<CefV8Value> Int(int v) { return CefV8Value::CreateInt(v); }
inline CefRefPtr<CefV8Value> Num(double v) { return CefV8Value::CreateDouble(v); }
inline CefRefPtr<CefV8Value> Bool(bool v) { return CefV8Value::CreateBool(v); }
inline CefRefPtr<FakeV8Value> Fn(const std::string& name = "fn") { return FakeV8Value::CreateRecordingFunction(name); }

// What a native call gave the page.
inline std::string Outcome(const CefRefPtr<CefV8Value>& value) {
  if (!value) return "threw";
  if (value->IsUndefined()) return "undefined";
  if (value->IsBool()) return value->GetBoolValue() ? "true" : "false";
  return "other";
}

// A readable form of a message: name(items), items as i:<int>, b:<0|1>, s:<text>.
inline std::string Describe(const CefRefPtr<CefProcessMessage>& message) {
  std::string out = message->GetName().ToString() + "(";
  CefRefPtr<CefListValue> args = message->GetArgumentList();
  for (std::size_t i = 0; i < args->GetSize(); ++i) {
    if (i) out += ",";
    switch (args->GetType(i)) {
      case VTYPE_INT: out += "i:" + std::to_string(args->GetInt(i)); break;
      case VTYPE_BOOL: out += args->GetBool(i) ? "b:1" : "b:0"; break;
      case VTYPE_STRING: out += "s:" + args->GetString(i).ToString(); break;
      default: out += "?"; break;
    }
  }
  return out + ")";
}

// The first argument of each call of a recorded function, as text.
inline std::vector<std::string> CallArgs(const CefRefPtr<FakeV8Value>& fn) {
  std::vector<std::string> out;
  for (const auto& call : fn->calls()) {
    if (call.arguments.empty()) {
      out.push_back("()");
      continue;
    }
    const auto& a = call.arguments[0];
    if (a->IsString())
      out.push_back(a->GetStringValue().ToString());
    else if (a->IsInt())
      out.push_back("i" + std::to_string(a->GetIntValue()));
    else if (a->IsUInt())
      out.push_back("u" + std::to_string(a->GetUIntValue()));
    else
      out.push_back("?");
  }
  return out;
}

class DelegateFixture : public ::testing::Test {
 protected:
  static constexpr const char* kPage = "https://package/index.html";

  void SetUp() override {
    ASSERT_TRUE(CefInitialize(CefMainArgs(), CefSettings(), nullptr, nullptr));
    client_ = new RecordingClient();
  }
  void TearDown() override {
    for (auto& browser : browsers_) browser->GetHost()->CloseBrowser(true);
    engine_->RunUntilIdle();
    CefShutdown();
  }

  // A browser showing `url` in its main frame.
  CefRefPtr<cef_fake::FakeBrowser> OpenPage(const std::string& url = kPage) {
    CefRefPtr<CefBrowser> created =
        CefBrowserHost::CreateBrowserSync(CefWindowInfo(), client_, "about:blank", CefBrowserSettings(), nullptr);
    EXPECT_TRUE(created);
    CefRefPtr<cef_fake::FakeBrowser> browser = engine_->browser(created->GetIdentifier());
    browser->GetMainFrame()->LoadString("<html></html>", url);
    engine_->RunUntilIdle();
    browsers_.push_back(browser);
    return browser;
  }

  // Makes the application (after the pages that exist at the render process's start) and attaches it.
  void StartRenderProcess() {
    resources_ = std::make_shared<Orvex::ResourceManager>();
    registry_ = std::make_shared<FakeRegistry>();
    app_ = new Orvex::Internal::DelegateApp(resources_, registry_);
    engine_->AttachRenderProcess(app_.get());
    engine_->RunUntilIdle();
  }

  CefRefPtr<CefV8Context> Context(const CefRefPtr<cef_fake::FakeBrowser>& browser) {
    return browser->main_frame()->context().get();
  }

  CefRefPtr<CefV8Value> Call(CefRefPtr<CefV8Context> context, const std::string& name, const CefV8ValueList& args) {
    CefRefPtr<CefV8Value> result = engine_->CallNative(context, name, args);
    engine_->RunUntilIdle();
    return result;
  }

  // The messages the render side sent since the last call, described.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& message : client_->Take()) out.push_back(Describe(message));
    return out;
  }

  // An "isism" from the browser side; items: int, bool or string values in order.
  template <class... Items>
  void Answer(const CefRefPtr<cef_fake::FakeBrowser>& browser, const Items&... items) {
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("isism");
    std::size_t index = 0;
    (Put(message->GetArgumentList(), index++, items), ...);
    ASSERT_TRUE(browser->SendProcessMessage(PID_RENDERER, message));
    engine_->RunUntilIdle();
  }

  static void Put(const CefRefPtr<CefListValue>& list, std::size_t index, int value) { list->SetInt(index, value); }
  static void Put(const CefRefPtr<CefListValue>& list, std::size_t index, bool value) { list->SetBool(index, value); }
  static void Put(const CefRefPtr<CefListValue>& list, std::size_t index, const char* value) {
    list->SetString(index, value);
  }

  ETWLogging::testing::ScopedRecordingLogger log_;
  Orvex::Analytics::testing::ScopedEventRecorder events_;
  cef_fake::ScopedFakeEngine engine_;
  CefRefPtr<RecordingClient> client_;
  std::vector<CefRefPtr<cef_fake::FakeBrowser>> browsers_;
  std::shared_ptr<Orvex::ResourceManager> resources_;
  std::shared_ptr<FakeRegistry> registry_;
  CefRefPtr<Orvex::Internal::DelegateApp> app_;
};

}  // namespace delegate_test
