// The GVariant form of process message arguments.
#include "cef/webkit/user_message_codec.h"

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

}  // namespace cef_webkit
