// The analytics event class.
#include "AnalyticsAPI/Event.h"

namespace Orvex::Analytics::v2 {

CEvent::CEvent() : CFluentTracker(internal::kTrackerTypeEvent) {}

// Delegating to CEvent() sets the tracker type first; a null name is stored as an empty
// identifier, since Add turns a null value into empty text.
CEvent::CEvent(const wchar_t* name) : CEvent() { Add(L"UniqueIdentifier", name); }

CEvent::CEvent(const std::wstring& name) : CEvent(name.c_str()) {}

CEvent::~CEvent() = default;

void CEvent::Send() { CTracker::Send(); }

void CEvent::Set(const std::wstring& name, const std::wstring& value) { CTracker::Set(name, value); }

// Going through Set skips the private-name test that the C-string forms get through Add.
CEvent& CEvent::Category(const std::wstring& category) {
  Set(L"Event.Category", category);
  return *this;
}

CEvent& CEvent::Category(const wchar_t* category) { return Add(L"Event.Category", category); }

CEvent& CEvent::Action(const std::wstring& action) {
  Set(L"Event.Action", action);
  return *this;
}

CEvent& CEvent::Action(const wchar_t* action) { return Add(L"Event.Action", action); }

CEvent& CEvent::Label(const std::wstring& label) {
  Set(L"Event.Label", label);
  return *this;
}

CEvent& CEvent::Label(const wchar_t* label) { return Add(L"Event.Label", label); }

// Add converts with to_wstring, so -5 is stored as "-5".
CEvent& CEvent::Value(int value) { return Add(L"Event.Value", value); }

}  // namespace Orvex::Analytics::v2
