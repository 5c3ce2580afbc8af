// BaseMD5: the MD5 message digest (RFC 1321) as an object that absorbs bytes,
// and Base64 text (RFC 4648, standard alphabet) of bytes and buffers.
//
// A BaseMD5 accumulates its input in any number of calls; digest() pads a copy
// of the running state as RFC 1321 specifies and reads the 16 bytes out, so a
// digest can be taken at any point and absorbing can go on afterwards. The
// Base64 encoder writes one line without breaks; there is no decoder. A byte
// buffer's Base64 text form uses base64String.
//
// Threading: a BaseMD5 is used by one thread at a time; base64String may be
// called from any thread (with an open pool, for its autoreleased result).
#pragma once

#include <array>
#include <cstdint>

#include "Core/Utility/Object/BaseObject.h"

class BaseBuffer;
class BaseString;

class BaseMD5 : public BaseObject {
 public:
  static constexpr char className[] = "BaseMD5";
  /// Size of a digest in bytes.
  static constexpr unsigned kDigestLength = 16;
  using Digest = std::array<uint8_t, kDigestLength>;

  /// In the initial state: nothing absorbed. `new` gives an owned object,
  /// `new(AUTORELEASE)` an autoreleased one.
  BaseMD5() = default;

  /// Absorbs `length` bytes at any address (no alignment needed), taking
  /// them in pieces of at most 64 bytes. Null with a length of 0 absorbs nothing.
  void appendBytes(const void* bytes, uint64_t length);
  /// Absorbs a string's UTF-8 bytes without its NUL; null absorbs nothing.
  void appendString(const BaseString* string);

  /// The digest of everything absorbed so far. The running state is not
  /// changed: appending more and asking again gives the digest of the
  /// longer input.
  [[nodiscard]] Digest digest() const;
  /// The digest as 32 lower-case hexadecimal digits; autoreleased.
  [[nodiscard]] BaseString* hexDigest() const;
  /// Number of message bits absorbed so far (modulo 2^64).
  [[nodiscard]] uint64_t absorbedBitCount() const {
    return (static_cast<uint64_t>(running.bitCount[1]) << 32) | running.bitCount[0];
  }

  /// @name Virtual operations of BaseObject
  /// @{
  /// "BaseMD5".
  LiteralString getClass() override;
  ~BaseMD5() override;
  /// @}

 private:
  /// The running MD5 computation; digest() finishes a copy of it.
  struct Running {
    uint32_t bitCount[2] = {0, 0};  ///< message bits absorbed: low word, high word
    uint32_t state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};  ///< A, B, C, D (RFC 1321)
    uint8_t block[64] = {};  ///< the partial input block
  };
  /// Absorbs one piece of at most 64 bytes.
  static void appendPiece(Running& running, const uint8_t* piece, uint32_t length);
  static void appendAll(Running& running, const uint8_t* bytes, uint64_t length);

  Running running;
};

namespace Core {

/// The Base64 text of `length` bytes: 4 * ceil(length / 3) characters of the
/// standard alphabet, '=' padding, no line breaks. A new autoreleased string
/// (the shared empty string for 0 bytes).
[[nodiscard]] BaseString* base64String(const void* bytes, uint64_t length);
/// The Base64 text of a buffer's data; null for a null buffer.
/// (Defined with the buffers, in IO/BaseBuffer.cpp.)
[[nodiscard]] BaseString* base64String(const BaseBuffer* buffer);

}  // namespace Core
