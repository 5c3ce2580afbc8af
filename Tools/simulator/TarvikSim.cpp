// tarvik-sim: the simulator stand-in as a program.
//
// Loads a bridge module, calls DLLStart, and runs the simulator's main loop:
// it prints the menu the module adds and every on-screen text, flies the
// user aircraft (traffic circuits, a steady flight or a CSV replay), answers
// the module's data requests, and prints a status line once a second.
// Menu items are chosen by options (--start, --select) or by commands typed
// on standard input. The run ends at the time limit, on "quit" or on
// SIGINT/SIGTERM (Ctrl-C or the closing console on Windows): the module gets the quit message and DLLStop, is unloaded,
// and a summary is printed. The host itself is SimulatorHost.h.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tools/prepar3d_plugin/BridgeService.h"
#include "Tools/prepar3d_plugin/EfbCounters.h"
#include "Tools/simulator/HostPlatform.h"
#include "Tools/simulator/SimulatorHost.h"

namespace {

constexpr double kLoopSliceSeconds = 0.02;
/// The longest command line; a longer one is dropped with a notice.
constexpr std::size_t kLongestCommandLine = 4096;
/// The most bytes of standard input taken per turn of the loop, so that a
/// flood of input never keeps the loop from its timers and signals.
constexpr std::size_t kInputBytesPerTurn = 65536;
constexpr double kStatusPeriodSeconds = 1.0;
constexpr std::uint16_t kBridgePort = BridgeService::kPort;

constexpr char kUsage[] =
    "Usage: tarvik-sim [options]\n"
    "Plays the simulator for a bridge module: loads it, shows its menu and its\n"
    "on-screen texts, flies the user aircraft and answers its data requests.\n"
    "\n"
    "  --module PATH       the module to load (default: TarvikBridgeP3D.so beside\n"
    "                      this program)\n"
    "  --start             choose \"Start bridge\" as soon as the menu is there\n"
    "  --flight NAME       circuit (default: traffic circuits at Salzburg with\n"
    "                      touch-and-goes) or steady (straight and level)\n"
    "  --replay FILE       answer data requests with the rows of a CSV file, one\n"
    "                      row per request (the title and 14 numbers in record\n"
    "                      order; nan and inf allowed), the last row after the end\n"
    "  --traffic N         fly N other aircraft (default 3: one in the circuit\n"
    "                      behind the user, one crossing above, one taxiing;\n"
    "                      0 for none)\n"
    "  --select TEXT@SEC   choose the menu item TEXT at SEC seconds (repeatable),\n"
    "                      e.g. --select \"Status\"@2.5\n"
    "  --seconds N         end after N seconds (default: on \"quit\" or Ctrl-C)\n"
    "  --quiet             print only on-screen texts, notices and the summary (no\n"
    "                      status line each second)\n"
    "  --log-level N       switch the module's logging on: 0 errors ... 4 verbose\n"
    "  --log-file PATH     append its log lines to PATH (default: standard error)\n"
    "  --log-format TEXT   its line format (default: time, level letter, function,\n"
    "                      message: \"%[%Y-%m-%d %H:%M:%S%] %s %F: %m\")\n"
    "  --efb-config FILE   the EFB feeds' settings file (default: TarvikBridge.json\n"
    "                      beside the module)\n"
    "  --efb-targets LIST  send the EFB feeds to these hosts, e.g.\n"
    "                      \"127.0.0.1, 192.168.1.20/gdl90+xplane\"\n"
    "  --efb-broadcast on  directed broadcast of GDL90 and XGPS/XATT\n"
    "  --nmea-server on    serve NMEA on TCP port 10110\n"
    "  --traffic-radius NM ask the simulator for other aircraft within NM\n"
    "                      nautical miles (default 40, 0 for no traffic)\n"
    "  --help              print this text\n"
    "\n"
    "Commands on standard input: start, stop, status, select TEXT, menu, quit, help.\n";

constexpr char kCommands[] =
    "commands: start | stop | status | select TEXT | menu | quit | help\n";

volatile int gSignalled = 0;

struct ScheduledChoice {
  double atSeconds;
  std::string itemText;
};

struct Options {
  std::string modulePath;
  bool startAtOnce = false;
  std::vector<ScheduledChoice> choices;
  std::optional<double> seconds;
  bool quiet = false;
  std::string flightName = "circuit";
  std::string replayPath;
  std::size_t trafficCount = TrafficModel::kDefaultCount;
};

// The module reads its logging configuration from these variables when
// DLLStart runs, and the EFB feeds' settings when the bridge starts; these
// options set them before the module is loaded.
struct EnvironmentOption {
  const char* option;
  const char* variable;
};
constexpr EnvironmentOption kEnvironmentOptions[] = {
    {"--log-level", "TARVIK_LOG_LEVEL"},
    {"--log-file", "TARVIK_LOG_FILE"},
    {"--log-format", "TARVIK_LOG_FORMAT"},
    // The EFB feeds' settings, read when the bridge starts (README, "Using
    // it with ForeFlight, Garmin Pilot, SkyDemon and other EFB apps").
    {"--efb-config", "TARVIK_EFB_CONFIG"},
    {"--efb-targets", "TARVIK_EFB_TARGETS"},
    {"--efb-broadcast", "TARVIK_EFB_BROADCAST"},
    {"--nmea-server", "TARVIK_EFB_NMEA_SERVER"},
    {"--traffic-radius", "TARVIK_TRAFFIC_RADIUS_NM"},
};

const EnvironmentOption* findEnvironmentOption(const std::string& option) {
  for (const EnvironmentOption& environmentOption : kEnvironmentOptions) {
    if (option == environmentOption.option) return &environmentOption;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Printing
// ---------------------------------------------------------------------------

class Printer final : public SimObserver {
 public:
  Printer(const SimulatorHost& host, bool quiet) : host_(host), quiet_(quiet), colour_(HostPlatform::standardOutputIsTerminal()) {}

  void connectionOpened(std::string_view clientName) override {
    line("connection \"%.*s\" opened", int(clientName.size()), clientName.data());
  }
  void connectionClosed(std::string_view clientName) override {
    line("connection \"%.*s\" closed", int(clientName.size()), clientName.data());
  }
  void menuItemAdded(const SimMenuItem& item) override {
    if (!quiet_) printMenuItem(item);
  }
  void textShown(const SimScreenText& text) override {
    const char* colourName = text.textType == kSimConnectTextPrintGreen ? "green"
                             : text.textType == kSimConnectTextPrintRed ? "red"
                                                                        : nullptr;
    const char* escape = !colour_ ? "" : text.textType == kSimConnectTextPrintGreen ? "\033[32m"
                                     : text.textType == kSimConnectTextPrintRed     ? "\033[31m"
                                                                                    : "";
    char typeName[16];
    std::snprintf(typeName, sizeof typeName, "type 0x%x", text.textType);
    std::printf("[%7.2f] text, %s, %.1f s: %s%s%s\n", host_.seconds(), colourName ? colourName : typeName,
                double(text.seconds), escape, text.text.c_str(), *escape ? "\033[0m" : "");
    std::fflush(stdout);
  }
  void timerSet(const SimTimer& timer) override {
    if (!quiet_) line("timer %u set, every %u ms", timer.timerId, timer.periodMs);
  }
  void timerKilled(const SimTimer& timer) override {
    if (!quiet_) line("timer %u killed after %u calls", timer.timerId, timer.fireCount);
  }
  void notice(std::string_view text) override {
    std::printf("[%7.2f] notice: %.*s\n", host_.seconds(), int(text.size()), text.data());
    std::fflush(stdout);
  }

  void printMenu() const {
    if (host_.menu().empty()) std::printf("menu: (empty)\n");
    for (const SimMenuItem& item : host_.menu()) printMenuItem(item);
    std::fflush(stdout);
  }

 private:
  void printMenuItem(const SimMenuItem& item) const {
    std::printf("menu: %s%s  (event %u)\n", item.parentEventId ? "  " : "", item.text.c_str(), item.eventId);
    std::fflush(stdout);
  }

  template <class... Args>
  void line(const char* format, Args... arguments) const {
    if (quiet_) return;
    std::printf("[%7.2f] ", host_.seconds());
    std::printf(format, arguments...);
    std::printf("\n");
    std::fflush(stdout);
  }

  const SimulatorHost& host_;
  bool quiet_;
  bool colour_;
};

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------

std::string defaultModulePath() {
  const std::string folder = HostPlatform::programFolder();
  return folder.empty() ? HostPlatform::kModuleFileName : folder + "/" + HostPlatform::kModuleFileName;
}

/// Decimal seconds: digits with at most one point ("3", "0.5", "2."), and
/// nothing else (no sign, blank, exponent, hexadecimal or "inf").
bool parseSeconds(const std::string& text, double& seconds) {
  const std::size_t digits = static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  }));
  const std::size_t points = static_cast<std::size_t>(std::count(text.begin(), text.end(), '.'));
  if (digits == 0 || points > 1 || digits + points != text.size()) return false;
  char* end = nullptr;
  seconds = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && seconds < 1e9;
}

