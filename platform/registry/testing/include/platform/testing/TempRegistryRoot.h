// Test fixture: a machine root (and so a registry) in a fresh temporary folder for each test; LUMERIS_ROOT is
// restored afterwards.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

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

 private:
  std::string saved_;
  bool hadSaved_ = false;
};
