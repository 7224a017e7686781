#pragma once
// Bytes from the kernel's CSPRNG, for keys, tokens and unique names. A plain
// function without shared state; any thread may call it.

#include <cstddef>
#include <string>

namespace quillmere::base {

// `count` bytes from getrandom(); aborts the process if it fails, since no
// secret may ever be made from anything weaker.
std::string random_bytes(std::size_t count);

}  // namespace quillmere::base
