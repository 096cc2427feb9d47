// The GVariant form of process message arguments.
#include "cef/webkit/user_message_codec.h"

#include <cstring>

namespace cef_webkit {

GVariant* ListToVariant(const CefListValue& list) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("av"));
  for (std::size_t i = 0; i < list.GetSize(); ++i) {
    GVariant* item = nullptr;
    switch (list.GetType(i)) {
      case VTYPE_BOOL: item = g_variant_new_boolean(list.GetBool(i)); break;
      case VTYPE_INT: item = g_variant_new_int32(list.GetInt(i)); break;
      case VTYPE_STRING: item = g_variant_new_string(list.GetString(i).ToString().c_str()); break;
      case VTYPE_LIST: {
        CefRefPtr<CefListValue> nested = list.GetList(i);
        item = nested ? ListToVariant(*nested) : g_variant_new_maybe(G_VARIANT_TYPE_VARIANT, nullptr);
        break;
      }
      default: item = g_variant_new_maybe(G_VARIANT_TYPE_VARIANT, nullptr); break;
    }
    g_variant_builder_add(&builder, "v", item);
  }
  return g_variant_builder_end(&builder);
}

bool VariantToList(GVariant* variant, CefListValue& list) {
  if (!variant || !g_variant_is_of_type(variant, G_VARIANT_TYPE("av"))) return false;
  const gsize count = g_variant_n_children(variant);
  const std::size_t base = list.GetSize();
  for (gsize i = 0; i < count; ++i) {
    GVariant* boxed = g_variant_get_child_value(variant, i);
    GVariant* item = g_variant_get_variant(boxed);
    g_variant_unref(boxed);
    const std::size_t index = base + i;
    bool ok = true;
    if (g_variant_is_of_type(item, G_VARIANT_TYPE_INT32)) {
      ok = list.SetInt(index, g_variant_get_int32(item));
    } else if (g_variant_is_of_type(item, G_VARIANT_TYPE_BOOLEAN)) {
      ok = list.SetBool(index, g_variant_get_boolean(item) != FALSE);
    } else if (g_variant_is_of_type(item, G_VARIANT_TYPE_STRING)) {
      ok = list.SetString(index, g_variant_get_string(item, nullptr));
    } else if (g_variant_is_of_type(item, G_VARIANT_TYPE("av"))) {
      CefRefPtr<CefListValue> nested = CefListValue::Create();
      ok = VariantToList(item, *nested) && list.SetList(index, nested);
    } else if (g_variant_is_of_type(item, G_VARIANT_TYPE("mv"))) {
      ok = list.SetNull(index);
    } else {
      ok = false;
    }
    g_variant_unref(item);
    if (!ok) return false;
  }
  return true;
}

CefRefPtr<CefProcessMessage> MessageFromParts(const char* name, GVariant* parameters) {
  if (!name || !*name) return nullptr;
  CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
  if (!message) return nullptr;
  if (parameters && !VariantToList(parameters, *message->GetArgumentList())) return nullptr;
  return message->CopyForDelivery();
}

Outbox::~Outbox() {
  for (auto& [name, parameters] : queued_) g_variant_unref(parameters);
}

bool Outbox::Add(std::string name, GVariant* parameters) {
  parameters = g_variant_ref_sink(parameters);
  const std::size_t size = name.size() + g_variant_get_size(parameters);
  std::lock_guard<std::mutex> lock(mutex_);
  queued_.emplace_back(std::move(name), parameters);
  bytes_ += size;
  return queued_.size() == 1;
}

bool Outbox::Full() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_.size() >= kMaxMessages || bytes_ >= kMaxBytes;
}

std::pair<std::string, GVariant*> Outbox::Take() {
  std::vector<std::pair<std::string, GVariant*>> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(queued_);
    bytes_ = 0;
  }
  if (taken.empty()) return {};
  if (taken.size() == 1) return std::move(taken.front());
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(sav)"));
  for (auto& [name, parameters] : taken) {
    g_variant_builder_add(&builder, "(s@av)", name.c_str(), parameters);
    g_variant_unref(parameters);
  }
  return {kBatchMessage, g_variant_ref_sink(g_variant_builder_end(&builder))};
}

bool ForEachMessage(const char* name, GVariant* parameters,
                    const std::function<void(const char* name, GVariant* parameters)>& fn) {
  if (!name || std::strcmp(name, kBatchMessage) != 0) {
    fn(name, parameters);
    return true;
  }
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("a(sav)"))) return false;
  GVariantIter iter;
  g_variant_iter_init(&iter, parameters);
  const char* itemName = nullptr;
  GVariant* itemParameters = nullptr;
  while (g_variant_iter_next(&iter, "(&s@av)", &itemName, &itemParameters)) {
    fn(itemName, itemParameters);
    g_variant_unref(itemParameters);
  }
  return true;
}

}  // namespace cef_webkit
