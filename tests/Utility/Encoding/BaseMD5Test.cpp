// Tests of BaseMD5 and base64String: the RFC 1321 test suite, input in pieces
// of any size and at any address, a digest that leaves the running state
// alone, the RFC 4648 Base64 vectors, and both codecs checked against
// python3's hashlib and base64 on random data.
#include "Core/Utility/Encoding/BaseMD5.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Core/Utility/IO/BaseBuffer.h"
#include "Core/Utility/Text/BaseString.h"
#include "tests/Support/CoreTestSupport.h"
#include "tests/Support/TestPlatform.h"

using namespace Core;

namespace {

using TestSupport::textOf;

// Feeds known and random bytes to BaseMD5 and base64String and compares the text they give with
// published vectors or with python3's output. md5Hex absorbs a whole message in one appendBytes
// call, so the tests of split and shifted input use it as their reference. Objects made with
// AUTORELEASE belong to the current pool, so each test opens a BaseAutoreleasePool before it makes
// one.
std::string md5Hex(const std::string& message) {
  BaseMD5* md5 = new (AUTORELEASE) BaseMD5();
  md5->appendBytes(message.data(), message.size());
  return textOf(md5->hexDigest());
}

TEST(BaseMD5, MatchesTheRFC1321TestSuite) {
  BaseAutoreleasePool pool;
  struct Case {
    const char* message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The 62-byte message leaves no room for padding in its block (62 + 1 + 8 is over 64), and the
  // 80-byte one fills a block and starts a second.
  for (const Case& c : cases) EXPECT_EQ(md5Hex(c.message), c.digest) << '"' << c.message << '"';
}

TEST(BaseMD5, PiecesOfAnySizeGiveTheSameStateAndBitCount) {
  BaseAutoreleasePool pool;
  std::string message(100, '\0');
  // 31 is odd, so the 100 bytes all differ modulo 256, and a piece that is lost, repeated or
  // swapped changes the digest.
  for (int i = 0; i < 100; ++i) message[i] = static_cast<char>(i * 31 + 7);
  BaseMD5* whole = new (AUTORELEASE) BaseMD5();
  whole->appendBytes(message.data(), 100);
  BaseMD5* pieces = new (AUTORELEASE) BaseMD5();
  // One byte leaves a block part full, 63 more fill it exactly, the empty piece arrives on the
  // block boundary, and 36 bytes bring the total to 100.
  pieces->appendBytes(message.data(), 1);
  pieces->appendBytes(message.data() + 1, 63);
  pieces->appendBytes(message.data() + 64, 0);
  pieces->appendBytes(message.data() + 64, 36);
  EXPECT_EQ(whole->absorbedBitCount(), 800u);
  EXPECT_EQ(pieces->absorbedBitCount(), 800u);
  EXPECT_EQ(pieces->digest(), whole->digest());
  EXPECT_EQ(textOf(whole->hexDigest()), md5Hex(message));
}

TEST(BaseMD5, ReadsInputAtAnyAddress) {
  BaseAutoreleasePool pool;
  // The aligned start makes each shift equal to the address modulo 8, so the eight rounds meet
  // every remainder. The 144-byte message fits at the largest shift.
  alignas(8) char storage[300];
  const std::string message = "The quick brown fox jumps over the lazy dog, again and again and again, past the end "
                              "of one block and well into the next one, and then some more";
  const std::string expected = md5Hex(message);
  for (int shift = 0; shift < 8; ++shift) {
    std::memcpy(storage + shift, message.data(), message.size());
    BaseMD5* md5 = new (AUTORELEASE) BaseMD5();
    md5->appendBytes(storage + shift, message.size());
    EXPECT_EQ(textOf(md5->hexDigest()), expected) << "offset " << shift;
  }
}

TEST(BaseMD5, ADigestLeavesTheRunningStateAlone) {
  BaseAutoreleasePool pool;
  BaseMD5* md5 = new (AUTORELEASE) BaseMD5();
  md5->appendString(BaseString::stringWithLiteral("ab"));
  // MD5 pads the message before its last step. If that padding went into the running state, the
  // second digest would differ and the count would pass 16 bits.
  const BaseMD5::Digest early = md5->digest();
  EXPECT_EQ(md5->digest(), early);
  EXPECT_EQ(md5->absorbedBitCount(), 16u);
  md5->appendString(BaseString::stringWithLiteral("c"));
  md5->appendString(nullptr);
  EXPECT_EQ(textOf(md5->hexDigest()), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5->getClass(), LiteralString(BaseMD5::className));
}

TEST(Base64, MatchesTheRFC4648Vectors) {
  BaseAutoreleasePool pool;
  struct Case {
    const char* bytes;
    const char* base64;
  };
  const Case cases[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  // One byte left over after the groups of three gives two '=' signs, two bytes give one, and none
  // gives no padding.
  for (const Case& c : cases) EXPECT_EQ(textOf(base64String(c.bytes, std::strlen(c.bytes))), c.base64) << c.bytes;
  const uint8_t high[] = {0xfb, 0xff, 0xfe};  // the last two letters of the alphabet
  // The 24 bits split into 62, 63, 63 and 62, which are '+', '/', '/' and '+'.
  EXPECT_EQ(textOf(base64String(high, 3)), "+//+");
  EXPECT_EQ(textOf(base64String(nullptr, 5)), "");
}

TEST(Base64, ABufferEncodesToOneLine) {
  BaseAutoreleasePool pool;
  std::string bytes(1000, '\0');
  for (int i = 0; i < 1000; ++i) bytes[i] = static_cast<char>(i);
  BaseString* encoded = base64String(BaseBuffer::bufferWithBytes(bytes.data(), bytes.size()));
  // 1000 bytes are 333 groups of three and one byte more, so 334 groups of four letters: 1336.
  EXPECT_EQ(BaseString::length(encoded), 1336u);
  EXPECT_EQ(textOf(encoded).find('\n'), std::string::npos);
  EXPECT_EQ(textOf(encoded), textOf(base64String(bytes.data(), bytes.size())));
  // The cast picks the buffer overload, whose answer to null is null.
  EXPECT_EQ(base64String(static_cast<const BaseBuffer*>(nullptr)), nullptr);
}

// Random messages, each absorbed in random piece sizes, against python3's
// hashlib.md5 and base64.b64encode. Lengths around the block and padding
// boundaries come first.
TEST(BaseMD5AndBase64, AgreeWithPython) {
  TARVIK_NEEDS_LINUX_PEER();
  BaseAutoreleasePool pool;
  // The fixed seed repeats the same run each time. Message bytes and piece sizes come from this
  // one generator, so an added draw changes all that follows it.
  std::mt19937 random(20261222);
  std::vector<std::string> messages;
  // A 55-byte message just fits one block with its padding (55 + 1 + 8 = 64), and 56 bytes need a
  // second. 119 and 120 are the same edge one block later.
  for (size_t length : {0, 1, 2, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 65537}) {
    messages.emplace_back(length, '\0');
  }
  for (int i = 0; i < 40; ++i) messages.emplace_back(random() % 3000, '\0');
  for (std::string& message : messages) {
    for (char& byte : message) byte = static_cast<char>(random());
  }

  const std::filesystem::path dataPath =
      std::filesystem::temp_directory_path() / ("BaseMD5Test-" + std::to_string(getpid()) + ".bin");
  {
    // The stream's scope ends before python3 starts, so the file is flushed and closed by then.
    std::ofstream data(dataPath, std::ios::binary);
    for (const std::string& message : messages) {
      const uint64_t length = message.size();
      // Each length is written as the host's eight bytes, which the script's "<Q" reads as
      // little-endian.
      data.write(reinterpret_cast<const char*>(&length), 8);
      data.write(message.data(), static_cast<std::streamsize>(length));
    }
  }
  const std::string command =
      "python3 -c '"
      "import base64, hashlib, struct, sys\n"
      "data = open(sys.argv[1], \"rb\").read()\n"
      "at = 0\n"
      "while at < len(data):\n"
      "    (n,) = struct.unpack_from(\"<Q\", data, at)\n"
      "    m = data[at + 8:at + 8 + n]\n"
      "    at += 8 + n\n"
      "    print(hashlib.md5(m).hexdigest(), base64.b64encode(m).decode())\n"
      "' " + dataPath.string();
  FILE* python = popen(command.c_str(), "r");
  ASSERT_NE(python, nullptr);
  std::string output;
  char chunk[4096];
  // The output is read to its end before pclose, since python3 would block on a full pipe.
  for (size_t got; (got = fread(chunk, 1, sizeof chunk, python)) > 0;) output.append(chunk, got);
  const int status = pclose(python);
  // The file goes before the assertion, which would leave the test on failure.
  std::filesystem::remove(dataPath);
  ASSERT_EQ(status, 0) << "python3 is needed (scripts/setup.sh installs it)";

  size_t lineStart = 0;
  for (const std::string& message : messages) {
    const size_t lineEnd = output.find('\n', lineStart);
    ASSERT_NE(lineEnd, std::string::npos) << "python3 printed fewer lines than messages";
    const std::string line = output.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    const size_t space = line.find(' ');
    BaseMD5* md5 = new (AUTORELEASE) BaseMD5();
    for (size_t at = 0; at < message.size();) {
      // A piece may be empty, and one of up to 149 bytes can cross two block boundaries.
      const size_t piece = std::min<size_t>(random() % 150, message.size() - at);
      md5->appendBytes(message.data() + at, piece);
      at += piece;
    }
    EXPECT_EQ(md5->absorbedBitCount(), message.size() * 8);
    EXPECT_EQ(textOf(md5->hexDigest()), line.substr(0, space)) << message.size() << " bytes";
    // For the empty message the line ends with the space, so the Base64 part is empty too.
    EXPECT_EQ(textOf(base64String(message.data(), message.size())), line.substr(space + 1)) << message.size() << " bytes";
  }
}

}  // namespace
