// The URL allow-list: its domains, the "whiteList.JSON" file of the packages, and the decision for one URL.
#include "container/LumerisWhiteList.h"

#include <optional>

#include "AnalyticsAPI/Catalogue.h"
#include "cef/cef_parser.h"
#include "container/LumerisImpl.h"
#include "container/VirtualHosts.h"
#include "logging/Logging.h"
#include "modulesdk/JSONFormatter.h"
#include "pamsdk/ResourceManager.h"
#include "platform/Text.h"

#ifndef LUMERIS_ALLOWED_DOMAIN_1
// A build can define these macros to replace the two built-in domains, and the #ifndef guards keep
// such a definition.
#define LUMERIS_ALLOWED_DOMAIN_1 L"tavrix.example"
#endif
#ifndef LUMERIS_ALLOWED_DOMAIN_2
#define LUMERIS_ALLOWED_DOMAIN_2 L"olvet.example"
#endif

namespace Orvex::Internal {
namespace {

constexpr const wchar_t* kLogFile = L"LumerisImpl";
constexpr const wchar_t* kWhiteListEntry = L"whiteList.JSON";

// Only lowercase ASCII letters, digits, dots and hyphens pass, so callers must lower the text
// first; empty text is refused.
bool isDomainText(std::wstring_view domain) {
  if (domain.empty()) return false;
  for (wchar_t c : domain) {
    const bool ok = (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'.' || c == L'-';
    if (!ok) return false;
  }
  return true;
}

// host is the allowed domain itself or one of its subdomains.
bool hostMatches(std::wstring_view host, std::wstring_view domain) {
  // Example with domain "b.c": host "a.b.c" matches because its size 5 exceeds 4 and host[1] is
  // '.', while "xab.c" ends with "b.c" but has 'a' there and is refused.
  if (host == domain) return true;
  return host.size() > domain.size() + 1 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == L'.';
}

void sendRefusal(const Analytics::EventDefinition& event, const std::wstring& encodedUrl) {
  Analytics::SendEvent(event, {{L"Trigger", encodedUrl}});
}

}  // namespace

WhiteList::WhiteList() {
  // Built-ins go through add, so they get the same validation and de-duplication as loaded
  // domains.
  for (const auto& domain : builtInDomains()) add(domain);
}

std::vector<std::wstring> WhiteList::builtInDomains() { return {LUMERIS_ALLOWED_DOMAIN_1, LUMERIS_ALLOWED_DOMAIN_2}; }

bool WhiteList::add(std::wstring_view domain) {
  std::wstring lowered = plat::ToLowerAZ(domain);
  if (!isDomainText(lowered)) return false;
  // set_ refuses duplicates, so ordered_ holds each valid domain once, in insertion order; false
  // means invalid or already present.
  if (!set_.insert(lowered).second) return false;
  ordered_.push_back(std::move(lowered));
  return true;
}

// A missing entry, non-UTF-8 text or unparsable JSON each leave the list as it was; loading only
// adds domains and never removes one.
void WhiteList::load(const ResourceManager& resources) {
  const void* data = nullptr;
  DWORD size = 0;
  std::shared_ptr<const void> keeper;
  if (!resources.getFile(kWhiteListEntry, &data, &size, &keeper)) return;
  // Text that is not UTF-8 is treated as an absent file.
  std::optional<std::wstring> text = plat::Utf8ToWide(std::string_view(static_cast<const char*>(data), size));
  if (!text) return;
  JSONFormatter json;
  if (!json.parse(*text)) return;
  std::vector<std::wstring> domains;
  json.getStringArray(L"whiteList", domains);  // the strings before a non-string element count
  // Text after an embedded NUL is dropped, so "a.com\0x" is added as "a.com".
  for (const auto& domain : domains) add(std::wstring_view(domain).substr(0, domain.find(L'\0')));
}

bool WhiteList::allows(std::wstring_view url) const {
  static constexpr const wchar_t* kFunction = L"Orvex::LumerisImpl::isInWhiteList";
  const std::wstring lowered = plat::ToLowerAZ(url);
  // Package addresses are allowed before any parsing, and they send no event.
  if (isPackageAddress(lowered)) return true;

  // Encoded once here, so each refusal event below carries the same form of the address.
  const std::wstring encoded = CefURIEncode(lowered, false).ToWString();
  CefURLParts parts;
  if (!CefParseURL(lowered, parts)) {
    ETW_LOG(3, kLogFile, kFunction, L"CefParseURL failed, Blocking remote URL: %ls", lowered);
    sendRefusal(Analytics::Events::BlockedUrlParseFailure, encoded);
    return false;
  }
  const std::wstring host = parts.host.ToWString();
  const std::wstring scheme = parts.scheme.ToWString();
  if (host.starts_with(L'.')) {
    sendRefusal(Analytics::Events::BlockedUrlParseFailureHost, encoded);
    return false;
  }
  if (scheme == L"http") {
    sendRefusal(Analytics::Events::BlockedUrlScheme, encoded);
    return false;
  }
  // Only https without user name or password is checked against the domains; any other scheme
  // falls through to the remote refusal.
  if (scheme == L"https" && parts.username.empty() && parts.password.empty()) {
    for (const auto& domain : ordered_) {
      if (hostMatches(host, domain)) return true;
    }
  }
  ETW_LOG(3, kLogFile, kFunction, L"Remote URL not found in whiteList, blocking remote URL: %ls", lowered);
  sendRefusal(Analytics::Events::BlockedUrlRemote, encoded);
  return false;
}

}  // namespace Orvex::Internal

namespace Orvex {

bool LumerisImpl::addWhiteListDomain(const std::wstring& domain) { return whiteList_.add(domain); }

void LumerisImpl::loadWhiteList() {
  // Without a resource manager nothing is loaded and only the built-in and added domains apply.
  if (resourceManager_) whiteList_.load(*resourceManager_);
}

bool LumerisImpl::isInWhiteList(const std::wstring& url) const { return whiteList_.allows(url); }

}  // namespace Orvex
