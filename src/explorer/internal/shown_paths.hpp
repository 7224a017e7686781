#pragma once
// The remote path behind a path as the page shows it. Names that are not
// UTF-8 reach the page with U+FFFD in place of each byte sequence it could
// not carry, so a path the page sends back may name no file; this finds the
// one it stands for. Any request thread, on the request's own file session.
// Internal to src/explorer and its tests.

#include <string>

#include "ssh/connection.hpp"

namespace quillmere::explorer {

// A remote name as the page shows it: itself when it is UTF-8, else with
// U+FFFD for each sequence that is not (as the page's JSON carries it).
std::string shown_name(const std::string& name);

// `shown` itself when it holds no U+FFFD or names an entry as it is; else,
// component by component, each that holds U+FFFD and does not exist as
// written is the one entry of its folder whose shown_name it is. Two such
// entries fail (the page cannot tell them apart); none leaves the
// component as written, for the operation to fail on.
base::Result<std::string> actual_path(ssh::FileSession& session, const std::string& shown);

}  // namespace quillmere::explorer
