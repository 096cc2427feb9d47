// What the container's display tests share: a machine root (and so a registry) of their own, a private Xvfb
// exported to the process, packages signed with the build's test key, the product's bus client and a container
// started on the real engine.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "container/LumerisImpl.h"
#include "modulesdk/MessageBusClient.h"
#include "pamwriter/PAMWriter.h"
#include "platform/Text.h"
#include "platform/testing/TempRegistryRoot.h"
#include "platform/window/GtkWindowSystem.h"
#include "platform/window/testing/XServer.h"

namespace containertest {

class DisplayTest : public TempRegistryRoot {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a peer of the engine or of a test server may close its socket first
    TempRegistryRoot::SetUp();
    signer_ = pamwriter::Signer::FromPemFile(PAM_TEST_SIGNING_KEY);
    if (!signer_) GTEST_SKIP() << "this build has no private signing key";
    std::string error;
    xvfb_ = plat::testing::XvfbServer::Start({}, &error);
    ASSERT_TRUE(xvfb_) << error;
    xvfb_->ExportToProcess();
    // The containers' windows are GTK windows on this server, as in the programs.
    previousWindows_ = Orvex::Internal::installContainerWindows(plat::GetGtkWindowSystem());
  }

  void TearDown() override {
    container_.reset();
    product_.reset();
    Orvex::Internal::installContainerWindows(previousWindows_);
    xvfb_.reset();
    TempRegistryRoot::TearDown();
  }

  // Names the engine's and the container's installation folders in the registry.
  static void SetInstallFolders(const std::string& engine, const std::string& container) {
    SetString(L"SOFTWARE\\Tavrix\\CEF", L"Install Dir", plat::Utf8ToWideLossy(engine));
    SetString(L"SOFTWARE\\Tavrix\\Lumeris", L"Install Dir", plat::Utf8ToWideLossy(container));
  }

  // Writes a signed package at path: files (entry name -> bytes) and named strings.
  void WritePackage(const std::string& path, const std::vector<std::pair<std::wstring, std::string>>& files,
                    const std::vector<std::pair<std::wstring, std::wstring>>& strings = {}) {
    pamwriter::Package package;
    for (const auto& [name, bytes] : files) package.AddFile(name, pamwriter::Bytes(bytes.begin(), bytes.end()));
    for (const auto& [name, text] : strings) package.AddString(name, text);
    ASSERT_TRUE(pamwriter::WriteFile(path, pamwriter::Build(package.Lay(4, false), signer_.get()))) << path;
  }

  // The product's own bus client, in product_.
  void ConnectProduct() {
    product_ = Orvex::MessageBusClient::getInstance();
    ASSERT_TRUE(product_) << "the bus library is not beside the test";
  }

  // Initialises the container as its host does, on a bus client of its own: its engine and window start.
  void StartContainer(std::shared_ptr<Orvex::LumerisImpl> container, const wchar_t* moduleName) {
    container_ = std::move(container);
    std::shared_ptr<Orvex::MessageBus> bus(Orvex::MessageBusClient::getInstance());
    ASSERT_TRUE(bus);
    ASSERT_EQ(container_->baseInitialize(moduleName, L"", {},
                                         std::make_shared<Orvex::internal::ModuleManagerShim>(nullptr, nullptr), bus),
              0u);
    ASSERT_EQ(container_->initialize(), 0u);
  }

  std::unique_ptr<pamwriter::Signer> signer_;
  std::unique_ptr<plat::testing::XvfbServer> xvfb_;
  std::unique_ptr<Orvex::MessageBus> product_;
  std::shared_ptr<Orvex::LumerisImpl> container_;
  std::shared_ptr<plat::WindowSystem> previousWindows_;
};

}  // namespace containertest
