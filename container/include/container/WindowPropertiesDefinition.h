// The window-properties record: the typed view of every window request, reply and window event payload, so
// that the container and its clients spell each key and its JSON kind the same way.
#pragma once
#include <cstdint>
#include <string>

#include "modulesdk/JSONFormatter.h"

namespace Orvex {

// Every key of the window protocol's payloads. Keys without a record accessor are read and written with the
// formatter operation of their kind directly.
namespace WindowPropertyKeys {
inline constexpr const wchar_t* kWindowID = L"windowID";                  // text
inline constexpr const wchar_t* kStatus = L"status";                      // bool
inline constexpr const wchar_t* kTitle = L"title";                        // text
inline constexpr const wchar_t* kModuleName = L"moduleName";              // text
inline constexpr const wchar_t* kWindowStyles = L"windowStyles";          // object {"taskBarEntry": bool}
inline constexpr const wchar_t* kTaskBarEntry = L"taskBarEntry";          // bool, inside "windowStyles"
inline constexpr const wchar_t* kUrl = L"url";                            // text
inline constexpr const wchar_t* kPamFile = L"pamFile";                    // text
inline constexpr const wchar_t* kBundleID = L"bundleID";                  // unsigned 64
inline constexpr const wchar_t* kProgressValue = L"progressValue";        // double
inline constexpr const wchar_t* kDragRegionWidth = L"dragRegionWidth";    // unsigned
inline constexpr const wchar_t* kDragRegionHeight = L"dragRegionHeight";  // unsigned
inline constexpr const wchar_t* kIsShown = L"isShown";                    // bool
inline constexpr const wchar_t* kWindowLocation = L"windowLocation";      // int
inline constexpr const wchar_t* kWidth = L"width";                        // unsigned
inline constexpr const wchar_t* kHeight = L"height";                      // unsigned
inline constexpr const wchar_t* kMinimumWidth = L"minimumWidth";          // unsigned
inline constexpr const wchar_t* kMaximumWidth = L"maximumWidth";          // unsigned
inline constexpr const wchar_t* kMinimumHeight = L"minimumHeight";        // unsigned
inline constexpr const wchar_t* kMaximumHeight = L"maximumHeight";        // unsigned
inline constexpr const wchar_t* kPositionX = L"positionX";                // int
inline constexpr const wchar_t* kPositionY = L"positionY";                // int
inline constexpr const wchar_t* kBlockClose = L"blockClose";              // bool
inline constexpr const wchar_t* kIsCentered = L"isCentered";              // bool (its value is not examined)
inline constexpr const wchar_t* kInProgress = L"inprogress";              // bool
inline constexpr const wchar_t* kWindowIsTop = L"windowIsTop";            // bool
inline constexpr const wchar_t* kHighContrastEnabled = L"highContrastEnabled";  // bool
inline constexpr const wchar_t* kIcon = L"icon";                          // text
}  // namespace WindowPropertyKeys

// A record is a formatter (a default-constructed one is the empty object) with named accessors that each
// call one formatter operation with a fixed key. Getters return true only when the key is present with
// exactly its JSON kind, and write their output only then. Used with Formatter = JSONFormatter.
template <class Formatter = JSONFormatter>
class WindowPropertiesDefinition : public Formatter {
 public:
  void setWindowStyles(bool taskBarEntry) {
    Formatter styles;
    styles.setBool(WindowPropertyKeys::kTaskBarEntry, taskBarEntry);
    this->setObject(WindowPropertyKeys::kWindowStyles, styles);
  }
  void setTitle(const std::wstring& title) { this->setString(WindowPropertyKeys::kTitle, title); }
  void setProgressValue(double value) { this->setDouble(WindowPropertyKeys::kProgressValue, value); }
  void setDragRegionWidth(std::uint32_t value) { this->setUint(WindowPropertyKeys::kDragRegionWidth, value); }
  void setDragRegionHeight(std::uint32_t value) { this->setUint(WindowPropertyKeys::kDragRegionHeight, value); }
  void setIsShown(bool shown) { this->setBool(WindowPropertyKeys::kIsShown, shown); }
  void setWindowLocation(std::int32_t placement) { this->setInt(WindowPropertyKeys::kWindowLocation, placement); }
  void setWidth(std::uint32_t value) { this->setUint(WindowPropertyKeys::kWidth, value); }
  void setHeight(std::uint32_t value) { this->setUint(WindowPropertyKeys::kHeight, value); }
  void setMinimumWidth(std::uint32_t value) { this->setUint(WindowPropertyKeys::kMinimumWidth, value); }
  void setMaximumWidth(std::uint32_t value) { this->setUint(WindowPropertyKeys::kMaximumWidth, value); }
  void setMinimumHeight(std::uint32_t value) { this->setUint(WindowPropertyKeys::kMinimumHeight, value); }
  void setMaximumHeight(std::uint32_t value) { this->setUint(WindowPropertyKeys::kMaximumHeight, value); }
  void setPositionX(std::int32_t value) { this->setInt(WindowPropertyKeys::kPositionX, value); }
  void setPositionY(std::int32_t value) { this->setInt(WindowPropertyKeys::kPositionY, value); }

