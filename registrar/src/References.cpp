// Reference list: provider base, JSON file provider and the manager of the set.
#include "registrar/References.h"

#include <unistd.h>

#include <vector>

#include "platform/Files.h"
#include "platform/Text.h"

namespace Orvex {

// Orders strings as their UTF-16 code units would, for a wchar_t holding whole code points. key
// maps a code point above U+FFFF to its high surrogate, and ties fall back to the raw value, which
// follows the low surrogate. U+1F600 gets key 0xD800 + (0xF600 >> 10) = 0xD83D, which is below
// U+E000. So U+1F600 sorts first although its value is larger. A prefix sorts before the longer
// string.
bool Utf16Less::operator()(const std::wstring& a, const std::wstring& b) const {
  // Code points above U+FFFF become surrogates (D800-DFFF), which sort below U+E000-U+FFFF in UTF-16.
  auto key = [](wchar_t c) -> std::uint32_t {
    const auto u = static_cast<std::uint32_t>(c);
    return u >= 0x10000 ? 0xD800 + ((u - 0x10000) >> 10) : u;
  };
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t x = key(a[i]);
    const std::uint32_t y = key(b[i]);
    if (x != y) return x < y;
    if (a[i] != b[i]) return static_cast<std::uint32_t>(a[i]) < static_cast<std::uint32_t>(b[i]);
  }
  return a.size() < b.size();
}

// open_ changes only when doOpen succeeds. A second open without close fails and does not call
// doOpen again.
bool ReferenceProvider::open() {
  if (open_ || !doOpen()) return false;
  open_ = true;
  return true;
}

bool ReferenceProvider::close() {
  if (!open_ || !doClose()) return false;
  open_ = false;
  return true;
}

bool ReferenceProvider::isOpen() { return open_; }
// The base provider stores nothing: load adds no codes and save reports success.
bool ReferenceProvider::load(ReferenceSet&) { return true; }
bool ReferenceProvider::save(const ReferenceSet&) { return true; }
bool ReferenceProvider::doOpen() { return true; }
bool ReferenceProvider::doClose() { return true; }

JSONReferenceProvider::JSONReferenceProvider(std::shared_ptr<JSONParser> document,
                                             std::shared_ptr<IFileIO> fileAccess, std::wstring path)
    : document_(std::move(document)), fileAccess_(std::move(fileAccess)), path_(std::move(path)) {}

JSONReferenceProvider::~JSONReferenceProvider() { close(); }

// A missing list is no error: the document stays empty and load then adds nothing. An existing
// file that cannot be opened or parsed fails the open.
bool JSONReferenceProvider::doOpen() {
  if (path_.empty()) path_ = L"appregistry.json";
  if (!fileAccess_->exists(path_)) return true;
  std::shared_ptr<FILE> file = fileAccess_->open(path_, std::wstring(L"rb"));
  if (!file) return false;
  return document_->parse(file.get());
}

bool JSONReferenceProvider::doClose() { return true; }

// Codes are gathered in a local vector first, so codes stays untouched when the list has another
// shape, such as {"registry":7}.
bool JSONReferenceProvider::load(ReferenceSet& codes) {
  if (document_->isEmpty()) return true;
  std::vector<std::wstring> listed;
  if (!document_->getArrayStrings(L"registry", listed, L"appcode")) return false;
  codes.insert(listed.begin(), listed.end());
  return true;
}

// The document is rebuilt from the set, so the file follows the set's order, and an empty set
// writes "{}". The process id in the temporary name keeps concurrent processes apart. The inner
// scope releases the stream before replace. On any failure the temporary is removed and the old
// list stays.
bool JSONReferenceProvider::save(const ReferenceSet& codes) {
  document_->clear();
  for (const std::wstring& code : codes) document_->appendToArray(L"registry", code, L"appcode");
  const std::wstring temporary = path_ + L".tmp" + std::to_wstring(::getpid());
  bool written = false;
  {
    std::shared_ptr<FILE> file = fileAccess_->open(temporary, std::wstring(L"wb"));
    if (!file) return false;
    written = document_->write(file.get()) && plat::SyncStream(file.get());
  }
  if (written && fileAccess_->replace(temporary, path_)) return true;
  fileAccess_->remove(temporary);
  return false;
}

ReferenceManager::ReferenceManager(std::shared_ptr<ReferenceProvider> provider) : provider_(std::move(provider)) {}

// count_ follows codes_: it changes only when insert or erase really changed the set, so a
// duplicate add or an unknown remove leaves it alone.
bool ReferenceManager::add(const std::wstring& code) {
  if (!codes_.insert(code).second) return false;
  ++count_;
  return true;
}

bool ReferenceManager::remove(const std::wstring& code) {
  if (codes_.erase(code) != 1) return false;
  --count_;
  return true;
}

bool ReferenceManager::has(const std::wstring& code) { return codes_.count(code) != 0; }

// count_ is reset from the set even when load fails.
bool ReferenceManager::loadReferences() {
  const bool ok = provider_->load(codes_);
  count_ = codes_.size();
  return ok;
}

bool ReferenceManager::saveReferences() { return provider_->save(codes_); }

std::uint64_t ReferenceManager::count() { return count_; }

}  // namespace Orvex
