// ModuleManager: the maker's module manager, as far as the container needs one. It loads a module library
// through the trusted loader, drives its entry table in the documented order for each module it is given,
// and runs until every started module's window is destroyed or it receives SIGTERM or SIGINT.
//
//   ModuleManager LIBRARY --name NAME [--name NAME ...] [--second-name TEXT] [--property KEY=VALUE ...]
//                 [--form 1|2]
//
// --form 2 hands each module the manager's own bus connection (InitializeModuleV2); the default 1 lets the
// module open its own. --help prints this usage. Exit codes: 0 every entry succeeded (or --help),
// 1 an entry failed or nothing could start, 2 bad arguments.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "modulesdk/JSONFormatter.h"
#include "modulesdk/MessageBusClient.h"
#include "modulesdk/MessageBusLib.h"
#include "modulesdk/ModuleException.h"
#include "modulesdk/ModuleFunctions.h"
#include "modulesdk/trust/TrustedLoad.h"
#include "platform/Loader.h"
#include "platform/Session.h"
#include "platform/Text.h"

namespace {

struct Options {
  std::string library;
  std::vector<std::u16string> names;
  std::u16string secondName;
  std::vector<std::u16string> propertyNames;
  std::vector<std::u16string> propertyValues;
  int form = 1;
};

constexpr const char* kUsage =
    "usage: ModuleManager LIBRARY --name NAME [--name NAME ...] [--second-name TEXT]\n"
    "                     [--property KEY=VALUE ...] [--form 1|2]\n"
    "Loads the module library LIBRARY through the trusted loader and runs one module of it for each NAME\n"
    "(initialize, start; stop, uninitialize once its window is destroyed, it asks to be unloaded, or on\n"
    "SIGTERM or SIGINT). --property hands every module KEY=VALUE; --form 2 hands them the manager's own bus\n"
    "connection instead of letting each open its own (--form 1, the default).\n"
    "Exit codes: 0 every entry succeeded, 1 an entry failed or nothing could start, 2 bad arguments.\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  return false;
}

std::optional<std::u16string> Utf16(const char* text) {
  auto wide = plat::Utf8ToWide(text);
  if (!wide) return std::nullopt;
  return plat::WideToUtf16(*wide);
}

bool Parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--name" && hasValue) {
      auto v = Utf16(argv[++i]);
      if (!v) return false;
      options.names.push_back(*v);
    } else if (arg == "--second-name" && hasValue) {
      auto v = Utf16(argv[++i]);
      if (!v) return false;
      options.secondName = *v;
    } else if (arg == "--property" && hasValue) {
      auto v = Utf16(argv[++i]);
      const auto eq = v ? v->find(u'=') : std::u16string::npos;
      if (eq == std::u16string::npos || eq == 0) return false;
      options.propertyNames.push_back(v->substr(0, eq));
      options.propertyValues.push_back(v->substr(eq + 1));
    } else if (arg == "--form" && hasValue) {
      const std::string form = argv[++i];
      if (form != "1" && form != "2") return false;
      options.form = form[0] - '0';
    } else if (options.library.empty() && !arg.empty() && arg[0] != '-') {
      options.library = arg;
    } else {
      return false;
    }
  }
  return !options.library.empty() && !options.names.empty();
}

std::string Narrow(const std::u16string& text) {
  auto wide = plat::Utf16ToWide(text);
  return wide ? plat::WideToUtf8Lossy(*wide) : std::string("?");
}

// Ends the wait: the windows of the started modules are gone, a module asked to be unloaded, or a signal came.
struct WaitState {
  std::mutex mutex;
  std::vector<std::wstring> failedPrefixes;  // instance ids of modules whose start failed begin so
  int destroyed = 0;
  std::atomic<bool> unloadAsked{false};
};
WaitState g_wait;

// A module asking its manager to unload it: the manager ends its run.
std::uint32_t OnUnload(void*, std::uintptr_t, std::uintptr_t, std::uintptr_t) {
  g_wait.unloadAsked = true;
  return 0;
}

// Counts the destroyed windows of containers in this process (the bus stamps the sender's process id at the
// start of the origin address).
std::uint32_t OnDestroyed(std::shared_ptr<Orvex::Message> message) {
  std::uint32_t origin = 0;
  std::memcpy(&origin, message->getHeader()->originAddress, sizeof origin);
  if (origin != plat::CurrentProcessId()) return 0;
  Orvex::JSONFormatter payload;
  std::wstring windowId;
  if (!payload.parse(message->getPayload()) || !payload.getString(L"windowID", windowId)) return 0;
  std::lock_guard<std::mutex> lock(g_wait.mutex);
  for (const auto& prefix : g_wait.failedPrefixes)
    if (windowId.starts_with(prefix)) return 0;
  ++g_wait.destroyed;
  std::fprintf(stderr, "ModuleManager: window %s destroyed\n", plat::WideToUtf8Lossy(windowId).c_str());
  return 0;
}

bool Check(const char* entry, const std::u16string& name, std::uint32_t status) {
  if (status == 0) return true;
  std::fprintf(stderr, "ModuleManager: %s of %s failed: 0x%08X\n", entry, Narrow(name).c_str(), status);
  return false;
}

