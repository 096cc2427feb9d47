// The delegate module's exported entry (see cef/webkit/delegate_entry.h).
#include "cef/webkit/delegate_entry.h"
#include "delegate/Delegate.h"

// Called by the engine's web process extension once per render process.
extern "C" __attribute__((visibility("default"))) int CefWebKitDelegateMain(int argc, char* argv[]) {
  return Orvex::DelegateMain(argc, argv);
}
