// The device profile as it lies on disk: "profiel.json" (read from a scratch home), the secrets JSON of its
// sealed part, and that part sealed under a known key and opened as the profile opens it. The first byte
// picks the reader. A profile that loads must write a file that loads as the same profile; secrets that
// read must write the same JSON again.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kestrove/client/profile.h"
#include "kestrove/core/primitives/seal.h"

#include "fuzz_support.h"

namespace {

using namespace kestrove;
using fuzz::check;
using fuzz::same_bytes;

// One scratch home per process, removed at exit.
const std::filesystem::path& home() { return fuzz::scratch_folder("kestrove-fuzz-profile"); }

void write_file(std::string_view text) {
  std::ofstream out(home() / client::kProfileFileName, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  check(out.good(), "cannot write the scratch profile");
}

void profile_file(std::string_view text) {
  write_file(text);
  auto loaded = client::Profile::load(home());
  check(loaded.has_value() || loaded.error().kind() == client::ClientError::Kind::ProfileDamaged,
        "a damaged profile file fails with another error than ProfileDamaged");
  if (!loaded || !*loaded) return;
  (void)(*loaded)->open(fuzz::fixed_key(5));  // the sealed part as the disk holds it
  auto written = (*loaded)->to_file_text();
  if (!written) return;  // a text that is not UTF-8 is refused when writing, not when reading
  write_file(*written);
  auto again = client::Profile::load(home());
  check(again.has_value() && again->has_value() && **again == **loaded, "a written profile loads as another profile");
}

void secrets(core::ByteView json) {
  auto read = client::profile::parse_secrets_json(json);
  if (!read) return;
  auto written = client::profile::secrets_json(*read);
  if (!written) return;
  auto again = client::profile::parse_secrets_json(written->view());
  check(again.has_value(), "written secrets do not read");
  auto rewritten = client::profile::secrets_json(*again);
  check(rewritten.has_value() && same_bytes(rewritten->view(), written->view()), "secrets read back as others");
}

void sealed(core::ByteView plaintext) {
  client::Profile profile;
  profile.server = "https://example.invalid";
  profile.email = "iemand@example.invalid";
  profile.user_id.bytes[0] = 1;
  profile.writer_id.bytes[0] = 2;
  const auto kek = fuzz::fixed_key(6);
  fuzz::ReplayRandom random;
  profile.sealed = core::primitives::seal(kek, profile.aad(), plaintext, random);
  auto opened = profile.open(kek);
  check(opened.has_value() == client::profile::parse_secrets_json(plaintext).has_value(),
        "opening the sealed part and reading its JSON disagree");
  profile.email = "ander@example.invalid";
  check(!profile.open(kek).has_value(), "a sealed part opens for another e-mail address");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor in(data, size);
  const std::uint8_t which = in.u8();
  const core::ByteView rest = in.rest();
  switch (which % 3) {
    case 0: profile_file(fuzz::as_text(rest)); break;
    case 1: secrets(rest); break;
    case 2: sealed(rest); break;
  }
  return 0;
}
