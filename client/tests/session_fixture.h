// Shared by the key store, profile access and session tests: a temporary profile home with a saved profile.
#pragma once

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "kestrove/client/profile.h"
#include "kestrove/core/random.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::client::test_session {

namespace fs = std::filesystem;

inline core::Id16 id_of(std::string_view text) { return *core::Id16::parse_uuid_text(text); }

inline core::SecretKey32 key_of(std::uint8_t fill) {
  core::SecretKey32 key;
  std::ranges::fill(key.fill(), fill);
  return key;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string text_of(const core::SecretBuffer& buffer) { return std::string(buffer.text()); }

// The system source, or, while `collide` is set, zero bytes: the temporary file name of a save then meets the
// directory block_writes() puts there, and the write fails.
class CollidingRandom final : public core::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    if (collide) {
      std::ranges::fill(out, 0);
    } else {
      core::system_random().fill(out);
    }
  }
  static void block_writes(const fs::path& home) { fs::create_directory(home / "profiel.json.0000000000000000.tmp"); }
  std::atomic<bool> collide = false;
};

// A fresh directory per test with "profiel.json" for ana@example.nl, sealed under key_of(7).
class ProfileHome {
 public:
  ProfileHome() {
    profile_.server = "http://127.0.0.1:1";
    profile_.email = "ana@example.nl";
    profile_.user_id = id_of("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
    profile_.writer_id = id_of("11111111-2222-4333-8444-555555555555");
    profile_.kdf_params = {0x01};
    profile_.wrapped_account_secret = {0x00, 0x10, 0x83};
    Secrets secrets;
    std::ranges::fill(secrets.writer_secret.fill(), 0x05);
    secrets.access_token = core::SecretBuffer::from_text("access-0");
    secrets.refresh_token = core::SecretBuffer::from_text("refresh-0");
    Pin pin;
    pin.account_public_keys = {0x01, 0x02};
    pin.fingerprint = "12345";
    secrets.pins[id_of("22222222-3333-4444-8555-666666666666")] = pin;
    save(secrets);
  }
  const fs::path& root() const { return dir_.path(); }
  Profile& profile() { return profile_; }

  void save(const Secrets& secrets) {
    ASSERT_TRUE(profile_.save(dir_.path(), key_of(7), secrets, core::system_random()).has_value());
  }
  Secrets secrets() const {
    auto loaded = Profile::load(dir_.path());
    EXPECT_TRUE(loaded.has_value() && loaded->has_value());
    return (*loaded)->open(key_of(7)).value();
  }
  // Rewrites the stored tokens (empty text: none).
  void set_tokens(std::string_view access, std::string_view refresh) {
    Secrets changed = secrets();
    changed.access_token = core::SecretBuffer::from_text(access);
    changed.refresh_token = core::SecretBuffer::from_text(refresh);
    save(changed);
  }
  std::string file_text() const { return read_text(dir_.path() / "profiel.json"); }

 private:
  kestrove::test::TempDir dir_{"session"};
  Profile profile_;
};

}  // namespace kestrove::client::test_session
