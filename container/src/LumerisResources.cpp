// Package resource serving of the browser client: the answer to every request of the two virtual hosts, the
// entry name and MIME type of an address, and the failure page for a missing entry or a refused address.
#include <map>
#include <string>

#include "PageText.h"
#include "cef/cef_parser.h"
#include "cef/cef_stream.h"
#include "cef/wrapper/cef_stream_resource_handler.h"
#include "container/LumerisHandler.h"
#include "container/LumerisImpl.h"
#include "container/VirtualHosts.h"
#include "logging/Logging.h"
#include "pamsdk/ResourceManager.h"
#include "platform/Text.h"

namespace Orvex::Internal {
namespace {

constexpr const wchar_t* kLogFile = L"LumerisHandler";
constexpr const char* kDefaultMimeType = "application/octet-stream";
constexpr std::wstring_view kDevToolsPrefix = L"chrome-devtools://devtools/";

// Extensions whose type the engine's table does not give as the pages expect.
const std::map<std::string, std::string>& extensionTypes() {
  static const std::map<std::string, std::string> types = {
      {"json", "application/javascript"},
      {"ttf", "application/font-ttf"},
      {"map", "application/javascript"},
  };
  return types;
}

CefRefPtr<CefResourceHandler> failurePage(const std::wstring& url) {
  const std::string page = "<html><body bgcolor=\"white\"><h1>Failed to load URL " +
                           plat::WideToUtf8Lossy(htmlEscape(url)) + "</h1></body></html>";
  CefRefPtr<CefStreamReader> reader = CefStreamReader::CreateForData(page.data(), page.size());
  return new CefStreamResourceHandler(404, "Not Found", "text/html", CefResponse::HeaderMap(), reader);
}

}  // namespace

bool LumerisHandler::ParseResourceURL(const std::wstring& url, std::wstring& entryName, std::string& mimeType) {
  CefURLParts parts;
  if (!CefParseURL(url, parts)) return false;
  std::wstring path = parts.path.ToWString();
  // The parser keeps query and fragment apart; the cuts guard a path that still holds one.
  if (auto cut = path.find(L'?'); cut != std::wstring::npos) path.resize(cut);
  if (auto cut = path.find(L'#'); cut != std::wstring::npos) path.resize(cut);
  std::wstring name = path.empty() ? std::wstring() : path.substr(1);
  for (wchar_t& c : name) {
    if (c == L'/') c = L'\\';
  }

  // The extension belongs to the last folder component only.
  const std::size_t fileStart = name.rfind(L'\\') == std::wstring::npos ? 0 : name.rfind(L'\\') + 1;
  const std::size_t dot = name.rfind(L'.');
  const std::wstring extension =
      (dot == std::wstring::npos || dot < fileStart) ? std::wstring() : name.substr(dot + 1);

  const std::string narrowExtension = plat::WideToUtf8Lossy(extension);
  std::string type;
  if (auto known = extensionTypes().find(narrowExtension); known != extensionTypes().end()) {
    type = known->second;
  } else if (!extension.empty()) {
    type = CefGetMimeType(extension).ToString();
  }
  if (type.empty()) {
    ETW_LOG(1, kLogFile, L"Orvex::Internal::LumerisHandler::ParseResourceURL",
            L"Empty MIME type, using default. File Path: %ls, Extension: %ls.", name, extension);
    type = kDefaultMimeType;
  }
  entryName = std::move(name);
  mimeType = std::move(type);
  return true;
}

CefRefPtr<CefResourceHandler> LumerisHandler::GetResourceHandler(CefRefPtr<CefBrowser> /*browser*/,
                                                                 CefRefPtr<CefFrame> /*frame*/,
                                                                 CefRefPtr<CefRequest> request) {
  static constexpr const wchar_t* kFunction = L"Orvex::Internal::LumerisHandler::GetResourceHandler";
  if (!request) return nullptr;
  const std::wstring url = request->GetURL().ToWString();
  ETW_LOG(1, kLogFile, kFunction, L"Requested URL : %ls", url);
  const std::wstring lowered = plat::ToLowerAZ(url);

  bool package = false;
  if (isPackageAddress(lowered)) {
    std::wstring entry;
    std::string mimeType;
    if (ParseResourceURL(lowered, entry, mimeType)) {
      package = true;
      const void* data = nullptr;
      DWORD size = 0;
      // The keeper holds the package while its bytes are copied, also when it is detached meanwhile.
      std::shared_ptr<const void> keeper;
      if (resources_ && resources_->getFile(entry, &data, &size, &keeper)) {
        if (CefRefPtr<CefStreamReader> reader = CefStreamReader::CreateForData(data, size)) {
          return new CefStreamResourceHandler(mimeType, reader);
        }
      }
    }
  }
  if (!package) {
    if (developerTools_ && lowered.starts_with(kDevToolsPrefix)) return nullptr;
    if (owner_ != nullptr && owner_->isInWhiteList(lowered)) return nullptr;
  }
  ETW_LOG(1, kLogFile, kFunction, L"Blocked remote URL request: %ls", lowered);
  return failurePage(url);
}

}  // namespace Orvex::Internal
