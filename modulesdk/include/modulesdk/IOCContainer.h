// A small object container: instances registered by interface type and name. Not synchronised: a module
// fills it during base initialization, before other threads use the module.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace Fendral {

inline constexpr const wchar_t* kDefaultRegistrationName = L"Unnamed registration";

class IOCFactoryInterface {
 public:
  virtual ~IOCFactoryInterface() = default;
  virtual const std::type_info& getType() const = 0;
  virtual const std::wstring& getName() const = 0;
  // The instance, made by create.
  virtual std::shared_ptr<void> resolve() { return create(); }
  virtual std::shared_ptr<void> create() = 0;
};

template <class Interface>
class IOCBaseFactory : public IOCFactoryInterface {
 public:
  explicit IOCBaseFactory(std::wstring name = kDefaultRegistrationName) : name_(std::move(name)) {}
  const std::type_info& getType() const override { return typeid(Interface); }
  const std::wstring& getName() const override { return name_; }

 private:
  std::wstring name_;
};

template <class Interface>
class IOCInstanceReturningFactory : public IOCBaseFactory<Interface> {
 public:
  IOCInstanceReturningFactory(std::wstring name, std::shared_ptr<Interface> instance)
      : IOCBaseFactory<Interface>(std::move(name)), instance_(std::move(instance)) {}
  std::shared_ptr<void> create() override { return instance_; }
  const std::shared_ptr<Interface>& instance() const { return instance_; }

 private:
  std::shared_ptr<Interface> instance_;
};

class IOCContainer {
 public:
  // Replaces any registration of the same type and name.
  template <class Interface>
  void registerInstance(const std::wstring& name, std::shared_ptr<Interface> instance) {
    auto& byName = factories_[std::type_index(typeid(Interface))];
    byName.erase(name);
    byName.emplace(name, std::make_shared<IOCInstanceReturningFactory<Interface>>(name, std::move(instance)));
  }

  // The factory registered for the type and name, or empty.
  template <class Interface>
  std::shared_ptr<IOCFactoryInterface> findFactory(const std::wstring& name) const {
    auto type = factories_.find(std::type_index(typeid(Interface)));
    if (type == factories_.end()) return nullptr;
    auto it = type->second.find(name);
    return it == type->second.end() ? nullptr : it->second;
  }

  template <class Interface>
  std::shared_ptr<Interface> resolve(const std::wstring& name = kDefaultRegistrationName) const {
    auto factory = findFactory<Interface>(name);
    return factory ? std::static_pointer_cast<Interface>(factory->resolve()) : nullptr;
  }

 private:
  std::unordered_map<std::type_index, std::map<std::wstring, std::shared_ptr<IOCFactoryInterface>>> factories_;
};

}  // namespace Fendral
