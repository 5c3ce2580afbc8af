// BridgePlatformTest: the EFB feeds' datagram calls of the bridge's platform
// unit over 127.0.0.1: a batch of datagrams in which one fails still
// delivers the others in order and reports each result, a batch longer
// than one system call takes arrives whole, and dotted addresses resolve
// without any name query; the interface list holds the loopback.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "Tools/prepar3d_plugin/BridgePlatform.h"
#include "tests/Support/TestSockets.h"

namespace {

/// What the receiver at `socket` got within a short time, one text each.
std::vector<std::string> received(TestSockets::Handle socket) {
  std::vector<std::string> texts;
  while (TestSockets::waitReadable(socket, 0.5)) {
    char buffer[2048];
    const std::ptrdiff_t count = TestSockets::receiveSome(socket, buffer, sizeof buffer);
    if (count < 0) break;
    texts.emplace_back(buffer, static_cast<std::size_t>(count));
  }
  return texts;
}

class BridgePlatformTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(BridgePlatform::startSocketLayer());
    sender = BridgePlatform::openDatagramSocket(false);
    ASSERT_NE(sender, BridgePlatform::kNoSocket);
    receiver = TestSockets::openLoopbackDatagram(port);
    ASSERT_NE(receiver, TestSockets::kNone);
  }
  void TearDown() override {
    TestSockets::close(receiver);
    BridgePlatform::closeSocket(sender);
    BridgePlatform::stopSocketLayer();
  }

  static constexpr std::uint32_t kLoopback = 0x7F000001;
  BridgePlatform::Socket sender = BridgePlatform::kNoSocket;
  TestSockets::Handle receiver = TestSockets::kNone;
  std::uint16_t port = 0;
};

TEST_F(BridgePlatformTest, AFailedDatagramOfABatchKeepsNoneOfTheOthersBack) {
  // The limited broadcast address on a socket without broadcast switched
  // on: that send fails at once, between good ones.
  struct Case {
    const char* text;
    bool toBroadcast;
  };
  const Case cases[] = {{"first", false}, {"refused", true}, {"second", false}, {"refused again", true},
                        {"third", false}};
  std::vector<BridgePlatform::OutgoingDatagram> batch;
  for (const Case& c : cases)
    batch.push_back({c.toBroadcast ? 0xFFFFFFFFu : kLoopback, port, c.text, std::string(c.text).size(), 99, 99});
  BridgePlatform::sendDatagrams(sender, batch.data(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    if (cases[i].toBroadcast) {
      EXPECT_LT(batch[i].result, 0);
      EXPECT_NE(batch[i].error, 0);
    } else {
      EXPECT_EQ(batch[i].result, static_cast<std::ptrdiff_t>(std::string(cases[i].text).size()));
      EXPECT_EQ(batch[i].error, 0);
    }
  }
  EXPECT_EQ(received(receiver), (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(BridgePlatformTest, ABatchLongerThanOneCallArrivesWholeAndInOrder) {
  std::vector<std::string> texts;
  for (int i = 0; i < 150; ++i) texts.push_back("datagram " + std::to_string(i));
  std::vector<BridgePlatform::OutgoingDatagram> batch;
  for (const std::string& text : texts) batch.push_back({kLoopback, port, text.data(), text.size(), 0, 0});
  BridgePlatform::sendDatagrams(sender, batch.data(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i)
    EXPECT_EQ(batch[i].result, static_cast<std::ptrdiff_t>(texts[i].size())) << texts[i];
  EXPECT_EQ(received(receiver), texts);
}

TEST(BridgePlatformNames, DottedAddressesResolveToThemselves) {
  struct Case {
    const char* host;
    std::uint32_t address;
  };
  const Case cases[] = {{"127.0.0.1", 0x7F000001}, {"192.168.1.20", 0xC0A80114}, {"10.0.0.255", 0x0A0000FF},
                        {"255.255.255.255", 0xFFFFFFFF}};
  ASSERT_TRUE(BridgePlatform::startSocketLayer());
  for (const Case& c : cases) {
    std::uint32_t address = 0;
    EXPECT_TRUE(BridgePlatform::resolveIPv4(c.host, address)) << c.host;
    EXPECT_EQ(address, c.address) << c.host;
  }
  BridgePlatform::stopSocketLayer();
}

}  // namespace

// The connection helper's interface list: this machine's loopback is among
// the interfaces that are up, marked as the loopback, and the list never
// holds more entries than it was given room for.
TEST(BridgePlatformInterfaces, TheLoopbackIsListedAndMarkedAndTheCapacityHolds) {
  BridgePlatform::InterfaceAddress addresses[64];
  const std::size_t count = BridgePlatform::listInterfaceAddresses(addresses, std::size(addresses));
  ASSERT_GT(count, 0u);
  bool loopbackSeen = false;
  for (std::size_t i = 0; i < count; ++i) {
    const BridgePlatform::InterfaceAddress& entry = addresses[i];
    SCOPED_TRACE(entry.interfaceName);
    EXPECT_EQ(entry.interfaceName[sizeof entry.interfaceName - 1], '\0');
    if (entry.address == 0x7F000001) {
      EXPECT_TRUE(entry.loopback);
      loopbackSeen = true;
    }
  }
  EXPECT_TRUE(loopbackSeen);

  BridgePlatform::InterfaceAddress one[2];
  one[1].address = 0xDEADBEEF;
  EXPECT_EQ(BridgePlatform::listInterfaceAddresses(one, 1), 1u);
  EXPECT_EQ(one[1].address, 0xDEADBEEFu) << "nothing written past the room given";
}
