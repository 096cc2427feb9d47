// The analytics event: built with chained calls on the sender's stack and sent synchronously.
//   Orvex::Analytics::v2::CEvent ev(L"Olvet.Chromium.Failed.PAM.Load");
//   ev.Category(L"Olvet").Action(L"LoadPAM Failed").NotInteractive().NotUserInitiated().Trigger(path);
//   ev.Send();
// Threads: an event belongs to the thread that builds and sends it; sending is safe from any thread.
#pragma once
#include <string>

#include "AnalyticsAPI/internal/Tracker.h"

namespace Orvex::Analytics::v2 {

class CEvent : public internal::CFluentTracker<CEvent, internal::CTracker> {
 public:
  // Tracker type "event", no dimensions.
  CEvent();
  // The same, then "UniqueIdentifier" = name (through Add).
  explicit CEvent(const wchar_t* name);
  explicit CEvent(const std::wstring& name);
  ~CEvent() override;

  void Send() override;
  void Set(const std::wstring& name, const std::wstring& value) override;
  // The string forms set the dimension directly; the C-string forms go through Add (null becomes empty).
  virtual CEvent& Category(const std::wstring& category);
  virtual CEvent& Category(const wchar_t* category);
  virtual CEvent& Action(const std::wstring& action);
  virtual CEvent& Action(const wchar_t* action);
  virtual CEvent& Label(const std::wstring& label);
  virtual CEvent& Label(const wchar_t* label);
  // "Event.Value" in decimal.
  virtual CEvent& Value(int value);
};

}  // namespace Orvex::Analytics::v2
