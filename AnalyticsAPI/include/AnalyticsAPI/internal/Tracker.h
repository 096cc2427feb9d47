// The tracker base (type and dimension map) and the fluent Add calls that every event class inherits.
// A tracker is used on one thread; different trackers may be sent from several threads at once.
#pragma once
#include <memory>
#include <string>
#include <unordered_map>

namespace Orvex::Analytics::internal {

// Dimension name -> value. Names are unique; a later value replaces an earlier one.
using DimensionMap = std::unordered_map<std::wstring, std::wstring>;

// The tracker types the library knows; the system only makes events.
inline constexpr const wchar_t* kTrackerTypeEvent = L"event";
inline constexpr const wchar_t* kTrackerTypeScreen = L"screen";
inline constexpr const wchar_t* kTrackerTypeException = L"exception";
inline constexpr const wchar_t* kTrackerTypeTiming = L"timing";

// Dimensions that the library stamps on send; callers cannot add names beginning with "__".
inline constexpr const wchar_t* kApiVersionDimension = L"__track.api.version";
inline constexpr const wchar_t* kApiVersion = L"1.2.0";
inline constexpr const wchar_t* kTrackerTypeDimension = L"Tracker.Type";
inline constexpr const wchar_t* kCreatedDimension = L"__record.created";
inline constexpr const wchar_t* kCreatedRawDimension = L"__record.created.raw";
inline constexpr const wchar_t* kCreatedSecondsDimension = L"__record.created.seconds";

// True when the name is not null, has at least two characters and begins with "__".
bool IsPrivateDimension(const wchar_t* name);
bool IsPrivateDimension(const std::wstring& name);
const wchar_t* BoolToString(bool value);

class CTracker {
 public:
  explicit CTracker(const wchar_t* trackerType);
  CTracker(const CTracker&) = delete;
  CTracker& operator=(const CTracker&) = delete;
  virtual ~CTracker();

  // Stamps the version, type and time dimensions into the map and hands the map to the delivery layer.
  // Reports nothing and never throws; the tracker keeps every dimension and may be sent again.
  virtual void Send();
  // Inserts or overwrites one entry; an empty name is ignored. No private-name test.
  virtual void Set(const std::wstring& name, const std::wstring& value);

  class _Impl;

 protected:
  // The checked forms behind the fluent Add calls (they log refused names at level 2).
  void AddDimension(const wchar_t* name, const wchar_t* value);
  void AddDimension(const std::wstring& name, const std::wstring& value);

 private:
  std::unique_ptr<_Impl> impl_;
};

// The chained Add calls, each returning the event itself. TEvent derives from this class.
template <class TEvent, class TBase>
class CFluentTracker : public TBase {
 public:
  using TBase::TBase;

  // A null name is refused with a level-2 line; a null value counts as empty text.
  TEvent& Add(const wchar_t* name, const wchar_t* value) {
    this->AddDimension(name, value);
    return self();
  }
  // A private name ("__" first) is refused with a level-2 line.
  TEvent& Add(const std::wstring& name, const std::wstring& value) {
    this->AddDimension(name, value);
    return self();
  }
  TEvent& Add(const wchar_t* name, int value) {
    const std::wstring text = std::to_wstring(value);
    this->AddDimension(name, text.c_str());
    return self();
  }
  TEvent& Add(const std::wstring& name, int value) { return Add(name, std::to_wstring(value)); }

  TEvent& NotInteractive() { return Add(L"Interactive", BoolToString(false)); }
  TEvent& NotUserInitiated() { return Add(L"UserInitiated", BoolToString(false)); }
  TEvent& Trigger(const std::wstring& text) { return Add(std::wstring(L"Trigger"), text); }
  TEvent& Trigger(const wchar_t* text) { return Add(L"Trigger", text); }

 private:
  TEvent& self() { return static_cast<TEvent&>(*this); }
};

}  // namespace Orvex::Analytics::internal
