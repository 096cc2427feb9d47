// CefMenuModel: the items of a context menu that a handler may change before it is shown.
// Used on the UI thread only.
#pragma once
#include <cstddef>
#include <vector>

#include "cef/cef_base.h"
#include "cef/cef_string.h"

class CefMenuModel : public virtual CefBase {
 public:
  // An empty menu.
  static CefRefPtr<CefMenuModel> Create();

  std::size_t GetCount() const { return items_.size(); }
  bool Clear();
  bool AddItem(int command_id, const CefString& label);
  bool AddSeparator();
  // -1 past the end; separators have -1.
  int GetCommandIdAt(std::size_t index) const;
  // Empty past the end.
  CefString GetLabelAt(std::size_t index) const;
  bool IsSeparatorAt(std::size_t index) const;

 private:
  CefMenuModel() = default;
  struct Item {
    int command_id;
    CefString label;
    bool separator;
  };
  std::vector<Item> items_;
  IMPLEMENT_REFCOUNTING(CefMenuModel);
};