/// A log level as the module reads it: one digit from 0 to 4.
bool isLogLevel(const std::string& text) { return text.size() == 1 && text[0] >= '0' && text[0] <= '4'; }

/// Fills `options`; returns 0 to run, 1 after --help, 2 on a usage error.
int parseOptions(int argc, char** argv, Options& options) {
  options.modulePath = defaultModulePath();
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    std::optional<std::string> value;
    if (const auto equals = option.find('='); option.starts_with("--") && equals != std::string::npos) {
      value = option.substr(equals + 1);
      option.resize(equals);
    }
    const EnvironmentOption* environmentOption = findEnvironmentOption(option);
    const bool takesValue = option == "--module" || option == "--select" || option == "--seconds" ||
                            option == "--flight" || option == "--replay" || option == "--traffic" ||
                            environmentOption;
    if (takesValue && !value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tarvik-sim: %s needs a value\n%s", option.c_str(), kUsage);
        return 2;
      }
      value = argv[++i];
    }
    // "--start=no" would otherwise start the bridge: a switch takes no value.
    if (!takesValue && value) {
      std::fprintf(stderr, "tarvik-sim: %s takes no value, not \"%s\"\n", option.c_str(), value->c_str());
      return 2;
    }
    if (option == "--replay" && value->empty()) {
      std::fprintf(stderr, "tarvik-sim: --replay needs a file, not an empty text\n");
      return 2;
    }
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 1;
    } else if (option == "--start") {
      options.startAtOnce = true;
    } else if (option == "--quiet") {
      options.quiet = true;
    } else if (option == "--module") {
      options.modulePath = *value;
    } else if (option == "--flight") {
      if (*value != "circuit" && *value != "steady") {
        std::fprintf(stderr, "tarvik-sim: --flight wants circuit or steady, not \"%s\"\n", value->c_str());
        return 2;
      }
      options.flightName = *value;
    } else if (option == "--replay") {
      options.replayPath = *value;
    } else if (option == "--traffic") {
      char* end = nullptr;
      const unsigned long count = std::strtoul(value->c_str(), &end, 10);
      if (value->empty() || !std::isdigit(static_cast<unsigned char>((*value)[0])) || *end != '\0' || count > 100) {
        std::fprintf(stderr, "tarvik-sim: --traffic wants a number of aircraft from 0 to 100, not \"%s\"\n",
                     value->c_str());
        return 2;
      }
      options.trafficCount = count;
    } else if (environmentOption) {
      if (option == "--log-level" && !isLogLevel(*value)) {
        std::fprintf(stderr, "tarvik-sim: --log-level wants a level from 0 to 4, not \"%s\"\n", value->c_str());
        return 2;
      }
      HostPlatform::setEnvironment(environmentOption->variable, value->c_str(), true);
    } else if (option == "--seconds") {
      double seconds = 0;
      if (!parseSeconds(*value, seconds)) {
        std::fprintf(stderr, "tarvik-sim: --seconds wants a number of seconds, not \"%s\"\n", value->c_str());
        return 2;
      }
      options.seconds = seconds;
    } else if (option == "--select") {
      const auto at = value->rfind('@');
      double seconds = 0;
      if (at == std::string::npos || at == 0 || !parseSeconds(value->substr(at + 1), seconds)) {
        std::fprintf(stderr, "tarvik-sim: --select wants TEXT@SECONDS, not \"%s\"\n", value->c_str());
        return 2;
      }
      options.choices.push_back({seconds, value->substr(0, at)});
    } else {
      std::fprintf(stderr, "tarvik-sim: unknown option \"%s\"\n%s", argv[i], kUsage);
      return 2;
    }
  }
  // A level inherited from the environment is read by the module as it is:
  // one it would not take is refused here rather than silently ignored.
  if (const char* level = std::getenv("TARVIK_LOG_LEVEL"); level && *level && !isLogLevel(level)) {
    std::fprintf(stderr, "tarvik-sim: TARVIK_LOG_LEVEL wants a level from 0 to 4, not \"%s\"\n", level);
    return 2;
  }
  std::stable_sort(options.choices.begin(), options.choices.end(),
                   [](const ScheduledChoice& a, const ScheduledChoice& b) { return a.atSeconds < b.atSeconds; });
  return 0;
}

