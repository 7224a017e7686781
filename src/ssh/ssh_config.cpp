// The ssh_config(5) reader: lines, Host and Match blocks, Include, and the
// keywords Quillmere follows.

#include "ssh/ssh_config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/unique_fd.hpp"
#include "internal/wildcard.hpp"

namespace quillmere::ssh {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Up to MAX_CONFIG_FILE_SIZE bytes of a regular file; the open never blocks
// (a FIFO put in the file's place opens at once and is refused).
std::string read_config_file(const std::string& path) {
  base::UniqueFd in{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  struct stat st {};
  if (!in.valid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string text;
  char buffer[65536];
  while (text.size() < MAX_CONFIG_FILE_SIZE) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (text.size() > MAX_CONFIG_FILE_SIZE) text.resize(MAX_CONFIG_FILE_SIZE);
  return text;
}

// A line's keyword (lower case) and its arguments: words split at white
// space, double quotes holding a word together. "Keyword=value" is taken
// as ssh takes it.
struct Line {
  std::string keyword;
  std::vector<std::string> args;
};

std::optional<Line> split_line(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  std::size_t i = 0;
  while (i < text.size() && space(text[i])) ++i;
  if (i == text.size() || text[i] == '#') return std::nullopt;
  Line line;
  std::size_t start = i;
  while (i < text.size() && !space(text[i]) && text[i] != '=') ++i;
  line.keyword = lower(std::string(text.substr(start, i - start)));
  while (i < text.size() && space(text[i])) ++i;
  if (i < text.size() && text[i] == '=') ++i;
  for (;;) {
    while (i < text.size() && space(text[i])) ++i;
    if (i == text.size()) break;
    std::string word;
    if (text[i] == '"') {
      const auto close = text.find('"', i + 1);
      if (close == std::string_view::npos) return std::nullopt;  // ssh refuses it too
      word = std::string(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      start = i;
      while (i < text.size() && !space(text[i])) ++i;
      word = std::string(text.substr(start, i - start));
    }
    line.args.push_back(std::move(word));
  }
  if (line.keyword.empty()) return std::nullopt;
  return line;
}

// A Host line's patterns against the host: any negated one that matches
// rules the block out; otherwise one plain match lets it in.
bool host_line_matches(const std::vector<std::string>& patterns, const std::string& host) {
  const std::string name = lower(host);
  bool matched = false;
  for (const auto& raw : patterns) {
    std::string pattern = lower(raw);
    const bool negated = !pattern.empty() && pattern[0] == '!';
    if (negated) pattern.erase(0, 1);
    if (!detail::wildcard_matches(pattern, name)) continue;
    if (negated) return false;
    matched = true;
  }
  return matched;
}

std::string tilde(const std::string& path) {
  if (path == "~") return home_directory();
  if (path.rfind("~/", 0) == 0) return home_directory() + path.substr(1);
  return path;
}

// The files an Include line names, in the order of their names. Patterns
// ("*", "?") go in the last part of the path only, which is where ssh
// configurations put them (ssh_config.d/*.conf); glob(3) itself is not
// safe beside other threads.
std::vector<std::string> include_targets(const std::string& arg, const std::string& base) {
  std::string pattern = tilde(arg);
  if (pattern.empty()) return {};
  if (pattern[0] != '/') pattern = base + "/" + pattern;
  const auto slash = pattern.rfind('/');
  const std::string folder = pattern.substr(0, slash);
  const std::string name = pattern.substr(slash + 1);
  if (folder.find_first_of("*?") != std::string::npos) return {};
  if (name.find_first_of("*?") == std::string::npos) return {pattern};
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    // As a shell's glob, a pattern does not match names starting with ".".
    if (!entry.empty() && entry[0] != '.' && detail::wildcard_matches(name, entry)) {
      out.push_back((fs::path(folder) / entry).string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Walks the files as ssh reads them, calling `take` for each line of a block
// that applies (`host` empty: every line, for the alias list, with Host lines
// passed too).
template <class Take>
void walk(const std::string& file, const std::string& base, const std::string& host, bool active,
          int depth, Take& take) {
  if (depth > MAX_CONFIG_DEPTH) return;
  const std::string text = read_config_file(file);
  for (std::size_t from = 0; from < text.size();) {
    auto end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    const auto line = split_line(std::string_view(text).substr(from, end - from));
    from = end + 1;
    if (!line) continue;
    if (line->keyword == "host") {
      active = host.empty() || host_line_matches(line->args, host);
      if (host.empty()) take(*line);
      continue;
    }
    if (line->keyword == "match") {
      active = line->args.size() == 1 && lower(line->args[0]) == "all";
      continue;
    }
    if (!active) continue;
    if (line->keyword == "include") {
      for (const auto& arg : line->args) {
        for (const auto& target : include_targets(arg, base)) {
          walk(target, base, host, active, depth + 1, take);
        }
      }
      continue;
    }
    take(*line);
  }
}

std::vector<std::string> default_files() {
  return {home_directory() + "/.ssh/config", "/etc/ssh/ssh_config"};
}

std::string include_base(std::size_t index) {
  return index == 0 ? home_directory() + "/.ssh" : "/etc/ssh";
}

}  // namespace

std::string home_directory() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(std::size_t{16} * 1024);  // far more than one passwd entry needs
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

std::string local_user_name() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(std::size_t{16} * 1024);
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
    return found->pw_name;
  return {};
}

HostConfig resolve_host(const std::string& host, const std::vector<std::string>& files) {
  HostConfig c;
  const auto take = [&](const Line& line) {
    if (line.args.empty()) return;
    const std::string& value = line.args[0];
    if (line.keyword == "hostname" && !c.host_name) {
      std::string name;
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 1 < value.size() &&
            (value[i + 1] == 'h' || value[i + 1] == '%')) {
          name += value[i + 1] == 'h' ? host : "%";
          ++i;
        } else {
          name += value[i];
        }
      }
      c.host_name = name;
    } else if (line.keyword == "port" && !c.port) {
      if (value.empty() || value.size() > 5 ||
          !std::all_of(value.begin(), value.end(),
                       [](unsigned char ch) { return std::isdigit(ch); }))
        return;
      const int port = std::stoi(value);
      if (port >= 1 && port <= 65535) c.port = port;
    } else if (line.keyword == "user" && !c.user) {
      c.user = value;
    } else if (line.keyword == "identityfile") {
      if (lower(value) != "none") c.identity_files.push_back(value);
    } else if (line.keyword == "hostkeyalias" && !c.host_key_alias) {
      c.host_key_alias = value;
    }
  };
  // ProxyJump's first value wins even when it is "none", so it is tracked
  // apart from the optional that carries a jump.
  bool jump_seen = false;
  const auto take_all = [&](const Line& line) {
    if (line.keyword == "proxyjump" && !line.args.empty()) {
      if (!jump_seen && lower(line.args[0]) != "none") c.proxy_jump = line.args[0];
      jump_seen = true;
      return;
    }
    take(line);
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    walk(files[i], include_base(i), host, true, 0, take_all);
  }
  return c;
}

HostConfig resolve_host(const std::string& host) { return resolve_host(host, default_files()); }

std::vector<std::string> configured_aliases(const std::vector<std::string>& files) {
  std::vector<std::string> names;
  const auto take = [&](const Line& line) {
    if (line.keyword != "host") return;
    for (const auto& name : line.args) {
      if (name.find_first_of("*?!") != std::string::npos) continue;
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  };
  // An empty host lets every block through, so Includes inside Host blocks
  // are followed too.
  for (std::size_t i = 0; i < files.size(); ++i) walk(files[i], include_base(i), "", true, 0, take);
  return names;
}

std::vector<std::string> configured_aliases() { return configured_aliases(default_files()); }

std::string expand_identity_file(const std::string& value, const IdentityTokens& t) {
  const std::string path = tilde(value);
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%' || i + 1 == path.size()) {
      out += path[i];
      continue;
    }
    switch (path[++i]) {
      case 'd':
        out += home_directory();
        break;
      case 'h':
        out += t.host_name;
        break;
      case 'n':
        out += t.typed_host;
        break;
      case 'p':
        out += std::to_string(t.port);
        break;
      case 'r':
        out += t.remote_user;
        break;
      case 'u':
        out += t.local_user;
        break;
      case '%':
        out += '%';
        break;
      default:
        out += '%';
        out += path[i];
        break;
    }
  }
  return out;
}

}  // namespace quillmere::ssh
