// The URL allow-list of a container: the domains whose https addresses pages may load besides the two virtual
// hosts (two built-in domains and those of the packages' "whiteList.JSON"), and the decision for one URL.
// Domains are added during start-up only; afterwards the list is read from any thread without a lock.
#pragma once
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace Orvex {
class ResourceManager;

namespace Internal {

class WhiteList {
 public:
  // Holds the two built-in domains (a build setting).
  WhiteList();

  // The built-in domains, in order.
  static std::vector<std::wstring> builtInDomains();

  // Adds the lower-cased domain. False when it is empty or holds anything but a-z, 0-9, "." and "-" after
  // lower-casing (refused with a level-2 line), or when it is listed already.
  bool add(std::wstring_view domain);

  // Reads "whiteList.JSON" from the packages (newest first) and adds its domains in order. A missing entry,
  // text that is not UTF-8, JSON that is not an object, or no "whiteList" array adds nothing; the array is
  // read up to its first element that is not a string.
  void load(const ResourceManager& resources);

  // True when a page may load the URL: an address of a virtual host (any scheme of the two), or an https
  // address without user information whose host is an allowed domain or ends in "." and one. Every refusal
  // sends one analytics event (and logs at level 3 when the URL cannot be parsed or no domain matches).
  bool allows(std::wstring_view url) const;

  // The allowed domains in the order they were added.
  const std::vector<std::wstring>& domains() const { return ordered_; }

 private:
  std::unordered_set<std::wstring> set_;
  std::vector<std::wstring> ordered_;
};

}  // namespace Internal
}  // namespace Orvex