// ---------------------------------------------------------------------------
// The session
// ---------------------------------------------------------------------------

class Session {
 public:
  Session(SimulatorHost& host, Printer& printer) : host_(host), printer_(printer) {}

  void choose(const std::string& itemText) {
    if (!host_.selectMenuItem(itemText))
      std::printf("[%7.2f] the menu has no item \"%s\"\n", host_.seconds(), itemText.c_str());
    std::fflush(stdout);
  }

  /// Reads some of what standard input has without waiting; runs each
  /// whole line. Each byte is looked at once, and a line longer than
  /// kLongestCommandLine is dropped (with a notice) as it arrives, so input
  /// without line ends costs neither time nor memory.
  void readCommands() {
    if (stdinClosed_) return;
    std::string input;
    // The end of input is not the end of the run.
    stdinClosed_ = !HostPlatform::readAvailableInput(input, kInputBytesPerTurn);
    for (std::size_t from = 0; from < input.size() && !quitRequested_;) {
      const std::size_t end = input.find('\n', from);
      const std::size_t stop = end == std::string::npos ? input.size() : end;
      if (!droppingLine_) pending_.append(input, from, stop - from);
      if (pending_.size() > kLongestCommandLine) {
        pending_.clear();
        droppingLine_ = true;
        printer_.notice("standard input: a line longer than " + std::to_string(kLongestCommandLine) +
                        " bytes is dropped");
      }
      if (end == std::string::npos) break;
      if (!droppingLine_) runCommand(trimmed(pending_));
      pending_.clear();
      droppingLine_ = false;
      from = end + 1;
    }
  }

