// The entry that a delegate module exports for the web process extension. On this engine the render process is
// the engine's own program: the extension loads the module named by CefSettings::browser_subprocess_path into
// every web process and calls this entry once, on the render thread, before any page exists.
//
// The entry runs the delegate's start-up steps and calls CefExecuteProcess with its application object, which
// attaches the application's render-process handler to this process and returns 0 at once. The entry returns
// the delegate's exit code: 0 when the process is ready. argv[0] is the module's path, argv[1] "--type=renderer";
// argv[argc] is null. The module resolves the layer's API from the extension, which is already loaded.
#pragma once

#define CEF_WEBKIT_DELEGATE_ENTRY "CefWebKitDelegateMain"

extern "C" {
typedef int (*CefWebKitDelegateMainFunction)(int argc, char* argv[]);
}
