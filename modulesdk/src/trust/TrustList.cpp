// The trust list file: its signature block, parsing, loading under the file lock, installation and cabinets.
#include "modulesdk/trust/TrustList.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/Atoms.h"
#include "platform/BuildTrust.h"
#include "platform/Cabinet.h"
#include "platform/Files.h"
#include "platform/KnownFolders.h"
#include "platform/Text.h"

namespace {

// Every line of the signature block starts with this prefix.
constexpr std::string_view kSigPrefix = "// SIG // ";
constexpr std::string_view kSigBegin = "Begin signature block";
constexpr std::string_view kSigEnd = "End signature block";

std::string Narrow(const std::wstring& path) { return plat::WideToUtf8Lossy(path); }

// A whole-file open-file-description lock on the lock file beside the list: shared for readers, exclusive for
// installers. Released when the object goes.
class ListFileLock {
 public:
  // Readers pass create as false, so when trusted.lock does not exist no lock is taken and held()
  // is false. O_NOFOLLOW refuses a symlink as the last path component.
  ListFileLock(const std::string& listPath, bool exclusive, bool create) {
    const std::string lockPath = plat::FolderOf(listPath) + "/trusted.lock";
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0644);
    if (fd_ < 0) return;
    // A zeroed flock has l_start 0 and l_len 0, which covers the whole file.
    struct flock fl {};
    fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    // F_OFD_SETLKW blocks until the lock is granted. EINTR is retried; any other error closes the
    // descriptor, so held() returns false.
    while (::fcntl(fd_, F_OFD_SETLKW, &fl) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~ListFileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the description releases its lock
  }
  ListFileLock(const ListFileLock&) = delete;
  ListFileLock& operator=(const ListFileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Only spaces and tabs are trimmed: "\t[VER] " becomes "[VER]".
std::string Trim(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::optional<std::string> DecodeBase64(const std::string& text) {
  // EVP_DecodeBlock counts the padding as data: a final group ending in "=" decodes to 3 bytes and
  // is cut to 2 here, and "==" cuts it to 1.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool MakeFolders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // Returns true when the folder already exists.
  return !ec && std::filesystem::is_directory(path, ec);
}

}  // namespace

TrustList::TrustList(std::wstring path) : path_(std::move(path)) {}

std::wstring TrustList::defaultPath() {
  std::wstring common;
  // If the known folder cannot be found, the path is empty and later file reads fail.
  if (plat::GetKnownFolderPath(FOLDERID_ProgramFilesCommon, 0, nullptr, common) != S_OK) return {};
  return common + L"/Tavrix/Platform/Core/trusted.js";
}

TrustList& TrustList::processList() {
  static TrustList* list = new TrustList(defaultPath());  // checks may run from static destructors
  return *list;
}

// Returns the text before the signature block only if the block is well-formed and the signature
// checks all pass. The block must be one Begin line, then base64 lines, then one End line, with
// nothing at all after it.
std::optional<std::string> TrustList::verifiedContent(const std::string& bytes) {
  // The block starts at the first line that begins with the prefix; every line from there on belongs to it.
  std::size_t blockStart = std::string::npos;
  std::string base64;
  bool begun = false;
  bool ended = false;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t eol = bytes.find('\n', pos);
    const std::size_t next = eol == std::string::npos ? bytes.size() : eol + 1;
    std::string_view line(bytes.data() + pos, (eol == std::string::npos ? bytes.size() : eol) - pos);
    // Lines are compared without their '\n' or a trailing '\r'.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (blockStart == std::string::npos) {
      if (StartsWith(line, kSigPrefix)) blockStart = pos;
    }
    if (blockStart != std::string::npos) {
      // Once the block has started, every line must carry the prefix, and no line may follow End,
      // not even an empty one.
      if (!StartsWith(line, kSigPrefix) || ended) return std::nullopt;
      const std::string_view payload = line.substr(kSigPrefix.size());
      if (payload == kSigBegin) {
        if (begun) return std::nullopt;
        begun = true;
      } else if (payload == kSigEnd) {
        if (!begun) return std::nullopt;
        ended = true;
      } else {
        if (!begun) return std::nullopt;
        base64.append(payload);
      }
    }
    pos = next;
  }
  // A file with no block, or with a block that never ends, is rejected.
  if (blockStart == std::string::npos || !ended) return std::nullopt;
  auto der = DecodeBase64(base64);
  if (!der) return std::nullopt;
  // The content is every byte before the first prefixed line, including that line's preceding
  // newline.
  std::string content = bytes.substr(0, blockStart);
  // Checked as an appended signature over the content, which is what the block stands for.
  std::string combined = content + *der;
  const auto length = static_cast<std::uint64_t>(der->size());
  // After the signature bytes come their length as 8 little-endian bytes and then the 8-byte
  // trailer, which gives the layout SignedFile::FromBytes parses.
  for (int i = 0; i < 8; ++i) combined.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  combined.append(plat::trust::kTrailerMagic, 8);
  auto file = plat::trust::SignedFile::FromBytes(std::move(combined));
  // Exactly one signer is accepted.
  if (!file || file->signerCount() != 1) return std::nullopt;
  auto thumbprint = file->signerThumbprint(0);
  // The signer's 20-byte thumbprint must equal the one fixed at build time.
  if (!thumbprint || std::memcmp(thumbprint->data(), plat::trust::build::kListSigningThumbprint, 20) != 0)
    return std::nullopt;
  std::vector<plat::trust::Thumbprint> roots;
  // The chain is built as of the current time, with an empty roots vector passed in.
  if (!file->buildChain(0, std::time(nullptr), roots) || !file->verifyContent(0)) return std::nullopt;
  return content;
}

std::optional<ParsedTrustList> TrustList::parse(const std::string& text) {
  ParsedTrustList out;
  std::vector<std::string>* current = nullptr;
  std::size_t pos = 0;
  // Using <= processes a last line that has no newline. When the text ends in '\n', the final pass
  // sees an empty line and skips it.
  while (pos <= text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string_view raw(text.data() + pos, eol - pos);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    pos = eol + 1;
    const std::string line = Trim(raw);
    if (line.empty() || StartsWith(line, "/*") || StartsWith(line, "//") || StartsWith(line, "*/")) continue;
    if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
      const std::string name = Trim(std::string_view(line).substr(1, line.size() - 2));
      // "[]" and "[ ]" both fail the whole parse.
      if (name.empty()) return std::nullopt;
      current = &out.sections[name];
      continue;
    }
    if (current != nullptr) current->push_back(line);
  }
  auto ver = out.sections.find("VER");
  // VER needs exactly one line of 1 to 10 digits whose value fits in 32 bits. "4294967296" has 10
  // digits but is rejected. Ten digits cannot overflow the 64-bit accumulator.
  if (ver == out.sections.end() || ver->second.size() != 1) return std::nullopt;
  const std::string& v = ver->second[0];
  if (v.empty() || v.size() > 10) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (number > 0xFFFFFFFFull) return std::nullopt;
  out.version = static_cast<std::uint32_t>(number);
  if (auto org = out.sections.find("ORG"); org != out.sections.end()) {
    // One byte one character, as the list is 8-bit text.
    for (const auto& name : org->second) {
      std::wstring wide;
      // Bytes of 0x80 and above become U+0080..U+00FF.
      for (unsigned char c : name) wide.push_back(static_cast<wchar_t>(c));
      out.names.push_back(std::move(wide));
    }
  }
  if (auto ser = out.sections.find("SER"); ser != out.sections.end()) out.refusedSerials = ser->second;
  if (auto sha = out.sections.find("SHA"); sha != out.sections.end()) {
    for (const auto& hex : sha->second) {
      // Each SHA line must be exactly 40 hex digits, in either case, so "0a" becomes byte 0x0A.
      // One bad line fails the whole parse.
      if (hex.size() != 40) return std::nullopt;
      plat::trust::Thumbprint t{};
      for (std::size_t i = 0; i < 20; ++i) {
        const int hi = HexDigit(hex[2 * i]);
        const int lo = HexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        t[i] = static_cast<std::uint8_t>(hi * 16 + lo);
      }
      out.roots.push_back(t);
    }
  }
  return out;
}

