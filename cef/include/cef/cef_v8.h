// The render process's script values and contexts: CefV8Value, CefV8Context, the native-function handler
// CefV8Handler, exceptions and stack traces, and extension registration. Everything here is used on the render
// thread only; the Create* functions and GetCurrentContext are answered by the engine.
#pragma once
#include <cstdint>
#include <vector>

#include "cef/cef_base.h"
#include "cef/cef_string.h"

class CefBrowser;
class CefFrame;
class CefV8Context;
class CefV8Exception;
class CefV8Handler;
class CefV8StackFrame;
class CefV8Value;

using CefV8ValueList = std::vector<CefRefPtr<CefV8Value>>;

// A function that script calls: a native declared by an extension, or one made with CreateFunction.
class CefV8Handler : public virtual CefBase {
 public:
  // True: handled, `retval` holds the result (null: undefined). False: not handled (script sees undefined).
  // A non-empty `exception` is thrown into the script.
  virtual bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
                       CefRefPtr<CefV8Value>& retval, CefString& exception) = 0;
};

// A script context: the global scope of one frame's current document.
class CefV8Context : public virtual CefBase {
 public:
  // The context whose script is running (or that was entered last); null when none.
  static CefRefPtr<CefV8Context> GetCurrentContext();
  // True while some context is current.
  static bool InContext();

  // False once the frame's document has gone.
  virtual bool IsValid() = 0;
  virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
  virtual CefRefPtr<CefFrame> GetFrame() = 0;
  // Makes this the current context until the matching Exit; calls nest.
  virtual bool Enter() = 0;
  // False when this is not the innermost entered context.
  virtual bool Exit() = 0;
  virtual bool IsSame(CefRefPtr<CefV8Context> that) = 0;
};

class CefV8Value : public virtual CefBase {
 public:
  static CefRefPtr<CefV8Value> CreateUndefined();
  static CefRefPtr<CefV8Value> CreateNull();
  static CefRefPtr<CefV8Value> CreateBool(bool value);
  static CefRefPtr<CefV8Value> CreateInt(std::int32_t value);
  static CefRefPtr<CefV8Value> CreateUInt(std::uint32_t value);
  static CefRefPtr<CefV8Value> CreateDouble(double value);
  static CefRefPtr<CefV8Value> CreateString(const CefString& value);
  static CefRefPtr<CefV8Value> CreateFunction(const CefString& name, CefRefPtr<CefV8Handler> handler);

  virtual bool IsValid() = 0;
  virtual bool IsUndefined() = 0;
  virtual bool IsNull() = 0;
  virtual bool IsBool() = 0;
  // Numbers are doubles in script: IsInt holds for an integral value within int32, IsUInt for one within
  // uint32, IsDouble for every number.
  virtual bool IsInt() = 0;
  virtual bool IsUInt() = 0;
  virtual bool IsDouble() = 0;
  virtual bool IsString() = 0;
  virtual bool IsFunction() = 0;
  virtual bool IsSame(CefRefPtr<CefV8Value> that) = 0;

  virtual bool GetBoolValue() = 0;
  virtual std::int32_t GetIntValue() = 0;
  virtual std::uint32_t GetUIntValue() = 0;
  virtual double GetDoubleValue() = 0;
  virtual CefString GetStringValue() = 0;

  // Calls a function in the current context with `object` as receiver (null: the global object). Returns
  // its result, or null when the call threw (see GetException) or could not be made.
  virtual CefRefPtr<CefV8Value> ExecuteFunction(CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments) = 0;
  // The same, entering `context` for the call (null when it cannot be entered). The layer's shared code calls
  // ExecuteFunction between the context's Enter and Exit.
  virtual CefRefPtr<CefV8Value> ExecuteFunctionWithContext(CefRefPtr<CefV8Context> context,
                                                           CefRefPtr<CefV8Value> object,
                                                           const CefV8ValueList& arguments);
  // The exception of the last call through this value.
  virtual bool HasException() = 0;
  virtual CefRefPtr<CefV8Exception> GetException() = 0;
  virtual bool ClearException() = 0;
};

class CefV8Exception : public virtual CefBase {
 public:
  virtual CefString GetMessage() = 0;
  virtual CefString GetSourceLine() = 0;
  virtual CefString GetScriptResourceName() = 0;
  virtual int GetLineNumber() = 0;
};

class CefV8StackFrame : public virtual CefBase {
 public:
  virtual bool IsValid() = 0;
  virtual CefString GetScriptName() = 0;
  virtual CefString GetFunctionName() = 0;
  virtual int GetLineNumber() = 0;
  virtual int GetColumn() = 0;
};

class CefV8StackTrace : public virtual CefBase {
 public:
  virtual bool IsValid() = 0;
  virtual int GetFrameCount() = 0;
  // Null past the end.
  virtual CefRefPtr<CefV8StackFrame> GetFrame(int index) = 0;
};

// Registers script that runs in every context of the render process; each `native function NAME();` it
// declares calls handler->Execute with NAME. Call it from OnWebKitInitialized. False when refused.
bool CefRegisterExtension(const CefString& extension_name, const CefString& javascript_code,
                          CefRefPtr<CefV8Handler> handler);
