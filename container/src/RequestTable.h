// The window requests a container answers: their table in subscription order and the work of each handler
// (parse, target check, the operation, the reply on the host bus).
//
// Threads: handlers run on the own bus client's delivery threads, possibly several at once. A handler hands
// its window operation whole to the window's thread (ContainerWindow) and holds no lock while it waits.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "container/LumerisImpl.h"

namespace Orvex::Internal {

class RequestTable {
 public:
  using Record = LumerisImpl::Record;

  explicit RequestTable(LumerisImpl& container) : container_(container) {}
  RequestTable(const RequestTable&) = delete;
  RequestTable& operator=(const RequestTable&) = delete;

  // The sixteen requests in subscription order, each bound to the container's handler entry.
  std::vector<std::pair<const wchar_t*, LumerisImpl::RequestHandler>> table();

  bool isTarget(const Record& record) const;
  std::uint32_t openURL(const std::shared_ptr<Message>& message);
  std::uint32_t attachResourceBundle(const std::shared_ptr<Message>& message);
  std::uint32_t getResourceBundleID(const std::shared_ptr<Message>& message);
  std::uint32_t removeResourceBundle(const std::shared_ptr<Message>& message);
  std::uint32_t createWindow(const std::shared_ptr<Message>& message);
  std::uint32_t destroyWindow(const std::shared_ptr<Message>& message);
  void destroyWindowThread(const std::shared_ptr<Message>& request);
  std::uint32_t minimizeWindow(const std::shared_ptr<Message>& message);
  std::uint32_t maximizeWindow(const std::shared_ptr<Message>& message);
  std::uint32_t restoreWindow(const std::shared_ptr<Message>& message);
  std::uint32_t bringWindowToTop(const std::shared_ptr<Message>& message);
  std::uint32_t sendWindowToBack(const std::shared_ptr<Message>& message);
  std::uint32_t setFocusToWindow(const std::shared_ptr<Message>& message);
  std::uint32_t setWindowProperties(const std::shared_ptr<Message>& message);
  std::uint32_t getWindowProperties(const std::shared_ptr<Message>& message);
  std::uint32_t getHighContrastMode(const std::shared_ptr<Message>& message);
  std::uint32_t getZOrder(const std::shared_ptr<Message>& message);

 private:
  // The operation gives "status"; it may add keys to the reply through extra.
  using Operation = std::function<bool(Record& in, std::function<void(Record&)>& extra)>;
  // Parse, target check, operation, reply "status", "windowID" and the operation's extra keys.
  std::uint32_t answer(const std::shared_ptr<Message>& request, const Operation& operation);
  // Parses the payload; a payload that is not a JSON object is logged, naming the request.
  bool parse(const std::shared_ptr<Message>& request, Record& record) const;
  // Parse and target check: the handler's status when this window does not answer (0x80000002: the payload
  // is not a JSON object; 0: it names another window), empty when it does.
  std::optional<std::uint32_t> unanswered(const std::shared_ptr<Message>& request, Record& record) const;
  std::uint32_t publishReply(const std::shared_ptr<Message>& request, const std::wstring& name, Record& record);
  std::uint32_t reply(const std::shared_ptr<Message>& request, Record& record);

  LumerisImpl& container_;
};

}  // namespace Orvex::Internal
