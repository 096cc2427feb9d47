// The engine's context menu through the client's context-menu handler.
#include <map>

#include "webkit_internal.h"

namespace cef_webkit {

// CEF's command ids for the engine's own items; others get 200 + WebKit's action.
int StockCommandId(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK: return 100;
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD: return 101;
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD: return 102;
    case WEBKIT_CONTEXT_MENU_ACTION_STOP: return 104;
    case WEBKIT_CONTEXT_MENU_ACTION_CUT: return 112;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY: return 113;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE: return 114;
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE: return 115;
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return 116;
    default: return 200 + static_cast<int>(action);
  }
}

// GTK marks a mnemonic with "_", CEF with "&".
std::string CefLabel(const char* gtk) {
  std::string out;
  // A null label is read as empty and yields an empty string.
  for (const char* p = gtk ? gtk : ""; *p; ++p) {
    // A doubled underscore is GTK's literal underscore: it becomes one '_' and the second
    // character is skipped, so "Save__As" yields "Save_As". A single underscore becomes CEF's
    // marker, so "_Copy" yields "&Copy".
    if (*p == '_' && p[1] == '_') {
      out += '_';
      ++p;
    } else if (*p == '_') {
      out += '&';
    } else if (*p == '&') {
      out += "&&";
    } else {
      out += *p;
    }
  }
  return out;
}

// Does the reverse of CefLabel for labels coming back from the client's model. "&&" becomes a
// literal '&', a lone '&' becomes GTK's '_', and a literal '_' is doubled, so "&Save_As" yields
// "_Save__As".
std::string GtkLabel(const std::string& cef) {
  std::string out;
  for (std::size_t i = 0; i < cef.size(); ++i) {
    // The bounds check stops a trailing '&' from reading past the end; that '&' falls to the next
    // branch and becomes '_'.
    if (cef[i] == '&' && i + 1 < cef.size() && cef[i + 1] == '&') {
      out += '&';
      ++i;
    } else if (cef[i] == '&') {
      out += '_';
    } else if (cef[i] == '_') {
      out += "__";
    } else {
      out += cef[i];
    }
  }
  return out;
}

// Rebuilds WebKit's menu from the model the client edited and returns true only when the client
// removed every item. Without a handler it returns false and leaves the menu untouched.
bool WebKitBrowser::ContextMenu(WebKitContextMenu* menu, GdkEvent* event) {
  auto handler = client_ ? client_->GetContextMenuHandler() : nullptr;
  if (!handler) return false;
  double x = 0;
  double y = 0;
  // Without an event, the menu position is reported as 0,0.
  if (event) gdk_event_get_coords(event, &x, &y);
  // The params are kept in menuParams_ so that a later MenuCommand passes the same position and
  // URL to OnContextMenuCommand.
  menuParams_ = new MenuParams(static_cast<int>(x), static_cast<int>(y), url());
  CefRefPtr<CefMenuModel> model = CefMenuModel::Create();
  // Maps each command id to the first engine item that carries it. Each stored item holds an extra
  // reference, so it outlives the menu's removal of its items below and can be put back.
  std::map<int, WebKitContextMenuItem*> stock;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (webkit_context_menu_item_is_separator(item)) {
      model->AddSeparator();
      continue;
    }
    // Each item that is not a separator becomes a model item under its stock command id. Its label
    // comes from the item's deprecated GtkAction, and is empty if the item has none.
    const int id = StockCommandId(webkit_context_menu_item_get_stock_action(item));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkAction* action = webkit_context_menu_item_get_action(item);
    // Only the first item with a given id is kept in stock and referenced; later duplicates still
    // appear in the model.
    model->AddItem(id, CefLabel(action ? gtk_action_get_label(action) : ""));
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!stock.count(id)) stock[id] = WEBKIT_CONTEXT_MENU_ITEM(g_object_ref(item));
  }
  // The client may reorder, remove or add items here; the code below uses only the model's final
  // contents.
  handler->OnBeforeContextMenu(this, frame_.get(), menuParams_, model);
  const bool none = model->GetCount() == 0;
  if (!none) {
    // The engine's own items keep their actions; items of the client run its OnContextMenuCommand.
    webkit_context_menu_remove_all(menu);
    // Rebuilds the menu in model order. Separators are recreated, ids found in stock reuse the
    // saved engine item, and any other id gets a new GAction that ends in MenuCommand.
    for (std::size_t i = 0; i < model->GetCount(); ++i) {
      if (model->IsSeparatorAt(i)) {
        webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
        continue;
      }
      const int id = model->GetCommandIdAt(i);
      if (auto it = stock.find(id); it != stock.end()) {
        webkit_context_menu_append(menu, it->second);
        continue;
      }
      // Holds the browser's id rather than a pointer, so an activation after the browser is gone
      // finds nothing through Browser() and does nothing.
      struct Command {
        int browser;
        int command;
      };
      // Action names only need to differ within this menu, so the model index serves; the client's
      // command id travels in the Command.
      GSimpleAction* action = g_simple_action_new(("cef-command-" + std::to_string(i)).c_str(), nullptr);
      // The destroy notifier frees the Command when the handler is disconnected, which happens at
      // the latest when the action is finalized.
      g_signal_connect_data(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                              auto* c = static_cast<Command*>(data);
                              if (CefRefPtr<WebKitBrowser> b = TheEngine()->Browser(c->browser)) b->MenuCommand(c->command);
                            }),
                            new Command{id_, id}, [](gpointer data, GClosure*) { delete static_cast<Command*>(data); },
                            GConnectFlags(0));
      webkit_context_menu_append(
          menu, webkit_context_menu_item_new_from_gaction(G_ACTION(action), GtkLabel(model->GetLabelAt(i).ToString()).c_str(),
                                                          nullptr));
      // Drops this function's own reference to the action once the menu item has been built from
      // it.
      g_object_unref(action);
    }
  }
  // Drops the extra references taken in the first loop, whether or not the client kept the item.
  for (auto& [id, item] : stock) g_object_unref(item);
  return none;
}

// Forwards a client item's command id with the params saved by the last ContextMenu. If no menu
// was shown, it builds params at 0,0 with the current URL. Event flags are always 0.
void WebKitBrowser::MenuCommand(int commandId) {
  auto handler = client_ ? client_->GetContextMenuHandler() : nullptr;
  if (!handler) return;
  CefRefPtr<CefContextMenuParams> params = menuParams_ ? menuParams_ : new MenuParams(0, 0, url());
  handler->OnContextMenuCommand(this, frame_.get(), params, commandId, 0);
}

}  // namespace cef_webkit
