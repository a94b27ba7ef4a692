#pragma once
// Base64 of RFC 4648 (alphabet "A"-"Z", "a"-"z", "0"-"9", "+", "/", "="
// padding, no line breaks) over memory, over a StringBuffer, and between two
// descriptors. The container decodes HTTP Basic credentials with decode(); the
// HTTP client and mail log-in encode with encode().
//
// Decoding never fails: it stops at the first byte outside the alphabet ("=",
// white space, a line break, a NUL) and returns what came before, so text
// broken into lines decodes only up to its first line break. A last group of a
// single character yields nothing. All functions are reentrant.

#include <cstddef>

namespace yurn {
class StringBuffer;
}

namespace yurn::Base64 {

// Bytes out must hold to encode len bytes, the NUL included.
constexpr size_t encodedSize(size_t len) { return 4 * ((len + 2) / 3) + 1; }

// Encodes len bytes of data into out, padded with "=", then a NUL; returns the
// characters written without the NUL.
size_t encode(char *out, const void *data, size_t len);
// Bytes decode() yields for text, without the NUL.
size_t decodedLength(const char *text);
// Decodes text into out (decodedLength(text) + 1 bytes), then a NUL; returns
// the bytes written without the NUL.
size_t decode(char *out, const char *text);
// The same without the NUL, for binary results (decodedLength(text) bytes).
size_t decodeBinary(void *out, const char *text);

// Replaces the text of sb by its encoding and returns sb. Raises
// AssertException for a NULL sb, and MemoryException.
StringBuffer *encodeBuffer(StringBuffer *sb);
// Replaces the text of sb by its decoding, which as text ends at the first
// decoded NUL byte, and returns sb. Raises AssertException for a NULL sb, and
// MemoryException.
StringBuffer *decodeBuffer(StringBuffer *sb);

// Reads descriptor in to its end and writes its encoding to descriptor out in
// lines of 64 characters. Waits when either side would block; both stay open.
// Returns the input bytes written on, or -1 when a read or write fails.
long long encodeStream(int in, int out);
// Reads Base64 lines from in to its end and writes the decoded bytes to out.
// Returns the bytes written, or -1 as encodeStream.
long long decodeStream(int in, int out);

}  // namespace yurn::Base64
