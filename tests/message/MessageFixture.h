// Shared set-up of the message model tests: a settings store and an
// extension table of their own, so that content types do not depend on the
// machine, and helpers to build and write messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/Streams.h"
#include "message/Message.h"
#include "support/TempDir.h"

namespace tw::test {

class MessageFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "registry.reg",
              "Windows Registry Editor Version 5.00\r\n\r\n"
              "[HKEY_CLASSES_ROOT\\.htm]\r\n\"Content Type\"=\"TEXT/HTML\"\r\n\r\n"
              "[HKEY_CLASSES_ROOT\\.txt]\r\n\"Content Type\"=\"text/plain\"\r\n\r\n"
              "[HKEY_CLASSES_ROOT\\.pdf]\r\n\"Content Type\"=\"application/pdf\"\r\n\r\n"
              "[HKEY_CLASSES_ROOT\\.eml]\r\n\"Content Type\"=\"message/rfc822\"\r\n\r\n"
              "[HKEY_CLASSES_ROOT\\.png]\r\n\"Content Type\"=\"image/x-registry-png\"\r\n\r\n"
              "[HKEY_CLASSES_ROOT\\.bad]\r\n\"Content Type\"=dword:00000001\r\n\r\n"
              "[HKEY_CLASSES_ROOT\\.nul]\r\n\"Content Type\"=\"\"\r\n");
    WriteFile(dir_ / "mime.types",
              "# type  extensions\n"
              "image/png\t\tpng\n"
              "application/x-tarnwick-test\ttwt  TWX\n"
              "text/x-nul nul\n");
    setenv("TARNWICK_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
    setenv("TARNWICK_MIME_TYPES", (dir_ / "mime.types").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TARNWICK_REGISTRY");
    unsetenv("TARNWICK_MIME_TYPES");
  }

  // Writes `data` to a file of that name in the test folder and returns its path.
  std::string MakeFile(const std::string& name, const std::string& data) {
    std::string path = dir_ / name;
    WriteFile(path, data);
    return path;
  }

  static std::string Encode(TmsCustomMessage& message) {
    TMemoryStream out;
    message.SaveToStream(out);
    return out.Data();
  }

  TempDir dir_;
};

}  // namespace tw::test
