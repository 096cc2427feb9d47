// The two fixed virtual hosts whose addresses are answered from the attached resource packages, over http and
// https alike, and the test for such an address.
#pragma once
#include <string_view>

namespace Orvex {

inline constexpr std::wstring_view kResourcesHost = L"resources";
// The package host: the second virtual host beside "resources".
inline constexpr std::wstring_view kPackageHost = L"package";

// True when the text (already lower-cased) begins with http:// or https:// and one of the two hosts and "/".
inline bool isPackageAddress(std::wstring_view lowered) {
  for (std::wstring_view scheme : {std::wstring_view(L"http://"), std::wstring_view(L"https://")}) {
    if (!lowered.starts_with(scheme)) continue;
    std::wstring_view rest = lowered.substr(scheme.size());
    for (std::wstring_view host : {kResourcesHost, kPackageHost}) {
      if (rest.size() > host.size() && rest.starts_with(host) && rest[host.size()] == L'/') return true;
    }
  }
  return false;
}

}  // namespace Orvex
