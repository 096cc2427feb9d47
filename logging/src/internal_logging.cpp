// The logger holder, the logging context, the base library's handler slot and the bridge between them.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>

#include "logging/FendralLogger.h"
#include "logging/LogBuilder.h"
#include "logging/Logging.h"
#include "platform/DebugOutput.h"
#include "platform/SystemMessages.h"

namespace ETWLogging {
namespace {

// Holds the values the first GetLogger passes to Initialize. product starts empty and is passed as
// null; appName and subName hold placeholder text until SetLoggingContext replaces them.
struct LoggingContext {
  std::optional<std::wstring> product;
  std::optional<std::wstring> appName = std::wstring(L"_no_group");
  HMODULE module = nullptr;
  std::optional<std::wstring> subName = std::wstring(L"_no_host");
  DWORD mechanism = 0;
};

LoggingContext& Context() {
  // Allocated once and never deleted, so it can still be used during static destruction.
  static LoggingContext* ctx = new LoggingContext();
  return *ctx;
}

// An empty optional becomes a null pointer for the builders.
const wchar_t* OrNull(const std::optional<std::wstring>& s) { return s ? s->c_str() : nullptr; }

// GetLogger publishes the holder with release ordering, and readers load with acquire, so they see
// a fully initialized holder.
std::atomic<CLoggerHolder*> g_holder{nullptr};
std::mutex& BuildMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::atomic<CLogBuilderIf*> g_testBuilder{nullptr};

// Null when the logger lacks the extended interface; the holder then uses the basic calls.
CLoggingIf_ex* Extended(CLoggingIf* logger) { return dynamic_cast<CLoggingIf_ex*>(logger); }

// Only its address matters: GetCurrentModule uses it to find the module this code is loaded in.
void Marker() {}

}  // namespace

// Maps levels 1 to 6 to names, with 6 also reading "Information"; any other level gives an empty
// string.
const wchar_t* LevelName(DWORD level) {
  static const wchar_t* const kNames[] = {L"Normal", L"Warning", L"Information", L"Error", L"Critical", L"Information"};
  return (level >= 1 && level <= 6) ? kNames[level - 1] : L"";
}

// Shared Log* operations.
void CLoggingIf::LogAtLevel(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                            const wchar_t* format, FormatArgs args) {
  // A malformed format writes nothing, and long text is cut to kLogMaxLength - 1 characters.
  std::optional<std::wstring> text = FormatWide(format, args);
  if (!text) return;
  if (text->size() > kLogMaxLength - 1) text->resize(kLogMaxLength - 1);
  Write(file, function, line, level, text->c_str());
}
// Each wrapper passes a fixed level: Normal 1, Warning 2, Information 3, Error 4, Critical 5.
void CLoggingIf::LogNormal(const wchar_t* f, const wchar_t* fn, int l, const wchar_t* fmt, FormatArgs a) { LogAtLevel(1, f, fn, l, fmt, a); }
void CLoggingIf::LogError(const wchar_t* f, const wchar_t* fn, int l, const wchar_t* fmt, FormatArgs a) { LogAtLevel(4, f, fn, l, fmt, a); }
void CLoggingIf::LogWarning(const wchar_t* f, const wchar_t* fn, int l, const wchar_t* fmt, FormatArgs a) { LogAtLevel(2, f, fn, l, fmt, a); }
void CLoggingIf::LogCritical(const wchar_t* f, const wchar_t* fn, int l, const wchar_t* fmt, FormatArgs a) { LogAtLevel(5, f, fn, l, fmt, a); }
void CLoggingIf::LogInformation(const wchar_t* f, const wchar_t* fn, int l, const wchar_t* fmt, FormatArgs a) { LogAtLevel(3, f, fn, l, fmt, a); }

// Removes the bridge from the base library before deleting the logger it forwards to.
CLoggerHolder::~CLoggerHolder() {
  if (bridge_ != nullptr) {
    Fendral::CLogger::UnregisterHandler(bridge_);
    bridge_ = nullptr;
  }
  delete logger_;
  logger_ = nullptr;
  extended_ = nullptr;
}

// Prefers BuildEx, which also receives the product name, and falls back to Build when BuildEx is
// absent or fails. On failure the current logger is kept and ERROR_FUNCTION_FAILED is returned.
DWORD CLoggerHolder::Initialize(const wchar_t* productName, const wchar_t* appName, HMODULE module,
                                const wchar_t* subName, DWORD mechanism) {
  CLogBuilderIf* builder = GetLogBuilder();
  CLoggingIf* built = nullptr;
  bool ok = false;
  if (auto* ex = dynamic_cast<CLogBuilderIf_ex*>(builder)) {
    ok = ex->BuildEx(productName, appName, module, subName, mechanism, &built, nullptr);
  }
  if (!ok) {
    built = nullptr;
    ok = builder->Build(appName, module, subName, mechanism, &built, nullptr);
  }
  if (!ok || built == nullptr) return ERROR_FUNCTION_FAILED;
  delete logger_;
  logger_ = built;
  extended_ = Extended(built);
  Fendral::ILoggingHandler* bridge = &CFendralLogHandler::Instance();
  if (bridge_ != nullptr) {
    Fendral::CLogger::UnregisterHandler(bridge_);
    bridge_ = nullptr;
  }
  // If another handler already holds the slot, registration is refused. bridge_ stays null, but 0
  // is still returned because the logger was built.
  if (Fendral::CLogger::RegisterHandler(bridge) == 0) bridge_ = bridge;
  return 0;
}

DWORD CLoggerHolder::Log(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                         FormatArgs args) {
  if (logger_ == nullptr) return ERROR_FUNCTION_FAILED;
  // Start runs before every entry, and a nonzero result becomes the call's result.
  if (DWORD rc = logger_->Start(); rc != 0) return rc;
  if (CLoggingIf_ex* ex = extended_) {
    // On the extended path the level filter is applied here, and 0 is returned whatever WriteV
    // does. LogV, used otherwise, applies no level filter.
    if (ex->IsLevelEnabled(level)) ex->WriteV(level, file, function, line, format, args);
    return 0;
  }
  return LogV(level, file, function, line, format, args);
}

DWORD CLoggerHolder::LogV(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                          FormatArgs args) {
  if (logger_ == nullptr) return ERROR_FUNCTION_FAILED;
  if (DWORD rc = logger_->Start(); rc != 0) return rc;
  std::optional<std::wstring> text = FormatWide(format, args);
  if (!text) return ERROR_INVALID_PARAMETER;  // a malformed format writes nothing
  // Text longer than kLogMaxLength is cut to kLogCutLength, unlike LogAtLevel's cut to
  // kLogMaxLength - 1.
  if (text->size() > kLogMaxLength) text->resize(kLogCutLength);
  if (CLoggingIf_ex* ex = extended_) return ex->WriteEx(level, file, function, line, text->c_str());
  return logger_->Write(file, function, line, level, text->c_str());
}

DWORD CLoggerHolder::Write(const wchar_t* file, const wchar_t* function, int line, DWORD level, const wchar_t* text) {
  if (logger_ == nullptr) return ERROR_FUNCTION_FAILED;
  if (DWORD rc = logger_->Start(); rc != 0) return rc;
  if (CLoggingIf_ex* ex = extended_) return ex->WriteEx(level, file, function, line, text);
  return logger_->Write(file, function, line, level, text);
}

CLoggerHolder* GetLogger() {
  // Uses double-checked locking: the fast path takes no lock, and the second load under the mutex
  // stops two threads from both building.
  if (CLoggerHolder* h = g_holder.load(std::memory_order_acquire)) return h;
  std::lock_guard<std::mutex> lock(BuildMutex());
  if (CLoggerHolder* h = g_holder.load(std::memory_order_acquire)) return h;
  auto* holder = new CLoggerHolder();
  try {
    const LoggingContext& ctx = Context();
    // An unset module falls back to this code's own module. Initialize's result is not checked, so
    // the holder is published either way; only an exception leaves nothing published.
    holder->Initialize(OrNull(ctx.product), OrNull(ctx.appName), ctx.module ? ctx.module : GetCurrentModule(),
                       OrNull(ctx.subName), ctx.mechanism);
  } catch (...) {
    delete holder;
    throw;  // the next call tries again
  }
  g_holder.store(holder, std::memory_order_release);
  return holder;
}

CLoggerHolder* GetLoggerInstance() { return GetLogger(); }

// Builds the logger if needed, and returns false when the holder has no logger.
bool IsLogLevelEnabled(DWORD level) {
  CLoggerHolder* h = GetLogger();
  return h != nullptr && h->logger() != nullptr && h->logger()->IsLevelEnabled(level);
}

void SetLoggingContext(const wchar_t* productName, const wchar_t* appName, HMODULE module, const wchar_t* subName,
                       DWORD mechanism) {
  LoggingContext& ctx = Context();
  // Null arguments clear the stored values, so they reach Initialize as null rather than as the
  // defaults. Only a holder built after this call sees the new values.
  ctx.product = productName ? std::optional<std::wstring>(productName) : std::nullopt;
  ctx.appName = appName ? std::optional<std::wstring>(appName) : std::nullopt;
  ctx.module = module ? module : GetCurrentModule();
  ctx.subName = subName ? std::optional<std::wstring>(subName) : std::nullopt;
  ctx.mechanism = mechanism;
}

HMODULE GetCurrentModule() {
  Dl_info info{};
  // dladdr returns 0 when the address lies in no loaded object; otherwise dli_fbase is that
  // object's load base.
  if (dladdr(reinterpret_cast<void*>(&Marker), &info) == 0) return nullptr;
  return static_cast<HMODULE>(info.dli_fbase);
}

CLogBuilderIf* GetLogBuilder() {
  // A builder installed for tests overrides the default one.
  if (CLogBuilderIf* b = g_testBuilder.load()) return b;
  return &CDefaultLogBuilder::Instance();
}

namespace internal {
void SetLogBuilderForTesting(CLogBuilderIf* builder) { g_testBuilder.store(builder); }
void ResetLoggerForTesting() {
  std::lock_guard<std::mutex> lock(BuildMutex());
  // Deletes the holder under the build mutex so it cannot race a first GetLogger; the next
  // GetLogger builds a new one.
  delete g_holder.exchange(nullptr);
}
CLoggerHolder* PeekLogger() { return g_holder.load(std::memory_order_acquire); }
}  // namespace internal

// Bridge.
void CFendralLogHandler::Log(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                             const wchar_t* message) {
  // Peeks instead of calling GetLogger, so base-library messages never trigger a build; they are
  // dropped until a logger exists.
  CLoggerHolder* h = internal::PeekLogger();
  if (h == nullptr) return;
  // Maps base-library levels 0 and 1 to Normal (1) and 2 to Error (4); any other level becomes
  // Warning (2).
  const DWORD mapped = (level == 0 || level == 1) ? 1 : (level == 2 ? 4 : 2);
  h->Write(file, function, line, mapped, message);
}

CFendralLogHandler::~CFendralLogHandler() {
  // Detaches only if this is the holder's registered bridge, clearing the holder's pointer before
  // leaving the slot.
  if (CLoggerHolder* h = internal::PeekLogger(); h && h->bridge() == this) {
    h->DropBridge();
    Fendral::CLogger::UnregisterHandler(this);
  }
}

CFendralLogHandler& CFendralLogHandler::Instance() {
  static CFendralLogHandler* bridge = new CFendralLogHandler();  // kept to process end, like the holder
  return *bridge;
}

}  // namespace ETWLogging

