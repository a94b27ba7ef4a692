/*
 * Converts between bytes and Base64 text along two separate paths. The memory functions use the
 * alphabet and its inverse table, whose end marker also stops a decode at the terminating NUL, so
 * no text length is passed in. The stream functions leave the coding to OpenSSL: the Base64 filter
 * sits on the writer to encode and on the reader to decode, and one shared loop copies blocks
 * until the input ends, then flushes.
 */
#include "system/Base64.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "exceptions/Exception.hpp"
#include "util/Mem.hpp"
#include "util/StringBuffer.hpp"

namespace yurn::Base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Marks every byte outside the alphabet; it ends decoding.
constexpr uint8_t kEnd = 64;

constexpr struct DecodeTable {
  uint8_t value[256];
  constexpr DecodeTable() : value() {
    // The fill comes first and the alphabet then overwrites its 64 places; zeros would not do as a
    // marker, since 0 is the value of 'A'.
    for (int i = 0; i < 256; i++) value[i] = kEnd;
    for (int i = 0; i < 64; i++)
      value[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
} kDecode;

constexpr int kEncodeBlock = 1500;
constexpr int kDecodeBlock = 512;

inline uint8_t valueOf(const unsigned char *p) { return kDecode.value[*p]; }

size_t alphabetLength(const unsigned char *text) {
  const unsigned char *p = text;
  while (valueOf(p) != kEnd) p++;
  return static_cast<size_t>(p - text);
}

size_t decodeInto(unsigned char *out, const char *text) {
  const auto *in = reinterpret_cast<const unsigned char *>(text);
  size_t remaining = alphabetLength(in);
  unsigned char *o = out;
  // Runs only while more than four characters remain, so the last group, full or short, falls to
  // the lines below: two characters give one byte, three give two, four give three. "TWFu", with
  // the values 19, 22, 5 and 46, gives 77, 97 and 110 there.
  for (; remaining > 4; remaining -= 4, in += 4) {
    *o++ = static_cast<unsigned char>(valueOf(in) << 2 | valueOf(in + 1) >> 4);
    *o++ = static_cast<unsigned char>(valueOf(in + 1) << 4 | valueOf(in + 2) >> 2);
    *o++ = static_cast<unsigned char>(valueOf(in + 2) << 6 | valueOf(in + 3));
  }
  if (remaining > 1) *o++ = static_cast<unsigned char>(valueOf(in) << 2 | valueOf(in + 1) >> 4);
  if (remaining > 2) *o++ = static_cast<unsigned char>(valueOf(in + 1) << 4 | valueOf(in + 2) >> 2);
  if (remaining > 3) *o++ = static_cast<unsigned char>(valueOf(in + 2) << 6 | valueOf(in + 3));
  return static_cast<size_t>(o - out);
}

struct BioFree {
  void operator()(BIO *bio) const { BIO_free_all(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

struct Block {
  void operator()(char *p) const { Mem::free(p); }
};
using Temporary = std::unique_ptr<char, Block>;

// The descriptor filters never close what they are given.
Bio descriptor(int fd) {
  Bio bio(BIO_new_fd(fd, BIO_NOCLOSE));
  if (!bio) THROW(MemoryException, "%s", "Cannot allocate a descriptor filter");
  return bio;
}

// Returns the filter and next as one chain, which BIO_free_all later frees whole. next is released
// only once the filter exists, so a failed allocation still frees it.
Bio base64Over(Bio next) {
  BIO *filter = BIO_new(BIO_f_base64());
  if (!filter) THROW(MemoryException, "%s", "Cannot allocate a Base64 filter");
  BIO_push(filter, next.release());
  return Bio(filter);
}

// Waits without limit for fd to be ready for events; false if it cannot poll.
bool waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    // An error or hang-up on fd also counts as ready; the read or write that follows meets it.
    if (poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Writes all n bytes, waiting while out is full: the filter would otherwise
// drop what a full descriptor refuses. False when a write fails.
bool writeAll(BIO *bio, int out, const char *data, int n) {
  while (n > 0) {
    int k = BIO_write(bio, data, n);
    if (k > 0) {
      data += k;
      n -= k;
    } else if (!BIO_should_retry(bio) || !waitFor(out, POLLOUT)) {
      return false;
    }
  }
  return true;
}

bool flush(BIO *bio, int out) {
  // The Base64 filter holds back an incomplete last group until it is flushed, so the end of the
  // text and its padding are written here.
  while (BIO_flush(bio) <= 0) {
    if (!BIO_should_retry(bio) || !waitFor(out, POLLOUT)) return false;
  }
  return true;
}

// Copies from reader to writer block by block; a read that would block or was
// interrupted waits for input instead of ending the copy early.
long long copy(BIO *reader, int in, BIO *writer, int out, int block) {
  char buffer[kEncodeBlock > kDecodeBlock ? kEncodeBlock : kDecodeBlock];
  long long total = 0;
  for (;;) {
    int n = BIO_read(reader, buffer, block);
    if (n > 0) {
      if (!writeAll(writer, out, buffer, n)) return -1;
      total += n;
    } else if (BIO_should_retry(reader)) {
      if (!waitFor(in, POLLIN)) return -1;
    } else if (n < 0) {
      return -1;
    } else {
      break;
    }
  }
  return flush(writer, out) ? total : -1;
}

}  // namespace

size_t encode(char *out, const void *data, size_t len) {
  const auto *in = static_cast<const unsigned char *>(data);
  char *o = out;
  for (; len >= 3; len -= 3, in += 3) {
    *o++ = kAlphabet[in[0] >> 2];
    *o++ = kAlphabet[(in[0] & 0x03) << 4 | in[1] >> 4];
    *o++ = kAlphabet[(in[1] & 0x0f) << 2 | in[2] >> 6];
    *o++ = kAlphabet[in[2] & 0x3f];
  }
  // One byte left gives two characters and "==", two give three and "=": the byte 77 becomes 19
  // and 16, "TQ==".
  if (len > 0) {
    *o++ = kAlphabet[in[0] >> 2];
    if (len == 1) {
      *o++ = kAlphabet[(in[0] & 0x03) << 4];
      *o++ = '=';
    } else {
      *o++ = kAlphabet[(in[0] & 0x03) << 4 | in[1] >> 4];
      *o++ = kAlphabet[(in[1] & 0x0f) << 2];
    }
    *o++ = '=';
  }
  *o = 0;
  return static_cast<size_t>(o - out);
}

size_t decodedLength(const char *text) {
  size_t m = alphabetLength(reinterpret_cast<const unsigned char *>(text));
  // Rounds up to whole groups, then takes off one byte for each character the last group lacks: 6
  // characters give 6 - 2 = 4 bytes, 5 give 6 - 3 = 3.
  return 3 * ((m + 3) / 4) - (4 - m % 4) % 4;
}

size_t decode(char *out, const char *text) {
  size_t n = decodeInto(reinterpret_cast<unsigned char *>(out), text);
  out[n] = 0;
  return n;
}

size_t decodeBinary(void *out, const char *text) {
  return decodeInto(static_cast<unsigned char *>(out), text);
}

StringBuffer *encodeBuffer(StringBuffer *sb) {
  ASSERT_MSG(sb, "The buffer is missing");
  size_t length = static_cast<size_t>(sb->length());
  Temporary encoded(static_cast<char *>(ALLOC(static_cast<int64_t>(encodedSize(length)))));
  encode(encoded.get(), sb->toString(), length);
  sb->set("%s", encoded.get());
  return sb;
}

StringBuffer *decodeBuffer(StringBuffer *sb) {
  ASSERT_MSG(sb, "The buffer is missing");
  Temporary decoded(
      static_cast<char *>(ALLOC(static_cast<int64_t>(decodedLength(sb->toString()) + 1))));
  decode(decoded.get(), sb->toString());
  // The text goes in as an argument, not as the format, since decoded bytes may include '%'.
  sb->set("%s", decoded.get());
  return sb;
}

long long encodeStream(int in, int out) {
  Bio reader = descriptor(in);
  Bio writer = base64Over(descriptor(out));
  return copy(reader.get(), in, writer.get(), out, kEncodeBlock);
}

long long decodeStream(int in, int out) {
  Bio reader = base64Over(descriptor(in));
  Bio writer = descriptor(out);
  return copy(reader.get(), in, writer.get(), out, kDecodeBlock);
}

}  // namespace yurn::Base64
