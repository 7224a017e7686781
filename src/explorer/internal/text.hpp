#pragma once
// Text rules of the handlers: UTF-8 clean-up, Unicode white-space trimming,
// the ls-style mode text, JSON string text, and the assembly of a command's
// output.
// Pure functions; any thread.
// Internal to src/explorer, its tests and fuzz targets.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::explorer {

bool is_valid_utf8(std::string_view bytes);
// Drops every byte that is not part of a valid UTF-8 sequence.
std::string drop_invalid_utf8(std::string_view bytes);
// Removes Unicode white space (as str.isspace() knows it) from both ends.
// Requires: valid UTF-8 for the non-ASCII white space to be seen.
std::string trim(std::string_view text);

// The 10-character mode text of `ls -l`: type, then rwx triples with
// s/S, s/S and t/T for set-user-id, set-group-id and sticky.
std::string format_mode(std::uint32_t mode);

// Appends `text` as a JSON string, quotes included, exactly as
// nlohmann::json's dump writes it (no ASCII-only escaping; bytes that are not
// valid UTF-8 become U+FFFD). One pass over valid UTF-8: the listing's rows
// text is a megabyte in a big folder.
void append_json_string(std::string& out, std::string_view text);

// The terminal's output: stdout then stderr, split at every line break
// (LF, CR, CR LF, VT, FF, FS, GS, RS, NEL, LS, PS), lines whose trimmed text
// begins with "[sudo]" dropped, joined with "\n". Inputs are valid UTF-8.
std::string assemble_output(std::string_view out, std::string_view err);

// `text` (valid UTF-8) with every control character other than line feed
// and tab written as a visible escape: C0 and DEL as "\xNN", C1 as
// "\u00NN". Such bytes would otherwise vanish on the page or, for NUL, grow
// six-fold in JSON.
std::string visible_controls(std::string_view text);

// The bytes of `text` JSON-escaped (as append_json_string writes it) when
// it holds no control characters but line feeds and tabs.
std::size_t json_size(std::string_view text);

}  // namespace quillmere::explorer
