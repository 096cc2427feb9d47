// The tracker base: dimension rules and the stamping done on send.
#include "AnalyticsAPI/internal/Tracker.h"

#include <string>

#include "AnalyticsAPI/internal/Delivery.h"
#include "logging/Logging.h"

namespace Orvex::Analytics::internal {

namespace {
constexpr const wchar_t* kLogFile = L"Tracker";
}

class CTracker::_Impl {
 public:
  // A null type is kept as empty text, so Send still stamps "Tracker.Type", with an empty value.
  explicit _Impl(const wchar_t* type) : type(type ? type : L"") {}

  void Send() {
    // operator[] overwrites, so a second Send replaces the earlier version, type and seconds
    // stamps instead of adding new ones.
    dimensions[kApiVersionDimension] = kApiVersion;
    dimensions[kTrackerTypeDimension] = type;
    // The clock is taken once, so both readings come from the same instance even if SetClock runs
    // meanwhile.
    std::shared_ptr<IClock> clock = GetClock();
    const std::int64_t seconds = clock->SystemSeconds();
    std::wstring created;
    if (FormatRecordTime(seconds, created)) {
      dimensions[kCreatedDimension] = created;
    } else {
      // When the time cannot be formatted the raw count is kept instead: -1 gives
      // "__record.created.raw" = "-1".
      dimensions[kCreatedRawDimension] = std::to_wstring(seconds);
    }
    dimensions[kCreatedSecondsDimension] = std::to_wstring(clock->MonotonicSeconds());
    // The map goes by reference, so any dimension the delivery adds, such as the connector's
    // "__caller.name", stays in this tracker.
    GetDelivery()->Deliver(dimensions);
  }

  std::wstring type;
  DimensionMap dimensions;
};

bool IsPrivateDimension(const wchar_t* name) {
  // name[1] is read only after name[0] matched, so "_" stops at its terminator and is not private.
  return name != nullptr && name[0] == L'_' && name[1] == L'_';
}

bool IsPrivateDimension(const std::wstring& name) { return IsPrivateDimension(name.c_str()); }

const wchar_t* BoolToString(bool value) { return value ? L"true" : L"false"; }

CTracker::CTracker(const wchar_t* trackerType) : impl_(std::make_unique<_Impl>(trackerType)) {}

CTracker::~CTracker() = default;

void CTracker::Send() {
  // Sending never fails the sender: an exception (memory, a broken delivery) ends this send only.
  try {
    impl_->Send();
  } catch (...) {
  }
}

void CTracker::Set(const std::wstring& name, const std::wstring& value) {
  if (name.empty()) return;
  // No private-name test here, so Set can write "__" names; an existing name is overwritten.
  impl_->dimensions[name] = value;
}

void CTracker::AddDimension(const wchar_t* name, const wchar_t* value) {
  if (name == nullptr) {
    ETW_LOG(2, kLogFile, L"Orvex::Analytics::internal::CFluentTracker::Add",
            L"Adding dimension with a [null] name - ignored.");
    return;
  }
  AddDimension(std::wstring(name), std::wstring(value ? value : L""));
}

void CTracker::AddDimension(const std::wstring& name, const std::wstring& value) {
  if (IsPrivateDimension(name)) {
    ETW_LOG(2, kLogFile, L"Orvex::Analytics::internal::CFluentTracker::Add",
            L"Illegal request to add private dimension ('%s ='%s') - Ignored", name, value);
    return;
  }
  Set(name, value);
}

}  // namespace Orvex::Analytics::internal
