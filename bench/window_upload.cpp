// The upload row's window side: the program's own window and server, as
// the program opens them, on the test display. It signs in, opens the
// remote folder, clicks the listing's Upload button with the mouse (XTEST,
// xdotool), types the local file's path into the window's file chooser and
// waits until the file stands complete at its target, as a user would
// watch for it. Run by bench/workloads.py inside the benchmark's network
// namespace, in place of build/quillmere:
//
//   window_upload LOCAL_FILE REMOTE_FOLDER   (QM_BENCH_HOST, _PORT, _USER, _PASSWORD)
//
// Prints one JSON line: seconds from the file chooser's answer to the file
// in place, and the CPU seconds WebKit's web and network processes spent
// meanwhile.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/addresses.hpp"
#include "app/window.hpp"
#include "explorer/apps.hpp"
#include "web/server.hpp"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string js_text(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string command_output(const std::string& command) {
  std::string output;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  if (!pipe) return output;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
  return output;
}

bool xdotool(const std::string& arguments) {
  return std::system(("xdotool " + arguments).c_str()) == 0;
}

// CPU seconds (user + system) of this process's descendants named
// `prefix` (WebKit's helper processes name themselves WebKitWebProcess and
// WebKitNetworkProcess, cut to 15 characters).
double descendants_cpu(const std::string& prefix) {
  struct Proc {
    long ppid = 0;
    std::string name;
    double cpu = 0;
  };
  std::map<long, Proc> procs;
  const auto ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    Proc proc;
    proc.name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 3; rest >> field && i <= 15; ++i) {  // state is field 3
      if (i == 4) proc.ppid = std::stol(field);
      if (i == 14 || i == 15) proc.cpu += std::stod(field) / ticks;
    }
    procs[std::stol(pid)] = proc;
  }
  double total = 0;
  for (const auto& [pid, proc] : procs) {
    if (proc.name.compare(0, prefix.size(), prefix) != 0) continue;
    for (long up = proc.ppid; up > 1 && procs.contains(up); up = procs[up].ppid) {
      if (up == getpid()) {
        total += proc.cpu;
        break;
      }
    }
  }
  return total;
}

int fail(const std::string& why) {
  std::cout << "{\"error\": \"" << why << "\"}" << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: window_upload LOCAL_FILE REMOTE_FOLDER");
  const fs::path local = fs::absolute(argv[1]);
  const fs::path folder = argv[2];
  const fs::path target = folder / local.filename();
  const auto size = fs::file_size(local);
  fs::remove(target);

  if (!quillmere::app::init_window_system()) return fail("no display");
  auto server = quillmere::web::Server::start(quillmere::explorer::make_server_config());
  if (!server.ok()) return fail("cannot serve on 127.0.0.1:8765");
  quillmere::app::WindowOptions options;
  options.open_outside = [](const std::string&) {};
  auto window = quillmere::app::open_window(std::move(options));
  auto page_says = [&](const std::string& expression) {
    return window->page_value(expression, seconds(5)).value_or("") == "yes";
  };
  auto page_shows = [&](const std::string& selector) {
    return quillmere::app::process_events_until(
        [&] {
          return !window->is_loading() &&
                 page_says("document.readyState === 'complete' && document.querySelector(" +
                           js_text(selector) + ") ? 'yes' : 'no'");
        },
        seconds(60));
  };
  if (!quillmere::app::process_events_until([&] { return window->x_window_id() != 0; },
                                            seconds(60)) ||
      !page_shows("#connect-form"))
    return fail("no connect page");

  // Signing in is not what is measured: the form is filled from the page.
  std::string fill;
  for (const auto& [field, value] :
       {std::pair{"host", env_text("QM_BENCH_HOST")}, std::pair{"port", env_text("QM_BENCH_PORT")},
        std::pair{"username", env_text("QM_BENCH_USER")},
        std::pair{"password", env_text("QM_BENCH_PASSWORD")}})
    fill += "document.getElementById('" + std::string(field) + "').value=" + js_text(value) + ";";
  window->page_value(fill + "document.getElementById('connect-button').click();'yes'", seconds(5));
  if (!quillmere::app::process_events_until(
          [&] { return window->current_uri().find("/explorer/") != std::string::npos; },
          seconds(60)))
    return fail("not signed in");
  window->load_uri(std::string(quillmere::app::ROOT_URL) + "explorer/?path=" + folder.string());
  if (!page_shows("#upload-button")) return fail("no listing");

  // The Upload button, clicked with the mouse: the file chooser opens.
  const std::string where =
      window
          ->page_value(
              "(function(){var r=document.getElementById('upload-button').getBoundingClientRect();"
              "return Math.round(r.left+r.width/2)+' '+Math.round(r.top+r.height/2);})()",
              seconds(5))
          .value_or("");
  const std::string id = std::to_string(window->x_window_id());
  if (where.empty() ||
      !xdotool("windowfocus --sync " + id + " mousemove --window " + id + " " + where + " click 1"))
    return fail("cannot click Upload");
  std::string dialog;
  quillmere::app::process_events_until(
      [&] {
        dialog = command_output("xdotool search --onlyvisible --name '^Select File' | head -1");
        return !dialog.empty();
      },
      seconds(30));
  if (dialog.empty()) return fail("no file chooser");
  dialog = dialog.substr(0, dialog.find('\n'));
  xdotool("windowfocus --sync " + dialog + " key --clearmodifiers ctrl+l");
  quillmere::app::process_events_until([] { return false; }, std::chrono::milliseconds(300));
  xdotool("windowfocus --sync " + dialog + " type --delay 5 '" + local.string() + "'");
  quillmere::app::process_events_until([] { return false; }, std::chrono::milliseconds(300));

  // A Return the chooser missed (its location field still completing the
  // name) is pressed again; the time runs from the one that answered it.
  auto dialog_open = [&] {
    return !command_output("xdotool search --onlyvisible --name '^Select File'").empty();
  };
  double web0 = 0, net0 = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int attempt = 0; attempt < 10 && dialog_open(); ++attempt) {
    web0 = descendants_cpu("WebKitWebProces");
    net0 = descendants_cpu("WebKitNetworkPr");
    t0 = std::chrono::steady_clock::now();
    xdotool("windowfocus --sync " + dialog + " key --clearmodifiers Return");
    quillmere::app::process_events_until([&] { return !dialog_open(); }, seconds(2));
  }
  if (dialog_open()) return fail("the file chooser took no answer");
  struct stat st {};
  const bool placed = quillmere::app::process_events_until(
      [&] {
        return ::stat(target.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) == size;
      },
      seconds(1800));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double web = descendants_cpu("WebKitWebProces") - web0;
  const double net = descendants_cpu("WebKitNetworkPr") - net0;
  if (!placed) return fail("the file did not arrive");
  // The page's own word, once it has checked the listing.
  const bool told =
      page_shows("#notice:not([hidden])") &&
      page_says("document.getElementById('notice-text').textContent.indexOf(" +
                js_text("Uploaded: " + local.filename().string()) + ") === 0 ? 'yes' : 'no'");
  fs::remove(target);
  std::cout << "{\"seconds\": " << elapsed << ", \"web_cpu\": " << web
            << ", \"network_cpu\": " << net << ", \"told\": " << (told ? "true" : "false") << "}"
            << std::endl;
  window.reset();
  server.value().reset();
  return 0;
}
