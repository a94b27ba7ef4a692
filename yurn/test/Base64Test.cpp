/*
 * Checks Base64 in memory, in string buffers and between file descriptors, and the SASL responses
 * that are sent as Base64 text. The helpers encoded() and decoded() size their buffers by what the
 * library promises and compare the returned count with it, so a test that goes through them checks
 * sizes as well as text. The stream tests run on temporary files and a pipe, and compare their
 * output with that of the memory functions. Errors show either as a raised message, which
 * messageOf() hands back, or as -1 from a stream function.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.hpp"
#include "exceptions/Exception.hpp"
#include "system/Base64.hpp"
#include "system/SASL.hpp"
#include "util/Mem.hpp"
#include "util/StringBuffer.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::HasSubstr;

namespace {

// Encodes into a buffer of exactly the promised size, so that ASan sees any
// write past it.
std::string encoded(const std::string &data) {
  std::vector<char> out(Base64::encodedSize(data.size()));
  size_t n = Base64::encode(out.data(), data.data(), data.size());
  // The returned count leaves out the terminator, while encodedSize() includes it: "foo" is
  // promised 5 bytes and encode() returns 4.
  EXPECT_EQ(n, strlen(out.data()));
  EXPECT_EQ(n + 1, out.size());
  return std::string(out.data(), n);
}

// Decodes into a buffer of exactly decodedLength + 1 bytes.
std::string decoded(const std::string &text) {
  // The fill with 'X' matters: the zeros a vector starts with would pass the terminator check
  // below even if decode() wrote none.
  std::vector<char> out(Base64::decodedLength(text.c_str()) + 1, 'X');
  size_t n = Base64::decode(out.data(), text.c_str());
  EXPECT_EQ(n + 1, out.size());
  EXPECT_EQ(out[n], 0);
  return std::string(out.data(), n);
}

// A temporary file holding data, positioned at its start.
FILE *fileOf(const std::string &data) {
  FILE *file = tmpfile();
  fwrite(data.data(), 1, data.size(), file);
  // The stream functions get the bare descriptor and bypass stdio's buffer, so the data must be in
  // the file, and its offset back at 0, before they read. The caller closes the file, which also
  // removes it.
  fflush(file);
  rewind(file);
  return file;
}

std::string everyByteValue(size_t length) {
  std::string data(length, 0);
  // 37 is odd, so the bytes repeat only after 256 of them: 11, 48, 85 and so on, with the zero
  // byte at index 145. Shorter data has distinct bytes but not every value.
  for (size_t i = 0; i < length; i++) data[i] = static_cast<char>(i * 37 + 11);
  return data;
}

}  // namespace

TEST(Base64, EncodesAndDecodesTheRfc4648Vectors) {
  struct Case {
    std::string data;
    const char *text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // The steps of an SMTP AUTH LOGIN.
      {"username", "dXNlcm5hbWU="},
      {"password", "cGFzc3dvcmQ="},
      {std::string("\0abc", 4), "AGFiYw=="},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encoded(c.data), c.text);
    // There is no room for a terminator here, as decodeBinary() writes the data bytes alone.
    std::string bytes(Base64::decodedLength(c.text), 'X');
    EXPECT_EQ(Base64::decodeBinary(bytes.data(), c.text), c.data.size());
    EXPECT_EQ(bytes, c.data);
  }
}

TEST(Base64, BinaryDataSurvivesTheRoundTrip) {
  for (size_t length = 0; length < 70; length++) {
    std::string data = everyByteValue(length);
    std::string text = encoded(data);
    // Padding fills the last group, so the size rounds up: 3 bytes give 4 * (5 / 3) = 4
    // characters, 4 bytes give 4 * (6 / 3) = 8.
    EXPECT_EQ(text.size(), 4 * ((length + 2) / 3));
    // Fatal on a mismatch, because the buffer below holds exactly length bytes and decodeBinary()
    // fills whatever the text decodes to.
    ASSERT_EQ(Base64::decodedLength(text.c_str()), length);
    std::string bytes(length, 0);
    Base64::decodeBinary(bytes.data(), text.c_str());
    EXPECT_EQ(bytes, data) << text;
  }
}

// Nothing is skipped: in "Zm9vYg==Zm9v" the first '=' ends the decoding at "foob". A single
// left-over character carries 6 bits, too few for a byte; two carry 12 and give one byte, three
// carry 18 and give two. decodedLength() must stop at the same place, since buffers are sized by
// it.
TEST(Base64, DecodingStopsAtTheFirstByteOutsideTheAlphabet) {
  struct Case {
    const char *text;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"Zm9v\nYmFy", "foo"},
      {"Zm9v YmFy", "foo"},
      {"Zm9vYg==Zm9v", "foob"},
      {"Zm9v\r\n", "foo"},
      {"!Zm9v", ""},
      {"Zm9v\xC3YmFy", "foo"},
      // A last group of one character yields nothing.
      {"Z", ""},
      {"Zm9vY", "foo"},
      {"Zm9vYmFyZ", "foobar"},
      // Padding is not required.
      {"Zm9vYg", "foob"},
      {"Zm9vYmE", "fooba"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64::decodedLength(c.text), c.expected.size());
    EXPECT_EQ(decoded(c.text), c.expected);
  }
}

TEST(Base64, DecodeBinaryWritesNoTerminator) {
  char out[4] = {'X', 'X', 'X', 'X'};
  EXPECT_EQ(Base64::decodeBinary(out, "Zm8="), 2u);
  EXPECT_EQ(std::string(out, 4), "foXX");
  EXPECT_EQ(Base64::decode(out, "Zm8="), 2u);
  // decode() put its terminator at index 2 and left index 3 alone. The explicit length 4 keeps the
  // NUL from cutting the expected string short.
  EXPECT_EQ(std::string(out, 4), std::string("fo\0X", 4));
}

TEST(Base64, BuffersAreReplacedByTheirEncodingAndDecoding) {
  StringBuffer sb("foobar");
  EXPECT_EQ(Base64::encodeBuffer(&sb), &sb);
  EXPECT_STREQ(sb.toString(), "Zm9vYmFy");
  EXPECT_EQ(Base64::decodeBuffer(&sb), &sb);
  EXPECT_STREQ(sb.toString(), "foobar");

  StringBuffer empty;
  EXPECT_STREQ(Base64::encodeBuffer(&empty)->toString(), "");
  EXPECT_STREQ(Base64::decodeBuffer(&empty)->toString(), "");

  // As text, a decoding ends at its first NUL byte.
  StringBuffer binary("YWIAY2Q=");
  // The text decodes to the five bytes a, b, NUL, c, d, of which the buffer keeps two.
  Base64::decodeBuffer(&binary);
  EXPECT_STREQ(binary.toString(), "ab");
  EXPECT_EQ(binary.length(), 2);

  EXPECT_THAT(messageOf([] { Base64::encodeBuffer(nullptr); }), HasSubstr("buffer"));
  EXPECT_THAT(messageOf([] { Base64::decodeBuffer(nullptr); }), HasSubstr("buffer"));
}

TEST(Base64, StreamsEncodeInLinesAndDecodeThemBack) {
  std::string data = everyByteValue(5000);
  FILE *input = fileOf(data);
  FILE *text = tmpfile();
  // The result counts data bytes, not characters: 5000 bytes become 1667 groups or 6668
  // characters, which make 104 full lines and one of 12.
  EXPECT_EQ(Base64::encodeStream(fileno(input), fileno(text)), 5000);
  rewind(text);
  std::string lines = readAll(fileno(text)).first;
  // Lines of 64 characters; the memory decoder reads one line at a time.
  std::string joined, bytes;
  for (size_t start = 0; start < lines.size();) {
    size_t end = lines.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the last line ends with a line break";
    std::string line = lines.substr(start, end - start);
    if (end + 1 < lines.size()) {
      EXPECT_EQ(line.size(), 64u);
    }
    joined += line;
    start = end + 1;
  }
  EXPECT_EQ(joined, encoded(data));

  // readAll() left the shared file offset at the end, so the decoder would find nothing without
  // this.
  rewind(text);
  FILE *output = tmpfile();
  EXPECT_EQ(Base64::decodeStream(fileno(text), fileno(output)), 5000);
  rewind(output);
  EXPECT_EQ(readAll(fileno(output)).first, data);
  // The descriptors stay open.
  for (FILE *file : {input, text, output}) {
    // fcntl() gives -1 for a closed descriptor, so this has to run before fclose().
    EXPECT_NE(fcntl(fileno(file), F_GETFD), -1);
    fclose(file);
  }
}

// Input that arrives in parts on a non-blocking pipe is converted whole, not
// up to the first moment the pipe is empty.
TEST(Base64, StreamsWaitForInputThatArrivesLater) {
  std::string data = everyByteValue(4000);
  std::string text = encoded(data);
  // The step is 65 because each inserted line break shifts the rest by one: breaks land at 64,
  // 129, 194. The last, shorter line gets its break after the loop.
  for (size_t i = 64; i < text.size(); i += 65) text.insert(i, "\n");
  text += "\n";
  struct Case {
    const char *name;
    std::string input;
    long long (*convert)(int, int);
    std::string expected;
  } cases[] = {
      {"encode", data, Base64::encodeStream, text},
      {"decode", text, Base64::decodeStream, data},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    // Only the reading end is non-blocking. An empty pipe then makes read() fail with EAGAIN,
    // which must not be taken for the end of the input.
    ASSERT_EQ(fcntl(pipe[0], F_SETFL, O_NONBLOCK), 0);
    std::thread writer([&] {
      // The sleep comes before each write, so the converter meets an empty pipe from the start.
      // Parts of 1000 bytes also split the 3-byte groups of the data and the 65-byte lines of the
      // text.
      for (size_t at = 0; at < c.input.size(); at += 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string part = c.input.substr(at, 1000);
        EXPECT_EQ(write(pipe[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
      }
      // Closing the writing end is what tells the converter that the input is over.
      close(pipe[1]);
    });
    FILE *output = tmpfile();
    long long total = c.convert(pipe[0], fileno(output));
    writer.join();
    close(pipe[0]);
    EXPECT_EQ(total, static_cast<long long>(data.size()));
    rewind(output);
    EXPECT_EQ(readAll(fileno(output)).first, c.expected);
    fclose(output);
  }
}

TEST(Base64, StreamsReportAFailedReadOrWrite) {
  // A directory opened for reading fails both ways: read() refuses a directory, and write()
  // refuses a descriptor not open for writing.
  int directory = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  FILE *input = fileOf("Zm9v\n");
  FILE *output = tmpfile();
  EXPECT_EQ(Base64::encodeStream(directory, fileno(output)), -1);
  EXPECT_EQ(Base64::decodeStream(directory, fileno(output)), -1);
  EXPECT_EQ(Base64::decodeStream(fileno(input), directory), -1);
  // The decoder has consumed the input. Without going back, the encoder would have nothing to
  // write and so no write that could fail.
  rewind(input);
  EXPECT_EQ(Base64::encodeStream(fileno(input), directory), -1);
  close(directory);
  fclose(input);
  fclose(output);
}

TEST(SASL, PlainEncodesAnEmptyIdentityUserAndPassword) {
  struct Case {
    std::string user;
    std::string password;
    // The message is a NUL, the user, a NUL and the password. The longest case has 1 + 100 + 1 +
    // 90 = 192 bytes, or 64 groups of 4 characters.
    std::string expected;
  } cases[] = {
      {"user", "pass", "AHVzZXIAcGFzcw=="},
      {"", "", "AAA="},
      // The largest message, 192 bytes, encodes to 256 characters.
      {std::string(100, 'u'), std::string(90, 'p'),
       encoded('\0' + std::string(100, 'u') + '\0' + std::string(90, 'p'))},
  };
  for (const Case &c : cases) {
    std::string out(SASL::kPlainSize, 'X');
    EXPECT_EQ(SASL::plain(c.user.c_str(), c.password.c_str(), out.data()), out.data());
    EXPECT_EQ(std::string(out.c_str()), c.expected);
  }
  EXPECT_EQ(cases[2].expected.size(), 256u);
}

TEST(SASL, PlainRefusesMissingOrOverlongArguments) {
  char out[SASL::kPlainSize];
  // One password byte more than the longest accepted pair: 193 bytes in all.
  std::string user(100, 'u'), password(91, 'p');
  struct Case {
    std::function<void()> call;
    const char *message;
  } cases[] = {
      {[&] { SASL::plain(nullptr, "p", out); }, "user name"},
      {[&] { SASL::plain("u", nullptr, out); }, "password"},
      {[&] { SASL::plain("u", "p", nullptr); }, "result"},
      {[&] { SASL::plain(user.c_str(), password.c_str(), out); },
       "SASL PLAIN authentication failed -- username or password too long"},
  };
  for (const Case &c : cases) EXPECT_THAT(messageOf(c.call), HasSubstr(c.message));
}

TEST(SASL, Xoauth2EncodesUserAndBearerToken) {
  char *response =
      SASL::xoauth2("someuser@example.com", "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg");
  EXPECT_STREQ(
      response,
      "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNr"
      "QmhkSFJoZG1semRHRXVZMjl0Q2cBAQ==");
  FREE(response);
  response = SASL::xoauth2("", "");
  // The octal escapes end after three digits, so the 'a' of "auth" stays a letter; in a
  // hexadecimal escape it would be read as a digit.
  EXPECT_EQ(decoded(response), "user=\001auth=Bearer \001\001");
  FREE(response);
  EXPECT_THAT(messageOf([] { SASL::xoauth2(nullptr, "t"); }), HasSubstr("user name"));
  EXPECT_THAT(messageOf([] { SASL::xoauth2("u", nullptr); }), HasSubstr("token"));
}
