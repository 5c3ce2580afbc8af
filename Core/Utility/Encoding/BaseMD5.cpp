// BaseMD5 and base64String: the MD5 compression function of RFC 1321 and the
// Base64 encoder of RFC 4648.
//
// Words are assembled from bytes little-endian explicitly, so input at any
// address and on any host byte order is read the same way, without copying
// it to an aligned block first.
#include "Core/Utility/Encoding/BaseMD5.h"

#include <cstring>
#include <string>

#include "Core/Utility/Text/BaseString.h"

using Core::base64String;

namespace {

// ---------------------------------------------------------------------------
// The MD5 compression function
// ---------------------------------------------------------------------------

uint32_t rotateLeft(uint32_t value, unsigned bits) {
  return (value << bits) | (value >> (32 - bits));
}

uint32_t littleEndianWord(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The per-step additive constants: floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t kSineTable[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// The rotation of each step, four per round.
constexpr unsigned kShifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Transforms one 64-byte block into the state. Round r uses its own
// function and message word order: step i reads word (k0 + k1 * i) mod 16.
void transform(uint32_t state[4], const uint8_t* block) {
  uint32_t words[16];
  for (int i = 0; i < 16; ++i) words[i] = littleEndianWord(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int step = 0; step < 64; ++step) {
    const int round = step / 16;
    uint32_t mixed;
    int wordIndex;
    if (round == 0) {
      mixed = (b & c) | (~b & d);
      wordIndex = step;
    } else if (round == 1) {
      mixed = (d & b) | (~d & c);
      wordIndex = (1 + 5 * step) % 16;
    } else if (round == 2) {
      mixed = b ^ c ^ d;
      wordIndex = (5 + 3 * step) % 16;
    } else {
      mixed = c ^ (b | ~d);
      wordIndex = (7 * step) % 16;
    }
    const uint32_t rotated = rotateLeft(a + mixed + kSineTable[step] + words[wordIndex], kShifts[round][step % 4]);
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// ---------------------------------------------------------------------------
// Base64
// ---------------------------------------------------------------------------

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// ---------------------------------------------------------------------------
// BaseMD5
// ---------------------------------------------------------------------------

// A piece of at most 64 bytes fills the partial block, transforms it when
// full, and leaves the rest in it; a whole block with an empty partial block
// is transformed straight from the input.
void BaseMD5::appendPiece(Running& running, const uint8_t* piece, uint32_t length) {
  const uint32_t held = (running.bitCount[0] >> 3) & 63;
  const uint32_t bits = length << 3;
  running.bitCount[0] += bits;
  if (running.bitCount[0] < bits) ++running.bitCount[1];  // carry
  if (held == 0 && length == 64) {
    transform(running.state, piece);
    return;
  }
  const uint32_t fill = 64 - held;
  if (length < fill) {
    std::memcpy(running.block + held, piece, length);
    return;
  }
  std::memcpy(running.block + held, piece, fill);
  transform(running.state, running.block);
  std::memcpy(running.block, piece + fill, length - fill);
}

void BaseMD5::appendAll(Running& running, const uint8_t* bytes, uint64_t length) {
  while (length > 0) {
    const uint32_t piece = length < 64 ? static_cast<uint32_t>(length) : 64;
    appendPiece(running, bytes, piece);
    bytes += piece;
    length -= piece;
  }
}

void BaseMD5::appendBytes(const void* bytes, uint64_t length) {
  if (bytes) appendAll(running, static_cast<const uint8_t*>(bytes), length);
}

void BaseMD5::appendString(const BaseString* string) {
  if (string) appendBytes(BaseString::bytesAt(string, 0), BaseString::length(string));
}

// Padding on a copy: a 1 bit, zeros up to 56 bytes mod 64, then the message
// length in bits as a little-endian 64-bit number.
BaseMD5::Digest BaseMD5::digest() const {
  Running finishing = running;
  uint8_t lengthBytes[8];
  for (int i = 0; i < 4; ++i) {
    lengthBytes[i] = static_cast<uint8_t>(running.bitCount[0] >> (8 * i));
    lengthBytes[4 + i] = static_cast<uint8_t>(running.bitCount[1] >> (8 * i));
  }
  const uint32_t held = (running.bitCount[0] >> 3) & 63;
  const uint32_t padLength = held < 56 ? 56 - held : 120 - held;
  static constexpr uint8_t kPadding[64] = {0x80};
  appendAll(finishing, kPadding, padLength);
  appendAll(finishing, lengthBytes, sizeof lengthBytes);
  Digest result;
  for (int word = 0; word < 4; ++word) {
    for (int i = 0; i < 4; ++i) result[4 * word + i] = static_cast<uint8_t>(finishing.state[word] >> (8 * i));
  }
  return result;
}

BaseString* BaseMD5::hexDigest() const {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  const Digest bytes = digest();
  char text[2 * kDigestLength];
  for (unsigned i = 0; i < kDigestLength; ++i) {
    text[2 * i] = kHexDigits[bytes[i] >> 4];
    text[2 * i + 1] = kHexDigits[bytes[i] & 15];
  }
  return BaseString::stringWithBytes(text, sizeof text);
}

LiteralString BaseMD5::getClass() {
  return LiteralString(className);
}

BaseMD5::~BaseMD5() = default;

// ---------------------------------------------------------------------------
// Base64
// ---------------------------------------------------------------------------

BaseString* Core::base64String(const void* bytes, uint64_t length) {
  const auto* input = static_cast<const uint8_t*>(bytes);
  if (!input) length = 0;
  std::string text;
  text.reserve((length + 2) / 3 * 4);
  uint64_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const uint32_t group = static_cast<uint32_t>(input[i]) << 16 | static_cast<uint32_t>(input[i + 1]) << 8 | input[i + 2];
    text += kBase64Alphabet[group >> 18];
    text += kBase64Alphabet[(group >> 12) & 63];
    text += kBase64Alphabet[(group >> 6) & 63];
    text += kBase64Alphabet[group & 63];
  }
  if (const uint64_t leftover = length - i; leftover > 0) {
    const uint32_t group = static_cast<uint32_t>(input[i]) << 16 | (leftover == 2 ? input[i + 1] << 8 : 0);
    text += kBase64Alphabet[group >> 18];
    text += kBase64Alphabet[(group >> 12) & 63];
    text += leftover == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=';
    text += '=';
  }
  return BaseString::stringWithBytes(text.data(), static_cast<int64_t>(text.size()));
}