  bool quitRequested() const { return quitRequested_; }

 private:
  static std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
  }

  void runCommand(const std::string& command) {
    if (command.empty()) return;
    if (command == "start") choose(BridgeService::kMenuStartBridge);
    else if (command == "stop") choose(BridgeService::kMenuStopBridge);
    else if (command == "status") choose(BridgeService::kMenuStatus);
    else if (command.starts_with("select ")) choose(trimmed(command.substr(7)));
    else if (command == "menu") printer_.printMenu();
    else if (command == "quit" || command == "exit") quitRequested_ = true;
    else if (command == "help") std::fputs(kCommands, stdout);
    else std::printf("unknown command \"%s\"; %s", command.c_str(), kCommands);
    std::fflush(stdout);
  }

  SimulatorHost& host_;
  Printer& printer_;
  std::string pending_;  ///< the start of a line, at most kLongestCommandLine bytes
  bool droppingLine_ = false;  ///< the current line was too long: skip to its end
  bool stdinClosed_ = false;
  bool quitRequested_ = false;
};

// ---------------------------------------------------------------------------
// The status line
// ---------------------------------------------------------------------------

/// The EFB feeds' part of the status line, from the module's counts export
/// (EfbCounters.h): "" when the module has none or its feeds do not run.
std::string efbStatus(TarvikEfbCountersFunction readCounters) {
  TarvikEfbCounters counters{};
  counters.byteCount = sizeof counters;
  if (readCounters == nullptr || readCounters(&counters) == 0 || counters.running == 0) return {};
  std::string text = "; EFB datagrams/s:";
  for (std::size_t feed = 0; feed < std::size(counters.datagramsPerSecond); ++feed)
    text += std::string(feed == 0 ? " " : ", ") + EfbCounters::kFeedNames[feed] + " " +
            std::to_string(counters.datagramsPerSecond[feed]);
  counters.lastSendError[sizeof counters.lastSendError - 1] = 0;
  if (counters.lastSendError[0] != 0) text += std::string("; EFB last send error: ") + counters.lastSendError;
  return text;
}