// The manager's own bus connection, handed to modules in the second initialize form.
struct BusConnection {
  std::shared_ptr<Orvex::BusLibrary> library;
  const MessageBusFunctions* functions = nullptr;
  void* handle = nullptr;
  ~BusConnection() {
    if (functions != nullptr && handle != nullptr) functions->release(handle);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (AsksForHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Options options;
  if (!Parse(argc, argv, options)) return Usage();

  // Signals are taken by the main thread's wait only; every thread started from here inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::wstring libraryPath = plat::Utf8ToWideLossy(std::filesystem::absolute(options.library).string());
  HMODULE library = TrustedLoadLibraryExW(libraryPath.c_str(), 0);
  if (library == nullptr) {
    std::fprintf(stderr, "ModuleManager: %s was not loaded (refused or missing)\n", options.library.c_str());
    return 1;
  }
  auto createObject = reinterpret_cast<ModuleCreateObjectFunction>(plat::GetProcAddress(library, "CreateObject"));
  auto versionNum = reinterpret_cast<ModuleGetVersionNumFunction>(plat::GetProcAddress(library, "GetVersionNum"));
  const ModuleFunctionTable* table = createObject ? createObject() : nullptr;
  if (table == nullptr || versionNum == nullptr || versionNum() != kModuleInterfaceVersion) {
    std::fprintf(stderr, "ModuleManager: %s is no module library of interface %u\n", options.library.c_str(),
                 kModuleInterfaceVersion);
    plat::FreeLibrary(library);
    return 1;
  }

  int exitCode = 0;
  std::vector<std::pair<std::u16string, void*>> running;
  {
    auto watcher = Orvex::MessageBusClient::getInstance();
    if (!watcher || watcher->subscribe(L"UiContainer.Destroyed", &OnDestroyed) != 0) {
      std::fprintf(stderr, "ModuleManager: no bus connection\n");
      plat::FreeLibrary(library);
      return 1;
    }
    BusConnection bus;
    if (options.form == 2) {
      try {
        bus.library = Orvex::loadBusLibrary();
        bus.functions = bus.library->createObject(kMessageBusInterfaceVersion);
      } catch (const Orvex::ModuleException& e) {
        std::fprintf(stderr, "ModuleManager: bus library: %s\n", e.what());
      }
      if (bus.functions == nullptr || bus.functions->open(&bus.handle) != 0 || bus.handle == nullptr) {
        std::fprintf(stderr, "ModuleManager: the manager's bus connection could not be opened\n");
        plat::FreeLibrary(library);
        return 1;
      }
    }

    std::vector<const char16_t*> names;
    std::vector<const char16_t*> values;
    for (std::size_t i = 0; i < options.propertyNames.size(); ++i) {
      names.push_back(options.propertyNames[i].c_str());
      values.push_back(options.propertyValues[i].c_str());
    }
    const auto count = static_cast<std::uint32_t>(names.size());
    for (const auto& name : options.names) {
      void* handle = nullptr;
      if (!Check("NewModule", name, table->NewModule(&handle, name.c_str()))) {
        exitCode = 1;
        continue;
      }
      const std::uint32_t status =
          options.form == 2
              ? table->InitializeModuleV2(handle, name.c_str(), options.secondName.c_str(), count, names.data(),
                                          values.data(), nullptr, &OnUnload, bus.handle, bus.functions)
              : table->InitializeModule(handle, name.c_str(), options.secondName.c_str(), count, names.data(),
                                        values.data(), nullptr, &OnUnload);
      if (!Check(options.form == 2 ? "InitializeModuleV2" : "InitializeModule", name, status) ||
          !Check("StartModule", name, table->StartModule(handle))) {
        exitCode = 1;
        {
          std::lock_guard<std::mutex> lock(g_wait.mutex);
          auto wide = plat::Utf16ToWide(name);
          g_wait.failedPrefixes.push_back((wide ? *wide : L"") + L"." + std::to_wstring(plat::CurrentProcessId()) + L".");
        }
        Check("DestroyModule", name, table->DestroyModule(handle));
        continue;
      }
      std::fprintf(stderr, "ModuleManager: module %s started\n", Narrow(name).c_str());
      running.emplace_back(name, handle);
    }

    if (!running.empty()) {
      const timespec tick = {0, 100 * 1000 * 1000};
      for (;;) {
        siginfo_t info;
        if (sigtimedwait(&signals, &info, &tick) > 0) {
          std::fprintf(stderr, "ModuleManager: signal %d, stopping\n", info.si_signo);
          break;
        }
        if (g_wait.unloadAsked) break;
        std::lock_guard<std::mutex> lock(g_wait.mutex);
        if (g_wait.destroyed >= static_cast<int>(running.size())) break;
      }
    } else {
      exitCode = 1;
    }

    for (const auto& [name, handle] : running) {
      if (!Check("StopModule", name, table->StopModule(handle))) exitCode = 1;
      if (!Check("UninitializeModule", name, table->UninitializeModule(handle))) exitCode = 1;
      if (!Check("DestroyModule", name, table->DestroyModule(handle))) exitCode = 1;
    }
    // The watcher's subscription and then the manager's own connection end here.
  }
  if (auto release = reinterpret_cast<ModuleReleaseObjectFunction>(plat::GetProcAddress(library, "ReleaseObject")))
    release();
  plat::FreeLibrary(library);  // a library marked never to be unloaded stays mapped
  return exitCode;
}
