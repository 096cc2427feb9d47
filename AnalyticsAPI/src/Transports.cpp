// The connector, the transports and the flat JSON record.
#include <mutex>

#include "AnalyticsAPI/AnalyticsServer.h"
#include "AnalyticsAPI/Transport.h"
#include "AnalyticsAPI/internal/Delivery.h"
#include "logging/CommonReplacements.h"
#include "modulesdk/trust/TrustedLoad.h"

namespace Orvex::Analytics {
namespace {

// Not the page's literal (container/ScriptText.h): the record's reader wants "/" and 0x7F-0x9F escaped too,
// and the text never reaches script or HTML.
void Escape(const std::wstring& text, std::wstring& out) {
  static const wchar_t* kHex = L"0123456789ABCDEF";
  for (wchar_t c : text) {
    switch (c) {
      case L'\b': out += L"\\b"; break;
      case L'\t': out += L"\\t"; break;
      case L'\n': out += L"\\n"; break;
      case L'\f': out += L"\\f"; break;
      case L'\r': out += L"\\r"; break;
      case L'"': out += L"\\\""; break;
      case L'/': out += L"\\/"; break;
      case L'\\': out += L"\\\\"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          const auto u = static_cast<unsigned>(c);
          out += L"\\u00";
          out.push_back(kHex[(u >> 4) & 0xF]);
          out.push_back(kHex[u & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
}

std::mutex& SelectionMutex() {
  static std::mutex m;
  return m;
}

// An object of the server class, created only when the module that serves it passes the code-trust check.
IAnalyticsServer* CreateServer(const GUID& classId) {
  void* object = nullptr;
  // A failed creation yields null; on success the caller owns the returned reference and must
  // Release it.
  const HRESULT hr = TrustedCoCreateInstance(classId, nullptr, CLSCTX_ALL, IID_IAnalyticsServer, &object, true);
  return SUCCEEDED(hr) ? static_cast<IAnalyticsServer*>(object) : nullptr;
}

}  // namespace

bool CJSONFormatter::Format(const DimensionMap& dimensions, std::wstring& out) {
  out.clear();
  if (dimensions.empty()) return false;
  // Each entry costs six fixed characters (four quotes, the colon and the comma) plus its
  // unescaped text; {"a":"b"} reserves 1+6+1+1 = 9, exactly its length.
  std::size_t reserve = 1;
  for (const auto& [name, value] : dimensions) reserve += 6 + name.size() + value.size();
  out.reserve(reserve);
  out.push_back(L'{');
  for (const auto& [name, value] : dimensions) {
    out.push_back(L'"');
    Escape(name, out);
    out += L"\":\"";
    Escape(value, out);
    out += L"\",";
  }
  // The trailing comma of the last entry becomes the closing brace, which is why the empty map
  // returns early.
  out.back() = L'}';
  return true;
}

CLegacyTransport::CLegacyTransport(const GUID& classId)
    : CBaseTransport(L"Legacy", 1),
      classId_(classId == GUID_NULL ? CLSID_AnalyticsServer : classId),
      formatter_(std::make_unique<CJSONFormatter>()) {}

bool CLegacyTransport::Open() {
  // Open only proves a server can be created through the trusted creation and releases it at once;
  // Send creates its own.
  IAnalyticsServer* server = CreateServer(classId_);
  if (server == nullptr) return false;
  server->Release();
  return true;
}

bool CLegacyTransport::Send(const DimensionMap& dimensions) {
  if (!formatter_) return false;
  IAnalyticsServer* server = CreateServer(classId_);
  if (server == nullptr) return false;
  bool delivered = false;
  std::wstring record;
  if (formatter_->Format(dimensions, record)) {
    // The first and last texts are empty; any result that is not a failure code counts as
    // delivered.
    delivered = !FAILED(server->Track(L"", record.c_str(), L""));
  }
  server->Release();
  return delivered;
}

bool CSDKConnector::Open() {
  transport_.reset();
  transport_ = GetTransport();
  return transport_ != nullptr;
}

bool CSDKConnector::Send(DimensionMap& dimensions) {
  if (!transport_) return false;
  std::wstring caller = L"$(App.Path)";
  Fendral::CommonReplacements().Expand(caller);
  std::wstring doubled;
  // Each backslash in the expanded path is doubled; the legacy record's escaping doubles it again,
  // so one backslash appears there as four.
  for (wchar_t c : caller) {
    doubled.push_back(c);
    if (c == L'\\') doubled.push_back(L'\\');
  }
  dimensions[L"__caller.name"] = doubled;
  // The legacy transport is named "Legacy v1", the null one "NULL-Pattern v1".
  dimensions[L"__transport.name"] = transport_->GetName() + L" v" + std::to_wstring(transport_->GetVersion());
  return transport_->Send(dimensions);
}

void CSDKConnector::Close() {
  if (transport_) transport_->Close();
  transport_.reset();
}

std::shared_ptr<internal::ITransport> CSDKConnector::GetTransport() {
  // Selection is serialised process-wide: two connectors never walk the lists at the same time.
  std::lock_guard<std::mutex> lock(SelectionMutex());
  for (auto* list : {&internal::RegisteredTransports(), &internal::DefaultTransports()}) {
    for (const auto& t : *list) {
      // With the default list as built, its null transport always opens, so a server that cannot
      // be created still yields a transport and Open reports true.
      if (t->Open()) return t;
      t->Close();
    }
  }
  return std::make_shared<CNullTransport>();
}

namespace internal {

std::vector<std::shared_ptr<ITransport>>& RegisteredTransports() {
  static auto* list = new std::vector<std::shared_ptr<ITransport>>();  // lives until the process ends
  return *list;
}

std::vector<std::shared_ptr<ITransport>>& DefaultTransports() {
  // The legacy entry comes first with an all-zero id, so it uses the built-in server class; the
  // null entry takes the event when that server cannot be created.
  static auto* list = new std::vector<std::shared_ptr<ITransport>>{std::make_shared<CLegacyTransport>(GUID_NULL),
                                                                    std::make_shared<CNullTransport>()};
  return *list;
}

}  // namespace internal
}  // namespace Orvex::Analytics
