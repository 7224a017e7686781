#pragma once
// The SSH layer reports failures with the Result and Error every area
// shares (base/result.hpp); the kinds it uses are authentication, ssh,
// timeout, os, other, permission_denied (file sessions) and too_large.

#include "base/result.hpp"

namespace quillmere::ssh {

using base::Error;
using base::ErrorKind;
using base::Result;

}  // namespace quillmere::ssh