bool TrustList::verifyOwnSignature(const std::wstring& path) {
  // Only the signature is checked; nothing is parsed or loaded.
  auto bytes = plat::ReadWholeFile(Narrow(path));
  return bytes && verifiedContent(*bytes).has_value();
}

// The caller must hold mutex_ exclusively. Once loaded_ is set, this does nothing until clear or
// reload. Verification and parsing work on the in-memory copy read under the lock, so the file can
// change afterwards without affecting them.
bool TrustList::loadLocked() {
  if (loaded_) return true;
  std::optional<std::string> bytes;
  {
    // Shared lock without creating the lock file: if trusted.lock is missing, the read happens
    // without a lock.
    ListFileLock lock(Narrow(path_), false, false);
    bytes = plat::ReadWholeFile(Narrow(path_));
  }
  // On any failure loaded_ stays false and list_ keeps its old value.
  if (!bytes) return false;
  // What is parsed is exactly what was checked.
  auto content = verifiedContent(*bytes);
  if (!content) return false;
  auto parsed = parse(*content);
  if (!parsed) return false;
  list_ = std::move(*parsed);
  loaded_ = true;
  return true;
}

bool TrustList::load() {
  std::unique_lock lock(mutex_);
  return loadLocked();
}

bool TrustList::isLoaded() {
  std::shared_lock lock(mutex_);
  return loaded_;
}