void printStatusLine(const SimulatorHost& host, TarvikEfbCountersFunction readEfbCounters) {
  const bool active = host.runningTimerCount() > 0;  // the bridge's timer asks for the aircraft
  // The bridge's sockets, as the system's socket table shows them.
  const HostPlatform::PortUse use = HostPlatform::ownPortUse(kBridgePort);
  std::string bridge = active ? "bridge active" : "bridge not active";
  if (use.listening) bridge += ", serving on port " + std::to_string(kBridgePort);
  else if (active) bridge += ", not serving";
  bridge += ", " + std::to_string(use.connectionCount) + (use.connectionCount == 1 ? " client" : " clients");
  std::string aircraft = "no sample yet";
  if (const auto& state = host.lastAnsweredState()) {
    char text[160];
    std::snprintf(text, sizeof text, "%.5f %c, %.5f %c, %.0f m, %.0f kt, track %.0f", std::abs(state->latitude),
                  state->latitude < 0 ? 'S' : 'N', std::abs(state->longitude), state->longitude < 0 ? 'W' : 'E',
                  state->gpsAltitude, state->groundSpeed * 3600.0 / 1852.0, state->groundTrack);
    aircraft = text;
  }
  std::printf("[%7.2f] status: %s; aircraft %s%s\n", host.seconds(), bridge.c_str(), aircraft.c_str(),
              efbStatus(readEfbCounters).c_str());
  std::fflush(stdout);
}

void printSummary(const SimulatorHost& host) {
  std::printf("tarvik-sim: ran %.2f s; %zu data requests answered (of %zu asked); on-screen texts: %zu; "
              "timers set: %zu\n",
              host.seconds(), host.answeredRequestCount(), host.dataRequestCount(), host.texts().size(),
              host.timers().size());
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const int status = parseOptions(argc, argv, options); status != 0) return status == 1 ? 0 : status;

  HostPlatform::stopOnInterrupt(&gSignalled);

  std::unique_ptr<FlightModel> flight;
  if (!options.replayPath.empty()) {
    std::string errorText;
    flight = ReplayFlight::fromCsvFile(options.replayPath, errorText);
    if (!flight) {
      std::fprintf(stderr, "tarvik-sim: --replay: %s\n", errorText.c_str());
      return 2;
    }
  } else if (options.flightName == "steady") {
    flight = std::make_unique<SteadyFlight>();
  } else {
    flight = std::make_unique<CircuitFlight>();
  }

  // Avahi's DNS-SD compatibility library, which the bridge may load, warns
  // on standard error in every process that uses it unless told not to.
  HostPlatform::setEnvironment("AVAHI_COMPAT_NOWARN", "1", false);

  SimulatorHost host(std::move(flight));
  host.setTrafficCount(options.trafficCount);
  Printer printer(host, options.quiet);
  host.setObserver(&printer);

  std::string errorText;
  if (!host.loadModule(options.modulePath, errorText)) {
    std::fprintf(stderr, "tarvik-sim: %s\n", errorText.c_str());
    return 1;
  }
  if (!options.quiet) std::printf("tarvik-sim: loaded %s\n", options.modulePath.c_str());
  // Optional: the module's counts of its EFB feeds for the status line.
  const auto readEfbCounters =
      reinterpret_cast<TarvikEfbCountersFunction>(host.moduleFunction(EfbCounters::kEntryPointName));

  Session session(host, printer);
  host.startModule();
  host.pump();  // the open message: the module adds its menu
  if (options.startAtOnce) session.choose(BridgeService::kMenuStartBridge);

  std::size_t nextChoice = 0;
  double nextStatusLine = kStatusPeriodSeconds;
  while (!gSignalled && !session.quitRequested()) {
    const double now = host.seconds();
    if (options.seconds && now >= *options.seconds) break;
    if (!options.quiet && now >= nextStatusLine) {
      printStatusLine(host, readEfbCounters);
      nextStatusLine = std::floor(now / kStatusPeriodSeconds + 1) * kStatusPeriodSeconds;
    }
    for (; nextChoice < options.choices.size() && options.choices[nextChoice].atSeconds <= now; ++nextChoice)
      session.choose(options.choices[nextChoice].itemText);
    session.readCommands();
    double slice = kLoopSliceSeconds;
    if (options.seconds) slice = std::min(slice, *options.seconds - now);
    if (nextChoice < options.choices.size()) slice = std::min(slice, options.choices[nextChoice].atSeconds - now);
    host.runFor(std::max(slice, 0.0));
  }

  host.sendQuit();
  host.stopModule();
  host.unloadModule();  // a module that stays mapped is reported as a notice
  printSummary(host);
  host.setObserver(nullptr);
  return 0;
}