  bool getWidth(std::uint32_t& out) const { return this->getUint(WindowPropertyKeys::kWidth, out); }
  bool getHeight(std::uint32_t& out) const { return this->getUint(WindowPropertyKeys::kHeight, out); }
  bool getMinimumWidth(std::uint32_t& out) const { return this->getUint(WindowPropertyKeys::kMinimumWidth, out); }
  bool getMaximumWidth(std::uint32_t& out) const { return this->getUint(WindowPropertyKeys::kMaximumWidth, out); }
  bool getMinimumHeight(std::uint32_t& out) const { return this->getUint(WindowPropertyKeys::kMinimumHeight, out); }
  bool getMaximumHeight(std::uint32_t& out) const { return this->getUint(WindowPropertyKeys::kMaximumHeight, out); }
  bool getPositionX(std::int32_t& out) const { return this->getInt(WindowPropertyKeys::kPositionX, out); }
  bool getPositionY(std::int32_t& out) const { return this->getInt(WindowPropertyKeys::kPositionY, out); }
  bool getTitle(std::wstring& out) const { return this->getString(WindowPropertyKeys::kTitle, out); }
  bool getProgressValue(double& out) const { return this->getDouble(WindowPropertyKeys::kProgressValue, out); }

  void setUrl(std::wstring url) { this->setString(WindowPropertyKeys::kUrl, url); }
  void setBundleID(std::uint64_t id) { this->setUint64(WindowPropertyKeys::kBundleID, id); }
  bool getBundleID(std::uint64_t& out) const { return this->getUint64(WindowPropertyKeys::kBundleID, out); }
  void setStatus(bool status) { this->setBool(WindowPropertyKeys::kStatus, status); }
  bool getStatus(bool& out) const { return this->getBool(WindowPropertyKeys::kStatus, out); }
  void setWindowID(const std::wstring& id) { this->setString(WindowPropertyKeys::kWindowID, id); }
  bool getWindowID(std::wstring& out) const { return this->getString(WindowPropertyKeys::kWindowID, out); }

  // False when "windowStyles" is missing or no object, or holds no boolean "taskBarEntry".
  bool getTaskBarEntry(bool& out) const {
    WindowPropertiesDefinition styles;
    return this->getObject(WindowPropertyKeys::kWindowStyles, styles) &&
           styles.getBool(WindowPropertyKeys::kTaskBarEntry, out);
  }
  bool getPamFile(std::wstring& out) const { return this->getString(WindowPropertyKeys::kPamFile, out); }

  // True when the record has a member of that name, of any kind.
  bool has(const std::wstring& key) const {
    const auto& document = this->document();
    return document.IsObject() && document.FindMember(key.c_str()) != document.MemberEnd();
  }
};

extern template class WindowPropertiesDefinition<JSONFormatter>;

}  // namespace Orvex