void TrustList::clear() {
  std::unique_lock lock(mutex_);
  list_ = ParsedTrustList();
  loaded_ = false;
}

bool TrustList::reload() {
  // Reset and load happen in one exclusive section. If the load fails, the list stays empty and
  // unloaded.
  std::unique_lock lock(mutex_);
  list_ = ParsedTrustList();
  loaded_ = false;
  return loadLocked();
}

std::uint32_t TrustList::version() {
  std::shared_lock lock(mutex_);
  return loaded_ ? list_.version : 0;
}

// check runs under the shared lock, and the pointers are valid only during the call. check must
// not call anything that takes the exclusive lock.
bool TrustList::withLists(const std::function<bool(const TrustLists&)>& check) {
  std::shared_lock lock(mutex_);
  if (!loaded_) return false;
  TrustLists lists{&list_.names, &list_.roots, &list_.refusedSerials};
  return check(lists);
}

// Callers pass bytes that are already verified. Steps: create the folder, take the exclusive file
// lock, apply the optional version guard, write trusted.tmp, fsync, replace the list, then reload
// in this process.
bool TrustList::installBytes(const std::string& bytes, std::optional<std::uint32_t> onlyIfNewerThanDisk) {
  const std::string listPath = Narrow(path_);
  const std::string folder = plat::FolderOf(listPath);
  if (!MakeFolders(folder)) return false;
  {
    ListFileLock lock(listPath, true, true);
    if (!lock.held()) return false;
    if (onlyIfNewerThanDisk) {
      // Another process may have installed a newer list since this one looked: never roll it back.
      if (auto onDisk = plat::ReadWholeFile(listPath)) {
        if (auto content = verifiedContent(*onDisk)) {
          if (auto parsed = parse(*content); parsed && parsed->version >= *onlyIfNewerThanDisk) return false;
        }
      }
    }
    const std::string temporary = folder + "/trusted.tmp";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    bool ok = true;
    // Partial writes are resumed; a write that returns 0 counts as failure.
    while (ok && done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
    // The data is flushed before the replace, so the file that takes the list's name has its
    // contents on disk.
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || !plat::ReplaceFile(temporary, listPath)) {
      ::unlink(temporary.c_str());
      return false;
    }
  }
  // The atom is added after the file lock is released and before this process reloads.
  plat::GlobalAddAtomW(kTrustListAtom);
  std::unique_lock lock(mutex_);
  list_ = ParsedTrustList();
  loaded_ = false;
  // Returns false if the new file fails to load, even though it is already installed.
  return loadLocked();
}

bool TrustList::install(const std::wstring& candidatePath) {
  auto bytes = plat::ReadWholeFile(Narrow(candidatePath));
  if (!bytes || !verifiedContent(*bytes)) return false;
  // No version check: any validly signed list replaces the current one, even an older one.
  return installBytes(*bytes, std::nullopt);
}

bool TrustList::installIfNewer(const std::wstring& candidatePath) {
  // Read once: the bytes checked here are the bytes installed.
  auto bytes = plat::ReadWholeFile(Narrow(candidatePath));
  if (!bytes) return false;
  auto content = verifiedContent(*bytes);
  if (!content) return false;
  auto candidate = parse(*content);
  if (!candidate) return false;
  // Refused when the loaded list is the same version or newer. With no list loaded, only the
  // minimum version and the check against the file on disk apply.
  if (isLoaded() && version() >= candidate->version) return false;
  if (candidate->version < kTrustListMinimumInstallVersion) return false;
  return installBytes(*bytes, candidate->version);
}

bool TrustList::extractFromCabinet(const std::wstring& cabinetPath) {
  const char* tmp = ::getenv("TMPDIR");
  std::string base = (tmp && *tmp) ? tmp : "/tmp";
  std::string folder = base + "/trustedjs-XXXXXX";
  // mkdtemp replaces the XXXXXX and creates the folder with mode 0700.
  if (::mkdtemp(folder.data()) == nullptr) return false;  // private: mode 0700
  const std::string extracted = folder + "/trusted.js";
  bool result = false;
  if (plat::cabinet::ExtractEntry(Narrow(cabinetPath), "trusted.js", extracted))
    result = installIfNewer(plat::Utf8ToWideLossy(extracted));
  std::error_code ec;
  // The folder is removed whether or not the install succeeded; errors during removal are ignored.
  std::filesystem::remove_all(folder, ec);
  return result;
}
