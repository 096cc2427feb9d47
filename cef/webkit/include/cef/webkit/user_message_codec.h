// Process messages as WebKitUserMessage: the name is the message's name, the parameters a GVariant "av" list
// whose items are int ("i"), bool ("b"), string ("s"), null (an empty "mv") and nested lists ("av").
// Used by the browser process and by the web process extension alike.
#pragma once
#include <glib.h>

#include "cef/cef_process_message.h"

namespace cef_webkit {

// A floating "av" variant holding the list's items.
GVariant* ListToVariant(const CefListValue& list);
// Appends the items of an "av" variant to `list`; false when the variant is not an "av" list or an item has a
// type that a list cannot hold (the list then holds the items before it).
bool VariantToList(GVariant* variant, CefListValue& list);
// A received message's read-only copy; null when the name is empty or the parameters cannot be read
// (no parameters: an empty list).
CefRefPtr<CefProcessMessage> MessageFromParts(const char* name, GVariant* parameters);

}  // namespace cef_webkit
