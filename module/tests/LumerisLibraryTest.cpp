// The built module library Lumeris as a manager loads it: exports and version, immediate binding, and
// NewModule's engine checks (no engine registered, an untrusted engine library, a trusted one).
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "AnalyticsAPI/AnalyticsServer.h"
#include "modulesdk/ModuleFunctions.h"
#include "modulesdk/ModuleStatus.h"
#include "platform/Com.h"
#include "platform/Files.h"
#include "platform/testing/TempRegistryRoot.h"

namespace fs = std::filesystem;

namespace {

class LumerisLibrary : public TempRegistryRoot {
 protected:
  void SetUp() override {
    TempRegistryRoot::SetUp();
    library_ = dlopen(LUMERIS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    auto create = reinterpret_cast<ModuleCreateObjectFunction>(dlsym(library_, "CreateObject"));
    ASSERT_NE(create, nullptr);
    table_ = create();
    ASSERT_NE(table_, nullptr);
    // Events reach the collector, which records them in a file.
    records_ = fs::path(root_) / "records.jsonl";
    ASSERT_EQ(plat::RegisterInprocServer(Orvex::Analytics::CLSID_AnalyticsServer, fs::path(COLLECTOR_PATH).wstring()), 0);
    SetString(L"SOFTWARE\\Tavrix\\AnalyticsCollector", L"Record File", records_.wstring());
  }
  void TearDown() override {
    if (library_ != nullptr) dlclose(library_);  // marked never to be unloaded: it stays
    TempRegistryRoot::TearDown();
  }
  std::string Records() const { return plat::ReadWholeFile(records_).value_or(""); }
  void* library_ = nullptr;
  const ModuleFunctionTable* table_ = nullptr;
  fs::path records_;
};

}  // namespace

TEST_F(LumerisLibrary, ExportsTheTableAndItsVersion) {
  auto create = reinterpret_cast<ModuleCreateObjectFunction>(dlsym(library_, "CreateObject"));
  EXPECT_EQ(create(), table_);
  auto number = reinterpret_cast<ModuleGetVersionNumFunction>(dlsym(library_, "GetVersionNum"));
  auto text = reinterpret_cast<ModuleGetVersionStrFunction>(dlsym(library_, "GetVersionStr"));
  auto release = reinterpret_cast<ModuleReleaseObjectFunction>(dlsym(library_, "ReleaseObject"));
  ASSERT_TRUE(number && text && release);
  EXPECT_EQ(number(), 2001000u);
  EXPECT_STREQ(text(), "2.1.0");
  release();
  release();
  EXPECT_EQ(dlsym(library_, "NewModule"), nullptr) << "entries are reached through the table only";
}

TEST_F(LumerisLibrary, NewModuleWithoutARegisteredEngineStoresNothing) {
  void* handle = reinterpret_cast<void*>(0x77);
  EXPECT_EQ(table_->NewModule(&handle, u"Product.Window"), 0x80000002u);
  EXPECT_EQ(handle, reinterpret_cast<void*>(0x77));
  EXPECT_NE(Records().find("Olvet.Chromium.Failed.DLL.Lookup"), std::string::npos) << Records();
  EXPECT_NE(Records().find("MODULE_STATUS_UNSUCCESSFUL"), std::string::npos) << Records();
}

TEST_F(LumerisLibrary, NewModuleLoadsOnlyATrustedEngineLibrary) {
  const fs::path engine = fs::path(root_) / "CEF";
  fs::create_directories(engine);
  SetString(L"SOFTWARE\\Tavrix\\CEF", L"Install Dir", engine.wstring());
  {
    // A library that is not signed stands in for a changed engine: refused, nothing made.
    std::ifstream in(UNSIGNED_LIBRARY, std::ios::binary);
    std::ofstream(engine / "libcef.so", std::ios::binary) << in.rdbuf();
  }
  void* handle = reinterpret_cast<void*>(0x77);
  EXPECT_EQ(table_->NewModule(&handle, u"Product.Window"), 0x80000002u);
  EXPECT_EQ(handle, reinterpret_cast<void*>(0x77));
  EXPECT_NE(Records().find("Olvet.Chromium.Failed.DLL.Load"), std::string::npos) << Records();

  // The build's engine library passes the check and is imported; the container is made and destroyed again.
  fs::remove(engine / "libcef.so");
  fs::copy_file(ENGINE_LIBRARY, engine / "libcef.so");
  handle = nullptr;
  ASSERT_EQ(table_->NewModule(&handle, u"Product.Window"), 0u);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(table_->DirectMessage(handle, nullptr, u"UI_CONTAINER.OPEN_URL", u"", u"{}"), 0x800000FFu)
      << "no module bus before initialization";
  EXPECT_EQ(table_->DestroyModule(handle), 0u);
}
