// Test fixture: a machine root (and so a registry) in a fresh temporary folder for each test; LUMERIS_ROOT is
// restored afterwards.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/Registry.h"

class TempRegistryRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumeris-reg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    const char* old = getenv("LUMERIS_ROOT");
    if (old != nullptr) saved_ = old, hadSaved_ = true;
    setenv("LUMERIS_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    if (hadSaved_)
      setenv("LUMERIS_ROOT", saved_.c_str(), 1);
    else
      unsetenv("LUMERIS_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;

  // Writes a string value under HKEY_LOCAL_MACHINE of this test's registry, creating the key.
  static void SetString(const wchar_t* keyPath, const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    ASSERT_EQ(plat::RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    ASSERT_EQ(plat::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              0);
    plat::RegCloseKey(key);
  }

 private:
  std::string saved_;
  bool hadSaved_ = false;
};
