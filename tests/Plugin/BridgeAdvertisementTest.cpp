// BridgeAdvertisementTest: the bridge announces itself by DNS-SD while it is
// active. A responder runs in the mdns sandbox (started by the CTest fixture
// around these tests); avahi-browse, a real DNS-SD peer, checks what the
// network sees. Without a usable DNS-SD library the bridge serves all the
// same: tarvik-sim runs the module in a child process whose library search
// finds only a broken or empty libdns_sd.so.1.
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "tests/Plugin/BridgeTestSupport.h"

namespace {

using namespace bridge_test;

/// The standard output of a shell command, or nothing when it could not run.
std::string commandOutput(const std::string& command) {
  std::string output;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return output;
  std::array<char, 4096> buffer;
  while (std::fgets(buffer.data(), buffer.size(), pipe.get())) output += buffer.data();
  return output;
}

/// One resolved announcement of avahi-browse -p: name, port and TXT text.
struct Announcement {
  std::string name, port, txt;
};

std::vector<Announcement> announcedBridges() {
  std::vector<Announcement> found;
  std::istringstream lines(commandOutput("timeout 10 avahi-browse -rtp _tarvik_fsx._tcp 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ';');) fields.push_back(field);
    // =;interface;protocol;name;type;domain;host;address;port;txt
    if (fields.size() >= 10 && fields[0] == "=" && fields[4] == "_tarvik_fsx._tcp")
      found.push_back({fields[3], fields[8], fields[9]});
  }
  return found;
}

/// Asks avahi-browse until the bridge is announced (or, with `announced`
/// false, no longer announced), at most `seconds`.
bool awaitAnnouncement(bool announced, double seconds = 15.0) {
  const auto start = Clock::now();
  do {
    const std::vector<Announcement> found = announcedBridges();
    const bool present = std::any_of(found.begin(), found.end(), [](const Announcement& a) {
      return a.name == "FSX" && a.port == "21778" && a.txt == "\"priority=30\" \"qtotal=1\" \"txtvers=1\"";
    });
    if (present == announced) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (secondsSince(start) < seconds);
  return false;
}

class BridgeAdvertisementTest : public BridgeHostFixture {};

TEST_F(BridgeAdvertisementTest, StartAnnouncesStopWithdrawsAndAStartAgainAnnouncesAnew) {
  startModule();
  EXPECT_TRUE(awaitAnnouncement(false)) << "an inactive bridge is not announced";
  startBridge();
  EXPECT_TRUE(awaitAnnouncement(true)) << "FSX on port 21778 with its TXT record";
  choose("Stop bridge");
  EXPECT_TRUE(awaitAnnouncement(false)) << "withdrawn by \"Stop bridge\"";
  choose("Start bridge");
  EXPECT_TRUE(awaitAnnouncement(true)) << "registered again";
  TestClient client = servedClient();
  host.stopModule();
  EXPECT_TRUE(awaitAnnouncement(false)) << "withdrawn by DLLStop";

  const std::vector<std::string> lines = logLines();
  for (const std::string& line : lines)
    EXPECT_FALSE(line.starts_with("E RegisterBonjourService")) << line;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "D RegisterBonjourService: txt record value : 1"), 2);
}

TEST_F(BridgeAdvertisementTest, TheClientFindsTheBridgeByDnsSd) {
  startModule();
  startBridge();
  ASSERT_TRUE(awaitAnnouncement(true));
  // The client runs beside the simulator's main loop, which must go on
  // delivering samples meanwhile.
  std::string output;
  std::atomic<bool> done{false};
  std::thread client([&] {
    output = commandOutput(std::string(TARVIK_CLIENT_PATH) + " --count 3 --raw --timeout 10 2>&1");
    done.store(true);
  });
  const auto start = Clock::now();
  while (!done.load() && secondsSince(start) < 20) host.runFor(0.05);
  client.join();
  EXPECT_NE(output.find("found bridge FSX by DNS-SD at 127.0.0.1:21778"), std::string::npos) << output;
  std::istringstream lines(output);
  std::size_t samples = 0;
  for (std::string line; std::getline(lines, line);) samples += line.starts_with("{\"palt\":");
  EXPECT_EQ(samples, 3u) << output;
}

// ---------------------------------------------------------------------------
// Without the library
// ---------------------------------------------------------------------------

struct MissingLibraryCase {
  const char* name;
  bool emptyFile;  ///< true: a file that is no library; false: a library without the functions
};

void PrintTo(const MissingLibraryCase& c, std::ostream* out) { *out << c.name; }

class BridgeWithoutDnsSdTest : public testing::TestWithParam<MissingLibraryCase> {};

TEST_P(BridgeWithoutDnsSdTest, TheBridgeServesAndLogsFourErrors) {
  const MissingLibraryCase& c = GetParam();
  const std::filesystem::path folder = std::filesystem::path(privateTempPath(std::string("no-dnssd-") + c.name));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::filesystem::path library = folder / "libdns_sd.so.1";
  if (c.emptyFile)
    std::ofstream(library).flush();
  else
    std::filesystem::copy_file(TARVIK_FIXTURE_MODULE_PATH, library);
  const std::filesystem::path logPath = folder / "bridge.log";

  // The loader searches LD_LIBRARY_PATH before the system's folders; it
  // stops at the first file of that name, and so never reaches Avahi's.
  const std::string command = "LD_LIBRARY_PATH=" + folder.string() + " " + TARVIK_SIM_PATH +
                              " --start --seconds 5 --quiet --log-level 0 --log-format '%s %F: %m' --log-file " +
                              logPath.string() + " </dev/null 2>&1";
  PortClaim portClaim;
  ASSERT_TRUE(portClaim.acquire()) << "another test program keeps port 21778";
  ASSERT_TRUE(awaitFreePort()) << "another program holds port 21778";
  std::string output;
  std::thread simulator([&] { output = commandOutput(command); });
  TestClient client;
  // A sanitized build on a busy machine may take seconds to load the module
  // and listen: the program runs long enough for a patient client.
  const bool connected = client.connect(4.0);
  const bool answered = connected && client.send("data") && client.readReply(2.0).has_value();
  client.close();
  simulator.join();
  EXPECT_TRUE(answered) << "the server runs without advertisement\n" << output;

  std::vector<std::string> errors;
  std::ifstream file(logPath);
  for (std::string line; std::getline(file, line);)
    if (line.starts_with("E RegisterBonjourService")) errors.push_back(line);
  const std::vector<std::string> expected = {
      "E RegisterBonjourService: error adding txtvers TXT to bonjour service (-65563)",
      "E RegisterBonjourService: error adding qtotal TXT to bonjour service (-65563)",
      "E RegisterBonjourService: error adding priority TXT to bonjour service (-65563)",
      "E RegisterBonjourService: error registering service with Bonjour. Bridge not running (-65563)",
  };
  EXPECT_EQ(errors, expected);

  // The timer ran: the stand-in answered its data requests all along.
  const auto at = output.find(" data requests answered");
  ASSERT_NE(at, std::string::npos) << output;
  const auto numberStart = output.rfind(' ', at - 1) + 1;
  EXPECT_GE(std::stoul(output.substr(numberStart, at - numberStart)), 10u) << output;
}

INSTANTIATE_TEST_SUITE_P(MissingLibrary, BridgeWithoutDnsSdTest,
                         testing::Values(MissingLibraryCase{"NoLibrary", true},
                                         MissingLibraryCase{"NoFunctions", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
