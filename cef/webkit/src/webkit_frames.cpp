// Sub-frames as the browser process sees them, kept from the render side's reports and the proxy's requests.
#include <algorithm>
#include <cstdlib>

#include "cef/wrapper/cef_closure_task.h"
#include "webkit_internal.h"

namespace cef_webkit {

CefRefPtr<CefBrowser> SubFrame::GetBrowser() { return browser_.load(); }

// Does nothing while the frame is detached or its document is not committed (id 0). The render
// side receives the frame id as a decimal string, then the code, the script URL and the start
// line.
void SubFrame::ExecuteJavaScript(const CefString& code, const CefString& script_url, int start_line) {
  WebKitBrowser* b = browser_.load();
  const std::int64_t id = id_.load();
  if (!b || id == 0) return;
  CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(kFrameExecute);
  message->GetArgumentList()->SetString(0, std::to_string(id));
  message->GetArgumentList()->SetString(1, code);
  message->GetArgumentList()->SetString(2, script_url);
  message->GetArgumentList()->SetInt(3, start_line);
  b->SendProcessMessage(PID_RENDERER, message);
}

// Same guard as ExecuteJavaScript: a detached or uncommitted frame sends nothing.
void SubFrame::LoadURL(const CefString& url) {
  WebKitBrowser* b = browser_.load();
  const std::int64_t id = id_.load();
  if (!b || id == 0) return;
  CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(kFrameLoad);
  message->GetArgumentList()->SetString(0, std::to_string(id));
  message->GetArgumentList()->SetString(1, url);
  b->SendProcessMessage(PID_RENDERER, message);
}

// For example, "a/b?q#top" becomes "a/b?q". Frame addresses are compared in this form.
std::string WithoutFragment(std::string url) {
  if (const auto hash = url.find('#'); hash != std::string::npos) url.resize(hash);
  return url;
}

// The frame header holds "<parentId> <escaped name>". For example, "7 my%20frame" gives parent 7
// (strtoll stops at the space) and name "my frame". That frame is found or created, and the
// request is recorded as its pending document.
CefRefPtr<CefFrame> WebKitBrowser::FrameForRequest(const ProxyRequest& r) {
  std::string stamp;
  std::string referer;
  for (const auto& [key, value] : r.headers) {
    if (g_ascii_strcasecmp(key.c_str(), kFrameHeader) == 0) stamp = value;
    if (g_ascii_strcasecmp(key.c_str(), "Referer") == 0) referer = value;
  }
  if (const auto space = stamp.find(' '); space != std::string::npos) {
    const std::int64_t parentId = std::strtoll(stamp.c_str(), nullptr, 10);
    // If unescaping fails, the request falls through to the Referer match.
    if (char* name = g_uri_unescape_string(stamp.c_str() + space + 1, nullptr)) {
      CefRefPtr<SubFrame> frame = SubFrameByName(parentId, name, true);
      g_free(name);
      frame->Requested(WithoutFragment(r.url));
      return frame.get();
    }
  }
  if (!referer.empty()) {
    std::lock_guard<std::mutex> lock(framesMutex_);
    for (const auto& frame : frames_) {
      // First frame whose committed or pending document is the referrer.
      if (frame->Shows(referer)) return frame.get();
    }
  }
  return frame_.get();
}

// Id 0, or an id no sub-frame has, resolves to the main frame.
CefRefPtr<CefFrame> WebKitBrowser::FrameById(std::int64_t id) {
  if (id == 0) return frame_.get();
  CefRefPtr<SubFrame> frame = SubFrameById(id);
  return frame ? CefRefPtr<CefFrame>(frame.get()) : CefRefPtr<CefFrame>(frame_.get());
}

CefRefPtr<SubFrame> WebKitBrowser::SubFrameById(std::int64_t id) {
  std::lock_guard<std::mutex> lock(framesMutex_);
  for (const auto& frame : frames_) {
    if (frame->GetIdentifier() == id) return frame;
  }
  return nullptr;
}

CefRefPtr<SubFrame> WebKitBrowser::SubFrameByName(std::int64_t parentId, const std::string& name, bool create,
                                                  bool pendingOnly) {
  // The parent is resolved before framesMutex_ is taken, because FrameById locks the same
  // non-recursive mutex through SubFrameById. With pendingOnly and create, a committed frame of
  // the same name is skipped and a second one is created.
  CefRefPtr<CefFrame> parent = FrameById(parentId);
  std::lock_guard<std::mutex> lock(framesMutex_);
  for (const auto& frame : frames_) {
    if (frame->parentId() == parentId && frame->name() == name && (!pendingOnly || frame->GetIdentifier() == 0)) {
      return frame;
    }
  }
  if (!create) return nullptr;
  CefRefPtr<SubFrame> frame = new SubFrame(this, parentId, parent, name);
  frames_.push_back(frame);
  return frame;
}

// The arguments are kind, id, parent id, name and url. Ids come as decimal strings, and text that
// does not parse gives 0. Reports with fewer than five arguments are ignored.
void WebKitBrowser::FrameReport(CefRefPtr<CefListValue> args) {
  if (!args || args->GetSize() < 5) return;
  const std::string kind = args->GetString(0).ToString();
  const std::int64_t id = std::strtoll(args->GetString(1).ToString().c_str(), nullptr, 10);
  const std::int64_t parentId = std::strtoll(args->GetString(2).ToString().c_str(), nullptr, 10);
  const std::string name = args->GetString(3).ToString();
  const std::string url = args->GetString(4).ToString();
  auto load = client_ ? client_->GetLoadHandler() : nullptr;
  if (kind == "request") {
    SubFrameByName(parentId, name, true)->Requested(url);
  } else if (kind == "start") {
    // A known id is a new document in a committed frame. Otherwise the report takes over the
    // uncommitted frame its "request" created, or a new frame.
    CefRefPtr<SubFrame> frame = SubFrameById(id);
    if (!frame) frame = SubFrameByName(parentId, name, true, true);
    frame->SetId(id);
    frame->Committed(name, url);
    if (load) load->OnLoadStart(this, frame.get());
  } else if (kind == "end") {
    CefRefPtr<SubFrame> frame = SubFrameById(id);
    if (!frame) return;
    // If the status is already known, OnLoadEnd is sent at once.
    if (frame->status() != 0) {
      FrameLoaded(frame);
      return;
    }
    // The engine's record of the answer may come after the load event: wait for it a little.
    frame->SetEndPending(true);
    // The Wait holds the browser id, not a pointer, so the timer looks the browser up when it
    // fires. If the engine no longer has that browser, no OnLoadEnd is sent.
    struct Wait {
      int browser;
      CefRefPtr<SubFrame> frame;
    };
    g_timeout_add_full(G_PRIORITY_DEFAULT, 1000, [](gpointer data) -> gboolean {
      auto* w = static_cast<Wait*>(data);
      CefRefPtr<WebKitBrowser> b = TheEngine()->Browser(w->browser);
      // If ResourceFinished has already ended the frame, endPending is false and nothing is sent,
      // so OnLoadEnd comes once. The destroy callback frees the Wait after the single run.
      if (b && w->frame->endPending()) b->FrameLoaded(w->frame);
      return G_SOURCE_REMOVE;
    }, new Wait{id_, frame}, [](gpointer data) { delete static_cast<Wait*>(data); });
  } else if (kind == "gone") {
    CefRefPtr<SubFrame> frame = SubFrameById(id);
    if (!frame) return;
    {
      std::lock_guard<std::mutex> lock(framesMutex_);
      // The frame is removed under the lock and detached after it. A pending timer then finds
      // IsValid false.
      std::erase(frames_, frame);
    }
    frame->Detach();
  }
}

void WebKitBrowser::ResourceFailed(const std::string& address, cef_errorcode_t code) {
  const std::string url = WithoutFragment(address);
  CefRefPtr<SubFrame> frame;
  {
    std::lock_guard<std::mutex> lock(framesMutex_);
    for (const auto& f : frames_) {
      // The last frame whose pending document is url wins.
      if (f->pendingUrl() == url) frame = f;
    }
  }
  if (frame) {
    // Clearing the pending address also resets the frame's recorded status.
    frame->Requested("");
    if (auto load = client_ ? client_->GetLoadHandler() : nullptr) {
      load->OnLoadError(this, frame.get(), code, ErrorText(code), address);
    }
  }
  // Cancelled requests (a page going away) are not answers.
  auto handler = client_ ? client_->GetRequestHandler() : nullptr;
  if (!handler || code == ERR_ABORTED) return;
  // A failed resource that is not a sub-frame's document is attributed to the main frame.
  CefRefPtr<CefFrame> requester = frame ? CefRefPtr<CefFrame>(frame.get()) : CefRefPtr<CefFrame>(frame_.get());
  // The reference keeps the browser alive until the IO task has run.
  CefRefPtr<WebKitBrowser> self(this);
  engine_->PostTask(TID_IO, CefCreateClosureTask([self, handler, requester, address, code] {
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL(address);
    CefRefPtr<CefResponse> response = CefResponse::Create();
    response->SetError(code);
    response->SetStatusText(ErrorText(code));
    handler->OnResourceResponse(self.get(), requester, request, response);
  }));
}

// Does nothing for a detached frame. Clearing endPending stops the timer and ResourceFinished from
// ending the same frame again. A recorded 404 passes through unchanged.
void WebKitBrowser::FrameLoaded(CefRefPtr<SubFrame> frame) {
  if (!frame->IsValid()) return;
  frame->SetEndPending(false);
  // A document whose status nobody recorded is a success.
  const int status = frame->status();
  if (auto load = client_ ? client_->GetLoadHandler() : nullptr) load->OnLoadEnd(this, frame.get(), status > 0 ? status : 200);
}

bool ThroughTunnel(const std::string& url) {
  if (url.rfind("https://", 0) != 0) return false;
  const std::size_t end = url.find_first_of(":/?", 8);
  const std::string host = url.substr(8, end == std::string::npos ? std::string::npos : end - 8);
  return std::find(std::begin(kVirtualHosts), std::end(kVirtualHosts), host) == std::end(kVirtualHosts);
}

// Every frame showing url gets the status, and the last of them becomes the requesting frame.
// Frames waiting for their status are collected under the lock and ended after it, so the client's
// OnLoadEnd runs without framesMutex_ held.
void WebKitBrowser::ResourceFinished(const std::string& address, int status) {
  const std::string url = WithoutFragment(address);
  CefRefPtr<SubFrame> document;
  std::vector<CefRefPtr<SubFrame>> ended;
  {
    std::lock_guard<std::mutex> lock(framesMutex_);
    for (const auto& f : frames_) {
      if (!f->Shows(url)) continue;
      f->SetStatus(url, status);
      document = f;
      if (f->endPending()) ended.push_back(f);
    }
  }
  for (const auto& f : ended) {
    if (f->endPending()) FrameLoaded(f);
  }
  auto handler = client_ ? client_->GetRequestHandler() : nullptr;
  // Answers that are not tunnelled stop after the status bookkeeping.
  if (!handler || !ThroughTunnel(url)) return;
  CefRefPtr<CefFrame> requester = document ? CefRefPtr<CefFrame>(document.get()) : CefRefPtr<CefFrame>(frame_.get());
  CefRefPtr<WebKitBrowser> self(this);
  engine_->PostTask(TID_IO, CefCreateClosureTask([self, handler, requester, address, status] {
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL(address);
    CefRefPtr<CefResponse> response = CefResponse::Create();
    response->SetStatus(status);
    handler->OnResourceResponse(self.get(), requester, request, response);
  }));
}

// The table is emptied under the lock and each frame is detached outside it. References still held
// elsewhere, such as pending end timers, then see IsValid false.
void WebKitBrowser::DropFrames() {
  std::vector<CefRefPtr<SubFrame>> gone;
  {
    std::lock_guard<std::mutex> lock(framesMutex_);
    gone.swap(frames_);
  }
  for (const auto& frame : gone) frame->Detach();
}

}  // namespace cef_webkit
