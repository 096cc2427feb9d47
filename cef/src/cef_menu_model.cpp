// CefMenuModel.
#include "cef/cef_menu_model.h"

CefRefPtr<CefMenuModel> CefMenuModel::Create() { return CefRefPtr<CefMenuModel>(new CefMenuModel()); }

bool CefMenuModel::Clear() {
  items_.clear();
  return true;
}

bool CefMenuModel::AddItem(int command_id, const CefString& label) {
  // Command ids are not checked, so duplicates or -1 are stored as given.
  items_.push_back({command_id, label, false});
  return true;
}

bool CefMenuModel::AddSeparator() {
  // A separator is stored with command id -1 and an empty label.
  items_.push_back({-1, CefString(), true});
  return true;
}

int CefMenuModel::GetCommandIdAt(std::size_t index) const {
  // An out-of-range index also returns -1, the same as a separator, so IsSeparatorAt is what tells
  // the two apart.
  return index < items_.size() ? items_[index].command_id : -1;
}

CefString CefMenuModel::GetLabelAt(std::size_t index) const {
  return index < items_.size() ? items_[index].label : CefString();
}

bool CefMenuModel::IsSeparatorAt(std::size_t index) const {
  // False for any index out of range.
  return index < items_.size() && items_[index].separator;
}
