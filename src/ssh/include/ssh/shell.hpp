#pragma once
// shell_quote: one literal word for a POSIX shell; portable_command: a line
// that any login shell hands to /bin/sh unchanged. Pure functions; any
// thread.

#include <string>
#include <string_view>

namespace quillmere::ssh {

// The word between single quotes, each ' inside written as '\''. For the
// text of a /bin/sh script (see portable_command), not for a line the login
// shell reads itself.
std::string shell_quote(std::string_view word);

// The exec request's line that has /bin/sh run `script`, whatever the
// account's login shell: bash, dash, zsh, fish, tcsh and csh all read it as
// the same words. The server hands an exec request to the login shell, and
// fish reads \\ and \' inside single quotes, csh refuses a newline in them:
// so the line holds, between single quotes, only letters, digits, a few
// plain marks and octal escapes (a backslash before a digit, which all of
// them leave alone), and sh decodes the script with printf before running
// it. Standard input, output, error and the exit status are the script's.
std::string portable_command(std::string_view script);

}  // namespace quillmere::ssh
