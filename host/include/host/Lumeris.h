// Orvex::Lumeris: the window operations a product (or the host program) asks of a container window, each one
// request on the message bus addressed by window id. Results are true only for a reply that says so; a
// refused, lost or late reply is false, never an exception.
#pragma once
#include <cstdint>
#include <string>

namespace Orvex {

class Lumeris {
 public:
  virtual ~Lumeris() = default;

  virtual bool openURL(const std::wstring& windowId, const std::wstring& url, const std::uint64_t& timeout) = 0;
  virtual bool attachResourceBundle(const std::wstring& windowId, const std::wstring& pamFile,
                                    const std::uint64_t& timeout) = 0;
  // bundleId is written only on success.
  virtual bool getResourceBundleId(const std::wstring& windowId, const std::wstring& pamFile, std::uint64_t& bundleId,
                                   const std::uint64_t& timeout) = 0;
  virtual bool removeResourceBundle(const std::wstring& windowId, const std::uint64_t& bundleId,
                                    const std::uint64_t& timeout) = 0;
  // Asks for a window with the requested id; windowId (out) is the id the container reports, written only on
  // success.
  virtual bool createWindow(std::wstring& windowId, const std::wstring& moduleName, const std::wstring& title,
                            const std::wstring& requestedId, const bool& taskBarEntry,
                            const std::uint64_t& timeout) = 0;
  // Lets the container choose the id.
  virtual bool createWindow(std::wstring& windowId, const std::wstring& moduleName, const std::wstring& title,
                            const bool& taskBarEntry, const std::uint64_t& timeout) = 0;
  // inProgress is written on every path: true when a destroy of that window is already under way.
  virtual bool destroyWindow(const std::wstring& windowId, bool& inProgress, const std::uint64_t& timeout) = 0;
  virtual bool minimizeWindow(const std::wstring& windowId, const std::uint64_t& timeout) = 0;
  virtual bool maximizeWindow(const std::wstring& windowId, const std::uint64_t& timeout) = 0;
  virtual bool restoreWindow(const std::wstring& windowId, const std::uint64_t& timeout) = 0;
  virtual bool bringWindowToTop(const std::wstring& windowId, const std::uint64_t& timeout) = 0;
  virtual bool sendWindowToBack(const std::wstring& windowId, const std::uint64_t& timeout) = 0;
  virtual bool setFocusToWindow(const std::wstring& windowId, const std::uint64_t& timeout) = 0;
  virtual bool setWindowPosition(const std::wstring& windowId, const std::int32_t& x, const std::int32_t& y,
                                 const std::uint64_t& timeout) = 0;
  virtual bool centerWindow(const std::wstring& windowId, const std::uint64_t& timeout) = 0;
  virtual bool setWindowLocation(const std::wstring& windowId, std::uint32_t placement,
                                 const std::uint64_t& timeout) = 0;
  virtual bool showWindow(const std::wstring& windowId, const std::uint64_t& timeout) = 0;
  virtual bool hideWindow(const std::wstring& windowId, const std::uint64_t& timeout) = 0;
  virtual bool setWindowSize(const std::wstring& windowId, const std::uint32_t& width, const std::uint32_t& height,
                             const std::uint64_t& timeout) = 0;
  // properties: a JSON object of window properties, sent as they are with the window id set; any other
  // text is refused (false, nothing sent).
  virtual bool updateWindowProperties(const std::wstring& windowId, std::wstring properties,
                                      const std::uint64_t& timeout) = 0;
  virtual bool setWindowTitle(const std::wstring& windowId, const std::wstring& title,
                              const std::uint64_t& timeout) = 0;
  virtual bool setWindowHeight(const std::wstring& windowId, const std::uint32_t& height,
                               const std::uint64_t& timeout) = 0;
  virtual bool setWindowWidth(const std::wstring& windowId, const std::uint32_t& width,
                              const std::uint64_t& timeout) = 0;
  virtual bool setWindowMinimumSize(const std::wstring& windowId, const std::uint32_t& width,
                                    const std::uint32_t& height, const std::uint64_t& timeout) = 0;
  virtual bool setWindowMinimumWidth(const std::wstring& windowId, const std::uint32_t& width,
                                     const std::uint64_t& timeout) = 0;
  virtual bool setWindowMinimumHeight(const std::wstring& windowId, const std::uint32_t& height,
                                      const std::uint64_t& timeout) = 0;
  virtual bool setWindowMaximumSize(const std::wstring& windowId, const std::uint32_t& width,
                                    const std::uint32_t& height, const std::uint64_t& timeout) = 0;
  virtual bool setWindowMaximumWidth(const std::wstring& windowId, const std::uint32_t& width,
                                     const std::uint64_t& timeout) = 0;
  virtual bool setWindowMaximumHeight(const std::wstring& windowId, const std::uint32_t& height,
                                      const std::uint64_t& timeout) = 0;
  virtual bool setProgressValue(const std::wstring& windowId, const double& value, const std::uint64_t& timeout) = 0;
  // The container has no icon setter: false, nothing sent.
  virtual bool setWindowIcon(const std::wstring& windowId, std::wstring icon, const std::uint64_t& timeout) = 0;
  virtual bool setDragRegion(const std::wstring& windowId, const std::uint32_t& width, const std::uint32_t& height,
                             const std::uint64_t& timeout) = 0;
  // Not part of the window protocol: false, nothing sent.
  virtual bool setWindowData(const std::wstring& windowId, std::wstring data) = 0;

  // Queries: true when every value was read with its type; values are written as they are read.
  virtual bool getWindowPosition(const std::wstring& windowId, std::int32_t& x, std::int32_t& y,
                                 const std::uint64_t& timeout) = 0;
  virtual bool getWindowSize(const std::wstring& windowId, std::uint32_t& width, std::uint32_t& height,
                             const std::uint64_t& timeout) = 0;
  virtual bool getWindowZPosition(const std::wstring& windowId, bool& isTop, const std::uint64_t& timeout) = 0;
  virtual bool getWindowMinimumSize(const std::wstring& windowId, std::uint32_t& width, std::uint32_t& height,
                                    const std::uint64_t& timeout) = 0;
  virtual bool getWindowMaximumSize(const std::wstring& windowId, std::uint32_t& width, std::uint32_t& height,
                                    const std::uint64_t& timeout) = 0;
  virtual bool getProgressValue(const std::wstring& windowId, double& value, const std::uint64_t& timeout) = 0;
  virtual bool getWindowTitle(const std::wstring& windowId, std::wstring& title, const std::uint64_t& timeout) = 0;
};

}  // namespace Orvex
