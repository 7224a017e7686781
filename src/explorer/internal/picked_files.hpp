#pragma once
// The upload handler's side of the picked files (explorer/picked_files.hpp):
// a ticket's path, and how much of its file an upload has sent so far, for
// the page's progress bar. Any request thread may call these.
// Internal to src/explorer and its tests.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "explorer/picked_files.hpp"

namespace quillmere::explorer {

struct PickedFile {
  // Fixed after construction
  std::string path;
  // Set by the one upload of the file, read by progress requests.
  std::atomic<std::uint64_t> size{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> taken{false};  // an upload has it
};

// The file behind `ticket`, or null for a ticket no pick gave (or one
// forgotten since).
std::shared_ptr<PickedFile> picked_file(const std::string& ticket);

// Forgets `ticket`; its upload is over.
void forget_picked_file(const std::string& ticket);

}  // namespace quillmere::explorer
