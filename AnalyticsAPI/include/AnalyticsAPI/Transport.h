// Delivery of analytics events: the connector picks a transport, adds the caller dimensions and hands the map
// over; the legacy transport formats it as one flat JSON record for the analytics server, the null transport
// drops it. Every class here is safe for concurrent use: transports keep no per-call state.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "AnalyticsAPI/internal/Tracker.h"
#include "platform/Guid.h"

namespace Orvex::Analytics {

using internal::DimensionMap;

class IFormatter {
 public:
  virtual ~IFormatter() = default;
  virtual bool Format(const DimensionMap& dimensions, std::wstring& out) = 0;
};

// {"name":"value",...} with every value a string; names and values escaped as JSON requires, "/" escaped too,
// units 0x7F-0x9F written as \u escapes, other text as it is. An empty map formats to nothing (false).
class CJSONFormatter : public IFormatter {
 public:
  bool Format(const DimensionMap& dimensions, std::wstring& out) override;
};

namespace internal {

class ITransport {
 public:
  virtual ~ITransport() = default;
  virtual bool Open() = 0;
  virtual bool Send(const DimensionMap& dimensions) = 0;
  virtual void Close() = 0;
  virtual std::wstring GetName() = 0;
  virtual int GetVersion() = 0;
};

class CBaseTransport : public ITransport {
 public:
  CBaseTransport(std::wstring name, int version) : name_(std::move(name)), version_(version) {}
  std::wstring GetName() override { return name_; }
  int GetVersion() override { return version_; }

 private:
  std::wstring name_;
  int version_;
};

}  // namespace internal

// The analytics server, class {E782BE15-9936-4A7F-8DF9-9AB95D229DF1}, interface
// {AC29BAF7-7EFF-4A82-8B29-76B1A3E27A6D}, created only through the trusted creation: a server whose code fails
// the code-trust check is never used.
class CLegacyTransport : public internal::CBaseTransport {
 public:
  // An all-zero class id selects the built-in one.
  explicit CLegacyTransport(const GUID& classId);
  bool Open() override;
  bool Send(const DimensionMap& dimensions) override;
  void Close() override {}
  const GUID& classId() const { return classId_; }

 private:
  GUID classId_;
  std::unique_ptr<IFormatter> formatter_;
};

class CNullTransport : public internal::CBaseTransport {
 public:
  CNullTransport() : CBaseTransport(L"NULL-Pattern", 1) {}
  bool Open() override { return true; }
  bool Send(const DimensionMap&) override { return true; }
  void Close() override {}
};

class CSDKConnector {
 public:
  virtual ~CSDKConnector() = default;
  // Takes the transport GetTransport chooses; true when it has one.
  virtual bool Open();
  // Adds "__caller.name" and "__transport.name" and sends; false without a transport.
  virtual bool Send(DimensionMap& dimensions);
  virtual void Close();
  // Under a process-wide mutex: the first registered transport that opens, else the first default one that
  // opens, else a new null transport. Transports that fail to open are closed before the next is tried.
  virtual std::shared_ptr<internal::ITransport> GetTransport();

 private:
  std::shared_ptr<internal::ITransport> transport_;
};

namespace internal {
// The two process-wide lists (they live until the process ends). Nothing in the system registers transports;
// tests may, through this list, under their own synchronisation.
std::vector<std::shared_ptr<ITransport>>& RegisteredTransports();
std::vector<std::shared_ptr<ITransport>>& DefaultTransports();
}  // namespace internal

}  // namespace Orvex::Analytics