namespace Fendral {
namespace {
// Holds the base library's single handler slot. Null means ReportV installs the default handler on
// first use.
ILoggingHandler* g_slot = nullptr;
constexpr const wchar_t* kSourceFile = L"Logging\\internal_logging";

// Keeps only the low 32 bits of the pointer, to fit the %08X fields below.
std::uint32_t Low32(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }
}  // namespace

void CDefaultLoggingHandler::Log(DWORD level, const wchar_t* file, const wchar_t* function, int line,
                                 const wchar_t* message) {
  // Drops level 0; level 1 prints as INFO, 2 as ERROR and any other as UNKNOWN, each line going to
  // the debug output.
  if (level == 0) return;
  const wchar_t* format = level == 1   ? L"%s(%d): [INFO]: [%s]: %s\n"
                          : level == 2 ? L"%s(%d): [ERROR]: [%s]: %s\n"
                                       : L"%s(%d): [UNKNOWN]: [%s]: %s\n";
  std::optional<std::wstring> text = ETWLogging::Format(format, file, line, function, message);
  if (text) plat::OutputDebugStringW(*text);
}

CDefaultLoggingHandler& CDefaultLoggingHandler::Instance() {
  static CDefaultLoggingHandler* handler = new CDefaultLoggingHandler();
  return *handler;
}

ILoggingHandler* CLogger::CurrentHandler() { return g_slot; }

DWORD CLogger::ReportV(DWORD level, const wchar_t* file, const wchar_t* function, int line, const wchar_t* format,
                       ETWLogging::FormatArgs args) {
  if (g_slot == nullptr) g_slot = &CDefaultLoggingHandler::Instance();
  ILoggingHandler* handler = g_slot;
  std::optional<std::wstring> text;
  // If formatting runs out of memory, a fixed message goes to the handler and 0 is returned. A
  // malformed format returns ERROR_INVALID_PARAMETER and logs nothing.
  try {
    text = ETWLogging::FormatWide(format, args);
  } catch (const std::bad_alloc&) {
    handler->Log(2, file, function, line, L"General memory-allocation failure in Fendral logger.");
    return 0;
  }
  if (!text) return ERROR_INVALID_PARAMETER;
  handler->Log(level, file, function, line, text->c_str());
  return 0;
}

DWORD CLogger::RegisterHandler(ILoggingHandler* handler) {
  constexpr const wchar_t* kFn = L"Fendral::CLogger::RegisterHandler";
  if (handler == nullptr) {
    Report(2, kSourceFile, kFn, __LINE__, L"%s: Cannot Register (NULL) handler", plat::SystemMessageText(87));
    return ERROR_INVALID_PARAMETER;
  }
  // The slot can be taken when empty, re-registered by its holder, or taken over from the default
  // handler. Any other registered handler blocks it.
  if (g_slot == nullptr || g_slot == handler || g_slot == &CDefaultLoggingHandler::Instance()) {
    g_slot = handler;
    return 0;
  }
  Report(2, kSourceFile, kFn, __LINE__, L"%s: Registered Logging Handler 0x%08X cannot be replaced with 0x%08X",
         plat::SystemMessageText(5023), Low32(g_slot), Low32(handler));
  return ERROR_INVALID_STATE;
}

DWORD CLogger::UnregisterHandler(ILoggingHandler* handler) {
  constexpr const wchar_t* kFn = L"Fendral::CLogger::UnregisterHandler";
  if (handler == nullptr) {
    Report(2, kSourceFile, kFn, __LINE__, L"%s: Cannot Unregister (NULL) handler", plat::SystemMessageText(87));
    return ERROR_INVALID_PARAMETER;
  }
  if (g_slot == handler) {
    g_slot = nullptr;
    return 0;
  }
  const std::wstring msg = plat::SystemMessageText(5023);
  // With no handler registered, the requester sits in the slot only while this report runs, then
  // the slot is emptied again.
  if (g_slot == nullptr) {
    g_slot = handler;
    Report(2, kSourceFile, kFn, __LINE__, L"%s: Request to Unregister Logging handler 0x%08X, but none are registered",
           msg, Low32(handler));
    g_slot = nullptr;
    return ERROR_INVALID_STATE;
  }
  ILoggingHandler* registered = g_slot;
  constexpr const wchar_t* kFormat =
      L"%s: Failed to Unregister Logging handler (requested handler 0x%08X != registered handler 0x%08X)";
  Report(2, kSourceFile, kFn, __LINE__, kFormat, msg, Low32(handler), Low32(registered));
  // The failure is reported twice, first with the registered handler in the slot and then with the
  // requester, before the registered one is restored.
  g_slot = handler;
  Report(2, kSourceFile, kFn, __LINE__, kFormat, msg, Low32(handler), Low32(registered));
  g_slot = registered;
  return ERROR_INVALID_STATE;
}

}  // namespace Fendral
