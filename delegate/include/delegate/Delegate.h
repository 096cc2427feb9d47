// The delegate's process entry: the start-up checks, the one holder of the application object, and the engine's
// sub-process run guarded against thrown exception objects and structured exceptions. On this engine the entry
// is the delegate module's CefWebKitDelegateMain, called once in every render process before any page exists.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "cef/cef_base.h"
#include "delegate/DelegateApp.h"

namespace Orvex {

class RegistryAPI;

// Holds the application object for the process's one run.
class Delegate {
 public:
  using AppFactory = std::function<CefRefPtr<Internal::DelegateApp>()>;

  // argc/argv are the engine's main arguments; an empty factory builds the application with default services.
  Delegate(int argc, char** argv, AppFactory factory = {});
  Delegate(const Delegate&) = delete;
  Delegate& operator=(const Delegate&) = delete;

  // Builds the application object. Only the first call can succeed; false when construction threw (logged).
  bool Initialize();
  // The sub-process run: its exit code, or 5 when an exception object or a structured exception ended it. A
  // structured exception's code goes to *structuredCode (0 when there was none).
  int Execute(std::uint32_t* structuredCode);
  void ReleaseApp() { app_ = nullptr; }
  CefRefPtr<Internal::DelegateApp> app() const { return app_; }

 private:
  int ExecuteProcess();

  CefRefPtr<Internal::DelegateApp> app_;
  int argc_;
  char** argv_;
  AppFactory factory_;
  std::atomic<unsigned char> initialized_{0};
};

// What the entry calls outside itself; tests replace single steps.
struct DelegateEntryServices {
  std::function<bool()> restrictLibrarySearch;     // empty: Orvex::initializeSecureDllLoading
  std::shared_ptr<RegistryAPI> registry;           // empty: the registry
  std::function<std::uint32_t()> importEngine;     // empty: importLibcef
  Delegate::AppFactory makeApp;                    // empty: the application with default services
};

// The entry's steps; returns the 32-bit exit code: -1 when the library search cannot be restricted, when the
// application cannot be built or an exception escaped; 0x80000002 when the engine folder is not registered or
// the engine cannot be imported; 5 when the run ended by an exception; -1 for a run that returned 14; else the
// run's own code.
std::int32_t DelegateMain(int argc, char** argv, const DelegateEntryServices& services = {});

}  // namespace Orvex
