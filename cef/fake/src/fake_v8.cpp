// The fake script value model: FakeV8Value and FakeV8Context.
#include <cmath>
#include <limits>

#include "cef/fake/fake_engine.h"
#include "cef/internal/cef_v8_stack.h"
#include "fake_internal.h"

namespace cef_fake {

// ---- values ------------------------------------------------------------------------------------------------

CefRefPtr<CefV8Value> FakeEngine::CreateUndefined() { return new FakeV8Value(FakeV8Value::Kind::kUndefined); }
CefRefPtr<CefV8Value> FakeEngine::CreateNull() { return new FakeV8Value(FakeV8Value::Kind::kNull); }

CefRefPtr<CefV8Value> FakeEngine::CreateBool(bool value) {
  CefRefPtr<FakeV8Value> v = new FakeV8Value(FakeV8Value::Kind::kBool);
  v->bool_ = value;
  return v.get();
}

CefRefPtr<CefV8Value> FakeEngine::CreateNumber(double value) {
  CefRefPtr<FakeV8Value> v = new FakeV8Value(FakeV8Value::Kind::kNumber);
  v->number_ = value;
  return v.get();
}

CefRefPtr<CefV8Value> FakeEngine::CreateString(const CefString& value) {
  CefRefPtr<FakeV8Value> v = new FakeV8Value(FakeV8Value::Kind::kString);
  v->string_ = value;
  return v.get();
}

// A function built here runs `handler` in ExecuteFunction, and the handler is given this name.
CefRefPtr<CefV8Value> FakeEngine::CreateFunction(const CefString& name, CefRefPtr<CefV8Handler> handler) {
  CefRefPtr<FakeV8Value> v = new FakeV8Value(FakeV8Value::Kind::kFunction);
  v->function_name_ = name.ToString();
  v->handler_ = handler;
  return v.get();
}

// With neither a handler nor a callable set, ExecuteFunction records every call and answers with
// the values from SetReturnValue or SetThrows.
CefRefPtr<FakeV8Value> FakeV8Value::CreateRecordingFunction(const std::string& name) {
  CefRefPtr<FakeV8Value> v = new FakeV8Value(Kind::kFunction);
  v->function_name_ = name;
  return v;
}

// The callable receives only the arguments; the receiver object and the context are not passed to
// it, and it cannot raise a script exception.
CefRefPtr<FakeV8Value> FakeV8Value::CreateCallable(const std::string& name, Callable callable) {
  CefRefPtr<FakeV8Value> v = new FakeV8Value(Kind::kFunction);
  v->function_name_ = name;
  v->callable_ = std::move(callable);
  return v;
}

// A copy is returned under the lock, so a test can inspect the calls while other threads keep
// calling the function.
std::vector<FakeV8Value::Call> FakeV8Value::calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void FakeV8Value::SetReturnValue(CefRefPtr<CefV8Value> value) {
  std::lock_guard<std::mutex> lock(mutex_);
  return_value_ = std::move(value);
}

void FakeV8Value::SetThrows(const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  throws_ = message;
}

bool FakeV8Value::IsInt() {
  // The value must be finite, integral and inside the int32 range: 3.0 passes, 3.5 fails, and
  // 2147483648 fails.
  return kind_ == Kind::kNumber && std::isfinite(number_) && std::trunc(number_) == number_ &&
         number_ >= std::numeric_limits<std::int32_t>::min() && number_ <= std::numeric_limits<std::int32_t>::max();
}

bool FakeV8Value::IsUInt() {
  // -1 fails, and 4294967295 passes.
  return kind_ == Kind::kNumber && std::isfinite(number_) && std::trunc(number_) == number_ && number_ >= 0 &&
         number_ <= std::numeric_limits<std::uint32_t>::max();
}

std::int32_t FakeV8Value::GetIntValue() {
  if (kind_ != Kind::kNumber || !std::isfinite(number_)) return 0;
  // Script's ToInt32: modulo 2^32.
  const double wrapped = std::fmod(std::trunc(number_), 4294967296.0);
  // Negative remainders are shifted into [0, 2^32) before the cast. For example, -1 becomes
  // 4294967295, which gives the int32 value -1; 3000000000 gives -1294967296; and 4294967297 gives
  // 1.
  const auto bits = static_cast<std::uint32_t>(static_cast<std::int64_t>(wrapped < 0 ? wrapped + 4294967296.0 : wrapped));
  return static_cast<std::int32_t>(bits);
}

// The unsigned result reuses the ToInt32 bits, so -1 becomes 4294967295, and a non-number or
// non-finite value becomes 0.
std::uint32_t FakeV8Value::GetUIntValue() { return static_cast<std::uint32_t>(GetIntValue()); }

CefRefPtr<CefV8Value> FakeV8Value::ExecuteFunction(CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments) {
  if (kind_ != Kind::kFunction) return nullptr;
  std::shared_ptr<cef_internal::Engine> engine = cef_internal::GetEngine();
  CefRefPtr<CefV8Context> context = engine->GetCurrentContext();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each call clears the previous exception. Without an entered, valid context the call fails
    // here, before the handler, the callable or the call record is reached.
    exception_ = nullptr;
    if (!context || !context->IsValid()) {
      exception_ = new cef_internal::ScriptException("no script context is entered");
      return nullptr;
    }
  }
  if (handler_) {
    CefRefPtr<CefV8Value> retval;
    CefString thrown;
    const bool handled = handler_->Execute(function_name_, object, arguments, retval, thrown);
    // Text thrown by the handler takes precedence over any retval it set.
    if (!thrown.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      exception_ = new cef_internal::ScriptException(thrown.ToString());
      return nullptr;
    }
    // If the handler returns false or leaves retval null, the result is undefined.
    return handled && retval ? retval : engine->CreateUndefined();
  }
  if (callable_) {
    CefRefPtr<CefV8Value> result = callable_(arguments);
    return result ? result : engine->CreateUndefined();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The call is recorded before the throws check, so a throwing call also appears in calls().
  calls_.push_back({arguments, context});
  if (!throws_.empty()) {
    exception_ = new cef_internal::ScriptException(throws_);
    return nullptr;
  }
  return return_value_ ? return_value_ : engine->CreateUndefined();
}

bool FakeV8Value::HasException() {
  std::lock_guard<std::mutex> lock(mutex_);
  return exception_ != nullptr;
}

CefRefPtr<CefV8Exception> FakeV8Value::GetException() {
  std::lock_guard<std::mutex> lock(mutex_);
  return exception_;
}

// Clearing always succeeds, even when no exception was set.
bool FakeV8Value::ClearException() {
  std::lock_guard<std::mutex> lock(mutex_);
  exception_ = nullptr;
  return true;
}

// ---- contexts ----------------------------------------------------------------------------------------------

bool FakeV8Context::IsValid() { return valid_; }
CefRefPtr<CefBrowser> FakeV8Context::GetBrowser() { return browser_.get(); }
CefRefPtr<CefFrame> FakeV8Context::GetFrame() { return frame_.get(); }

bool FakeV8Context::Enter() {
  auto engine = engine_.lock();
  // engine_ is weak, so entering fails once the engine is gone or the context has been
  // invalidated; otherwise the engine decides.
  return engine && valid_ && engine->EnterContext(this);
}

bool FakeV8Context::Exit() {
  auto engine = engine_.lock();
  // Unlike Enter, exiting does not check valid_, so a context that was invalidated while entered
  // can still be exited.
  return engine && engine->ExitContext(this);
}

}  // namespace cef_fake
