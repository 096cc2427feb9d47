// Orvex::LumerisClient: the requesting side of the window request protocol. Each operation sends one request
// (sender "LumerisClient") with a properties payload and waits for the container's reply up to the caller's
// time-out (the reply handle adds its own second). The client keeps no state besides its bus; it may be used
// from several threads, each operation blocking its caller.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "container/WindowPropertiesDefinition.h"
#include "host/Lumeris.h"
#include "modulesdk/MessageBus.h"

namespace Orvex {

class LumerisClient : public Lumeris {
 public:
  // Over the given bus, or over a new bus client of its own (MessageBusClient's default construction, which
  // throws when the bus library cannot be loaded) when bus is empty.
  explicit LumerisClient(std::shared_ptr<MessageBus> bus = nullptr);
  ~LumerisClient() override;
  LumerisClient(const LumerisClient&) = delete;
  LumerisClient& operator=(const LumerisClient&) = delete;

  // A new client with its own bus client on every call; empty after a logged construction failure.
  static std::unique_ptr<Lumeris> getInstance();

  bool openURL(const std::wstring& windowId, const std::wstring& url, const std::uint64_t& timeout) override;
  bool attachResourceBundle(const std::wstring& windowId, const std::wstring& pamFile,
                            const std::uint64_t& timeout) override;
  bool getResourceBundleId(const std::wstring& windowId, const std::wstring& pamFile, std::uint64_t& bundleId,
                           const std::uint64_t& timeout) override;
  bool removeResourceBundle(const std::wstring& windowId, const std::uint64_t& bundleId,
                            const std::uint64_t& timeout) override;
  bool createWindow(std::wstring& windowId, const std::wstring& moduleName, const std::wstring& title,
                    const std::wstring& requestedId, const bool& taskBarEntry, const std::uint64_t& timeout) override;
  bool createWindow(std::wstring& windowId, const std::wstring& moduleName, const std::wstring& title,
                    const bool& taskBarEntry, const std::uint64_t& timeout) override;
  bool destroyWindow(const std::wstring& windowId, bool& inProgress, const std::uint64_t& timeout) override;
  bool minimizeWindow(const std::wstring& windowId, const std::uint64_t& timeout) override;
  bool maximizeWindow(const std::wstring& windowId, const std::uint64_t& timeout) override;
  bool restoreWindow(const std::wstring& windowId, const std::uint64_t& timeout) override;
  bool bringWindowToTop(const std::wstring& windowId, const std::uint64_t& timeout) override;
  bool sendWindowToBack(const std::wstring& windowId, const std::uint64_t& timeout) override;
  bool setFocusToWindow(const std::wstring& windowId, const std::uint64_t& timeout) override;
  bool setWindowPosition(const std::wstring& windowId, const std::int32_t& x, const std::int32_t& y,
                         const std::uint64_t& timeout) override;
  bool centerWindow(const std::wstring& windowId, const std::uint64_t& timeout) override;
  bool setWindowLocation(const std::wstring& windowId, std::uint32_t placement, const std::uint64_t& timeout) override;
  bool showWindow(const std::wstring& windowId, const std::uint64_t& timeout) override;
  bool hideWindow(const std::wstring& windowId, const std::uint64_t& timeout) override;
  bool setWindowSize(const std::wstring& windowId, const std::uint32_t& width, const std::uint32_t& height,
                     const std::uint64_t& timeout) override;
  bool updateWindowProperties(const std::wstring& windowId, std::wstring properties,
                              const std::uint64_t& timeout) override;
  bool setWindowTitle(const std::wstring& windowId, const std::wstring& title, const std::uint64_t& timeout) override;
  bool setWindowHeight(const std::wstring& windowId, const std::uint32_t& height,
                       const std::uint64_t& timeout) override;
  bool setWindowWidth(const std::wstring& windowId, const std::uint32_t& width, const std::uint64_t& timeout) override;
  bool setWindowMinimumSize(const std::wstring& windowId, const std::uint32_t& width, const std::uint32_t& height,
                            const std::uint64_t& timeout) override;
  bool setWindowMinimumWidth(const std::wstring& windowId, const std::uint32_t& width,
                             const std::uint64_t& timeout) override;
  bool setWindowMinimumHeight(const std::wstring& windowId, const std::uint32_t& height,
                              const std::uint64_t& timeout) override;
  bool setWindowMaximumSize(const std::wstring& windowId, const std::uint32_t& width, const std::uint32_t& height,
                            const std::uint64_t& timeout) override;
  bool setWindowMaximumWidth(const std::wstring& windowId, const std::uint32_t& width,
                             const std::uint64_t& timeout) override;
  bool setWindowMaximumHeight(const std::wstring& windowId, const std::uint32_t& height,
                              const std::uint64_t& timeout) override;
  bool setProgressValue(const std::wstring& windowId, const double& value, const std::uint64_t& timeout) override;
  bool setWindowIcon(const std::wstring& windowId, std::wstring icon, const std::uint64_t& timeout) override;
  bool setDragRegion(const std::wstring& windowId, const std::uint32_t& width, const std::uint32_t& height,
                     const std::uint64_t& timeout) override;
  bool setWindowData(const std::wstring& windowId, std::wstring data) override;
  bool getWindowPosition(const std::wstring& windowId, std::int32_t& x, std::int32_t& y,
                         const std::uint64_t& timeout) override;
  bool getWindowSize(const std::wstring& windowId, std::uint32_t& width, std::uint32_t& height,
                     const std::uint64_t& timeout) override;
  bool getWindowZPosition(const std::wstring& windowId, bool& isTop, const std::uint64_t& timeout) override;
  bool getWindowMinimumSize(const std::wstring& windowId, std::uint32_t& width, std::uint32_t& height,
                            const std::uint64_t& timeout) override;
  bool getWindowMaximumSize(const std::wstring& windowId, std::uint32_t& width, std::uint32_t& height,
                            const std::uint64_t& timeout) override;
  bool getProgressValue(const std::wstring& windowId, double& value, const std::uint64_t& timeout) override;
  bool getWindowTitle(const std::wstring& windowId, std::wstring& title, const std::uint64_t& timeout) override;

 private:
  using Record = WindowPropertiesDefinition<JSONFormatter>;
  struct Holder;

  // Sends the request and reduces its reply to its "status". result (when given) holds the reply's record
  // afterwards: {"status":false} when the reply did not parse, "status" false when no reply came.
  bool sendRequest(const std::wstring& name, const std::wstring& sender, const std::wstring& payload,
                   const std::uint64_t& timeout, Record* result = nullptr);
  // Sends and waits; the reply's payload, or nothing when the send or the wait failed.
  bool exchange(const std::wstring& name, const std::wstring& sender, const std::wstring& payload,
                const std::uint64_t& timeout, std::wstring& reply);
  // Sends and waits, then parses the reply into a record and checks its "status"; logs failureLine when the
  // reply says false.
  bool statusReply(const std::wstring& name, const Record& request, const std::uint64_t& timeout,
                   const wchar_t* function, const wchar_t* failureLine, Record& reply);
  // Sends a properties request for the window with the keys the caller set in record.
  bool setProperties(const std::wstring& windowId, Record& record, const std::uint64_t& timeout);
  enum class QueryResult { kNoReply, kNotParsed, kParsed };
  // Sends a query for the window; on kParsed the record holds the reply's payload.
  QueryResult query(const std::wstring& name, const std::wstring& windowId, const std::uint64_t& timeout,
                    Record& record);

  std::unique_ptr<Holder> holder_;
};

}  // namespace Orvex
