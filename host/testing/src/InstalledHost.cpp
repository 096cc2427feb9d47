// The installed host for tests and benchmarks (see InstalledHost.h).
#include "host/testing/InstalledHost.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pamwriter/PAMWriter.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/window/testing/XServer.h"

namespace hosttest {
namespace fs = std::filesystem;

// Makes a unique folder under the system temporary folder, lays out the machine root and the
// broker's runtime folder inside it, and runs the installer program with a 60-second limit against
// the staged installation. A non-zero exit status becomes the error text together with the
// installer's output.
std::unique_ptr<InstalledRoot> InstalledRoot::Install(std::string* error) {
  // mkdtemp replaces the trailing XXXXXX in place, so it is handed the string's own writable
  // buffer, and pattern then holds the made folder's path.
  std::string pattern = (fs::temp_directory_path() / "lumeris-host-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    *error = "cannot make a temporary folder";
    return nullptr;
  }
  // From here on the object owns the folder, so each later return of nullptr runs the destructor,
  // which removes the whole temporary folder again.
  std::unique_ptr<InstalledRoot> installed(new InstalledRoot());
  installed->top_ = pattern;
  installed->root_ = pattern + "/root";
  installed->runtime_ = pattern + "/run";
  fs::create_directories(installed->root_);
  ::mkdir(installed->runtime_.c_str(), 0700);
  std::string output;
  const int status =
      plat::testing::RunProgram({LUMERIS_INSTAVO, "/install", LUMERIS_INSTALLATION_DIR,
                                 installed->root_ + "/programfiles/Tavrix"},
                                {"LUMERIS_ROOT=" + installed->root_}, &output, std::chrono::seconds(60));
  if (status != 0) {
    *error = "Instavo /install ended with " + std::to_string(status) + ": " + output;
    return nullptr;
  }
  return installed;
}

// Brokers are stopped before the folder goes, because StopBrokers finds the broker through the
// lock file inside that folder. The error_code form of remove_all keeps a removal failure from
// throwing out of the destructor.
InstalledRoot::~InstalledRoot() {
  StopBrokers();
  std::error_code ignored;
  if (!top_.empty()) fs::remove_all(top_, ignored);
}

std::vector<std::string> InstalledRoot::Environment() const {
  return {"LUMERIS_ROOT=" + root_, "KORRIT_RUNTIME_DIR=" + runtime_};
}

// The third argument 1 overwrites values already set. Clearing KORRIT_NO_BROKER is what lets this
// process's bus reach the broker.
void InstalledRoot::ExportToProcess() const {
  ::setenv("LUMERIS_ROOT", root_.c_str(), 1);
  ::setenv("KORRIT_RUNTIME_DIR", runtime_.c_str(), 1);
  ::unsetenv("KORRIT_NO_BROKER");
}

// Returns empty both when no signer can be loaded from the build's key file and when writing
// fails. The package is written into the temporary folder next to the machine root, not inside it.
std::string InstalledRoot::WritePackage(const std::string& name,
                                        const std::map<std::wstring, std::string>& files) const {
  auto signer = pamwriter::Signer::FromPemFile(PAM_TEST_SIGNING_KEY);
  if (!signer) return {};
  pamwriter::Package package;
  for (const auto& [entry, text] : files) package.AddFile(entry, pamwriter::Bytes(text.begin(), text.end()));
  const std::string path = top_ + "/" + name;
  if (!pamwriter::WriteFile(path, pamwriter::Build(package.Lay(4, false), signer.get()))) return {};
  return path;
}

// A missing log folder sets ec, so the loop never runs and the result is empty. Files are joined
// in the iterator's order, and an unreadable or undecodable file adds nothing.
std::string InstalledRoot::LogText(const std::string& program) const {
  std::string text;
  const fs::path folder = fs::path(root_) / "programdata/Tavrix/TVXLOGS" / program;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file() || it->path().extension() != ".log") continue;
    const std::string bytes = plat::ReadWholeFile(it->path()).value_or("");
    // A leading FF FE byte-order mark is skipped. An odd remainder is cut to whole UTF-16 units: 7
    // bytes with a mark leave 5, cut to 4, which decode to 2 characters.
    const std::size_t bom = bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE' ? 2 : 0;
    const std::size_t even = (bytes.size() - bom) & ~std::size_t{1};
    if (auto wide = plat::Utf16LeBytesToWide(bytes.data() + bom, even)) text += plat::WideToUtf8Lossy(*wide);
  }
  return text;
}

// Does nothing when there is no lock file, no positive number in it, or SIGTERM cannot be sent.
// Otherwise it polls with signal 0 every 10 ms, up to 500 times (about 5 seconds), until the
// process is gone.
void InstalledRoot::StopBrokers() const {
  // A broker writes its process id into its lock file once it listens.
  std::ifstream lock(brokerFolder() + "/broker.lock");
  int pid = 0;
  if (!(lock >> pid) || pid <= 0 || ::kill(pid, SIGTERM) != 0) return;
  for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace hosttest
