// Test support for running the host program as a person does: the build's installation installed by the
// installer stand-in under a machine root in a temporary folder, a private bus folder for its broker, signed
// packages beside them and the programs' log text.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace hosttest {

class InstalledRoot {
 public:
  // Installs the build's staged installation; null (and *error) when that fails.
  static std::unique_ptr<InstalledRoot> Install(std::string* error);
  // Stops the brokers of its bus folder and removes the folder.
  ~InstalledRoot();
  InstalledRoot(const InstalledRoot&) = delete;
  InstalledRoot& operator=(const InstalledRoot&) = delete;

  const std::string& root() const { return root_; }
  std::string containerFolder() const { return root_ + "/programfiles/Tavrix/Lumeris"; }
  std::string engineFolder() const { return root_ + "/programfiles/Tavrix/CEF"; }
  std::string busFolder() const { return root_ + "/programfiles/Tavrix/Zorbel"; }
  std::string hostProgram() const { return containerFolder() + "/LumerisHost"; }
  std::string busTool() const { return busFolder() + "/korrit"; }
  // The folder the broker of this root listens in.
  std::string brokerFolder() const { return runtime_ + "/korrit"; }

  // LUMERIS_ROOT and KORRIT_RUNTIME_DIR of this root, as "NAME=value".
  std::vector<std::string> Environment() const;
  // Sets them in this process and lets its bus reach the broker (call before the process opens its bus).
  void ExportToProcess() const;

  // Writes a package of these files (entry name -> text), signed with the build's test key; its path, or
  // empty when this build has no private key.
  std::string WritePackage(const std::string& name, const std::map<std::wstring, std::string>& files) const;

  // The text of every log file the given program wrote under this root (UTF-16LE files, returned as UTF-8).
  std::string LogText(const std::string& program) const;

  // Ends the brokers running in the bus folder.
  void StopBrokers() const;

 private:
  InstalledRoot() = default;
  std::string top_;
  std::string root_;
  std::string runtime_;
};

}  // namespace hosttest
