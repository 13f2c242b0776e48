// A test suite whose cases share one emulator of the service, started for the suite and
// reset to no faults and an empty request log before each case.
#pragma once

#include <aerotile/Settings.h>
#include <aerotile/TileClient.h>
#include <gtest/gtest.h>
#include <ktxt/Text.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "emulator/Emulator.h"
#include "support/CaseFolder.h"

namespace aerotile::test {

class EmulatorSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartEmulator(); }
  // For suites that want other options, e.g. `options.tls = true` for https tiles.
  static void StartEmulator(aerotile::emulator::Options options = {}) {
    emulator_ = std::make_unique<aerotile::emulator::Emulator>(std::move(options));
    emulator_->Start();
  }
  static void TearDownTestSuite() { emulator_.reset(); }
  void SetUp() override {
    emulator_->SetFaults({});
    emulator_->ClearRequests();
  }

  // Points the library's settings at the emulator, with `key`; with TLS on, its certificate
  // is the CA bundle.
  static void UseEmulator(const wchar_t* key) {
    kelvane::aerotile::SetRestRootUrl(ktxt::twiden(emulator_->Root()));
    kelvane::aerotile::SetApplicationKey(key);
    if (!emulator_->CertificatePath().empty()) {
      kelvane::aerotile::SetCaBundle(ktxt::twiden(emulator_->CertificatePath()));
    }
  }

  // Suites run one after another, so they can take turns with one pointer.
  static inline std::unique_ptr<aerotile::emulator::Emulator> emulator_;
};

// The same with one tile client on the emulator, created for the suite.
class TileClientSuite : public EmulatorSuite {
 protected:
  static void SetUpTestSuite() {
    EmulatorSuite::SetUpTestSuite();
    UseEmulator(L"tile-client-suite-key");
    client_ = kelvane::aerotile::TileClient::Create();
  }
  static void TearDownTestSuite() {
    client_.reset();
    EmulatorSuite::TearDownTestSuite();
  }
  static kelvane::aerotile::TileClient& Client() { return *client_; }

  static inline boost::shared_ptr<kelvane::aerotile::TileClient> client_;
};

// The same with a fresh folder of each case's own, `folder_`, made before the case and removed
// after it (see CaseFolder.h for its name).
class EmulatorFolderSuite : public EmulatorSuite {
 protected:
  explicit EmulatorFolderSuite(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    EmulatorSuite::SetUp();
    folder_ = FreshCaseFolder(prefix_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;

 private:
  std::string prefix_;
};

}  // namespace aerotile::test
