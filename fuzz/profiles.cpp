// The profile file reader: each input is written as the profile file and
// read with ProfileStore::load_profiles; what it accepts is written back
// with serialize_profiles and read again.
//
// Properties, besides "no crash, leak or sanitizer report":
// - a set that loads is a JSON object;
// - serialize(parse(x)) parses back to the same set, and serializing that
//   gives the same bytes (the layout is a fixed point);
// - the serialized bytes are ASCII and end without a line break.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "explorer/profile.hpp"
#include "support.hpp"

using namespace quillmere;
namespace fs = std::filesystem;

namespace {

fs::path FOLDER;
std::unique_ptr<explorer::CredentialStore> CREDENTIALS;
std::unique_ptr<explorer::ProfileStore> STORE;

void write_bytes(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Memory-backed when /dev/shm is there: no disk work per input.
  fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  FOLDER = base / ("quillmere-fuzz-profiles-" + std::to_string(::getpid()));
  fs::create_directories(FOLDER);
  CREDENTIALS = explorer::make_memory_store();
  STORE = std::make_unique<explorer::ProfileStore>(FOLDER / "profiles.json", *CREDENTIALS);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(FOLDER, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  write_bytes(STORE->file(), input);
  auto loaded = STORE->load_profiles();
  if (!loaded.ok()) {
    FUZZ_CHECK(!loaded.error().text.empty(), input);
    return 0;
  }
  const auto& set = loaded.value();
  FUZZ_CHECK(set.is_object(), input);

  const std::string bytes = explorer::serialize_profiles(set);
  for (unsigned char c : bytes) FUZZ_CHECK(c < 0x80, bytes);
  FUZZ_CHECK(bytes.empty() || bytes.back() != '\n', bytes);

  write_bytes(STORE->file(), bytes);
  auto again = STORE->load_profiles();
  FUZZ_CHECK(again.ok(), bytes + "\n" + (again.ok() ? "" : again.error().text));
  FUZZ_CHECK(again.value() == set, std::string(input) + "\n=>\n" + bytes);
  FUZZ_CHECK(explorer::serialize_profiles(again.value()) == bytes, bytes);
  return 0;
}
