// Script values of the render side: JavaScriptCore values and the values made before they reach a context.
#include <vector>

#include "render_internal.h"

namespace cef_webkit_render {

// Returns a new reference for the caller to release, always usable in `context`. Script values
// from another context are rebuilt there when they are booleans, numbers, strings or null. Any
// other non-object becomes undefined. Values made before any context existed are created from
// their stored fields. A function kind becomes a new script function bound to the frame that owns
// `context`.
JSCValue* RenderValue::ToJsc(JSCContext* context) {
  switch (kind_) {
    case Kind::kJsc: {
      // Primitives are made again in the target context; objects keep their identity.
      if (jsc_value_get_context(value_) == context || jsc_value_is_object(value_)) {
        return JSC_VALUE(g_object_ref(value_));
      }
      if (jsc_value_is_boolean(value_)) return jsc_value_new_boolean(context, jsc_value_to_boolean(value_));
      if (jsc_value_is_number(value_)) return jsc_value_new_number(context, jsc_value_to_double(value_));
      // jsc_value_to_string returns a copy that this code owns, so it is freed once the new string
      // holds its own text.
      if (jsc_value_is_string(value_)) {
        char* s = jsc_value_to_string(value_);
        JSCValue* v = jsc_value_new_string(context, s);
        g_free(s);
        return v;
      }
      if (jsc_value_is_null(value_)) return jsc_value_new_null(context);
      // Everything not matched above, undefined included, arrives as undefined.
      return jsc_value_new_undefined(context);
    }
    case Kind::kUndefined: return jsc_value_new_undefined(context);
    case Kind::kNull: return jsc_value_new_null(context);
    case Kind::kBool: return jsc_value_new_boolean(context, bool_);
    case Kind::kNumber: return jsc_value_new_number(context, number_);
    case Kind::kString: return jsc_value_new_string(context, string_.c_str());
    case Kind::kFunction: {
      // FrameOfContext writes the serial of the context it found into `serial`. The frame id and
      // that serial go to MakeFunction with the name and handler.
      unsigned serial = 0;
      const std::int64_t frameId = Render().FrameOfContext(context, &serial);
      return Render().MakeFunction(context, functionName_, handler_, frameId, serial);
    }
  }
  // Reached only when kind_ holds a value outside the cases of the switch.
  return jsc_value_new_undefined(context);
}

// Clears exception_ first, so a failure from an earlier call never shows through. A null result
// means failure; exception_ says why whenever it was set. A native function (kFunction) runs its
// handler, while a script function runs through JavaScriptCore in its own context.
CefRefPtr<CefV8Value> RenderValue::ExecuteFunction(CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments) {
  exception_ = nullptr;
  CefRefPtr<CefV8Context> current = Render().GetCurrentContext();
  if (!current || !current->IsValid()) {
    exception_ = new ScriptException("no script context is entered", "", 0);
    return nullptr;
  }
  if (kind_ == Kind::kFunction) {
    CefRefPtr<CefV8Value> retval;
    CefString thrown;
    // A missing handler counts as not handled. A non-empty thrown text wins over any retval the
    // handler set.
    const bool handled = handler_ && handler_->Execute(functionName_, object, arguments, retval, thrown);
    if (!thrown.empty()) {
      exception_ = new ScriptException(thrown.ToString(), "", 0);
      return nullptr;
    }
    // Not handled, or handled without a value, gives undefined rather than null, so a null return
    // stays the sign of an exception.
    return handled && retval ? retval : Render().CreateUndefined();
  }
  // A value that cannot be called gives null without setting exception_.
  if (!value_ || !jsc_value_is_function(value_)) return nullptr;
  JSCContext* ctx = jsc_value_get_context(value_);
  std::vector<JSCValue*> args;
  // With an object, that object is passed first to the function's own "call" method, so it becomes
  // `this`. Every entry of `args` is a new reference, and all of them are released after the call.
  if (object) args.push_back(static_cast<RenderValue*>(object.get())->ToJsc(ctx));
  for (const auto& a : arguments) {
    // A null argument is passed as undefined.
    args.push_back(a ? static_cast<RenderValue*>(a.get())->ToJsc(ctx) : jsc_value_new_undefined(ctx));
  }
  JSCValue* result = object ? jsc_value_object_invoke_methodv(value_, "call", args.size(), args.data())
                            : jsc_value_function_callv(value_, args.size(), args.data());
  for (JSCValue* a : args) g_object_unref(a);
  // The exception's message, source and line are copied before it is cleared, so the next
  // evaluation in this context does not see it.
  if (JSCException* e = jsc_context_get_exception(ctx)) {
    const char* uri = jsc_exception_get_source_uri(e);
    exception_ = new ScriptException(jsc_exception_get_message(e) ? jsc_exception_get_message(e) : "",
                                     uri ? uri : "", static_cast<int>(jsc_exception_get_line_number(e)));
    jsc_context_clear_exception(ctx);
    if (result) g_object_unref(result);
    return nullptr;
  }
  if (!result) return nullptr;
  CefRefPtr<CefV8Value> out = new RenderValue(result);
  g_object_unref(result);
  return out;
}

}  // namespace cef_webkit_render
