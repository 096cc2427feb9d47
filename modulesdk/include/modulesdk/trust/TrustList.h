// The trust list: a signed text file, trusted.js, that can replace the built-in lists of accepted signer names,
// refused signer serials and accepted root thumbprints when its version is higher.
//
// Format (8-bit text, one byte one character): lines trimmed of blanks; empty lines and lines starting with
// "/*", "//" or "*/" are comments; "[NAME]" opens a section; other lines are values of the section opened last.
// Sections: VER (exactly one unsigned decimal), ORG (signer names), SER (refused serials, hex), SHA (root
// SHA-1 thumbprints, 40 hex digits). The file ends with its signature block: lines starting with "// SIG // "
// that carry a base64 DER CMS detached signature over every byte before the block, made by the list-signing
// certificate (pinned by its thumbprint) under the compiled-in root.
//
// Between processes a lock file beside the list orders readers (shared) and installers (exclusive), with
// open-file-description locks; a new list replaces the old one by rename, so readers see one or the other. The
// global atom kTrustListAtom announces that some process installed a list.
// All operations are safe for concurrent use; the lists are read under a shared reader/writer lock.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/Trust.h"
#include "platform/WinTypes.h"

inline constexpr const wchar_t* kTrustListAtom = L"67136527-5D6B-4AC9-865B-3E392E982420";
inline constexpr std::uint32_t kTrustListMinimumInstallVersion = 8;

// The lists one Authenticode check is run with. A null pointer means: no restriction of that kind.
struct TrustLists {
  const std::vector<std::wstring>* acceptedNames = nullptr;                // empty vector: every name
  const std::vector<plat::trust::Thumbprint>* acceptedRoots = nullptr;     // empty vector: every root
  const std::vector<std::string>* refusedSerials = nullptr;
};

// One parsed list file.
struct ParsedTrustList {
  std::uint32_t version = 0;
  std::vector<std::wstring> names;
  std::vector<std::string> refusedSerials;
  std::vector<plat::trust::Thumbprint> roots;
  std::map<std::string, std::vector<std::string>> sections;
};

class TrustList {
 public:
  // A list kept at path (its folder also holds trusted.tmp and trusted.lock).
  explicit TrustList(std::wstring path);
  TrustList(const TrustList&) = delete;
  TrustList& operator=(const TrustList&) = delete;

  // The process's list, at the Common Files folder + "/Tavrix/Platform/Core/trusted.js" (fixed at first use).
  static TrustList& processList();
  static std::wstring defaultPath();

  // Loads the file once (signature checked, then parsed from the same bytes); true when loaded.
  bool load();
  bool isLoaded();
  // Clears, then loads.
  bool reload();
  void clear();
  // Replaces the list file by the candidate (which must carry a valid list signature; the bytes checked are
  // the bytes written) and loads it.
  bool install(const std::wstring& candidatePath);
  // Installs the candidate when it is valid, of version kTrustListMinimumInstallVersion or more, newer than
  // the list this process holds and newer than the list on disk (compared under the exclusive file lock).
  bool installIfNewer(const std::wstring& candidatePath);
  // Takes trusted.js out of a cabinet into a private temporary folder and hands it to installIfNewer.
  bool extractFromCabinet(const std::wstring& cabinetPath);
  static bool verifyOwnSignature(const std::wstring& path);

  // The loaded version (0 when not loaded).
  std::uint32_t version();
  // Runs check with the loaded lists under the shared lock; false when nothing is loaded.
  bool withLists(const std::function<bool(const TrustLists&)>& check);
  const std::wstring& path() const { return path_; }

  // Checks the signature block of list bytes; on success returns the signed text (the bytes before the block).
  static std::optional<std::string> verifiedContent(const std::string& bytes);
  // Parses list text; nullopt when invalid (see the format above).
  static std::optional<ParsedTrustList> parse(const std::string& text);

 private:
  bool loadLocked();
  bool installBytes(const std::string& bytes, std::optional<std::uint32_t> onlyIfNewerThanDisk);

  std::wstring path_;
  std::shared_mutex mutex_;
  bool loaded_ = false;
  ParsedTrustList list_;
};
