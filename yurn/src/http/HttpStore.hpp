#pragma once
// The body of a POST or PUT request while it arrives and until the request
// ends: a heap buffer when the body is small, else a spool file in the work
// directory, with gzip bodies inflated on the way in. The spool file has no
// name there (made nameless, or unlinked as soon as it is made), so that a
// crash or a kill leaves nothing behind; messages call it
// "<WorkDir>/<Name>-postdata-XXXXXX". The connector writes the bytes it reads, closes the store
// when the upload is complete and hands it to the request, which parses it
// when first needed: form data into parameters, multipart/form-data into
// parts, an XML or JSON body into one part.
//
// Limits: a plain body is read only up to its Content-Length (the connector
// reads at most getRemainingDataSize() bytes; a memory store refuses more),
// and an inflated body may not grow beyond the inflate limit (the connector's
// contentLengthLimit): a small compressed body must not fill memory or disk.
// A write over the limit fails and isTooLarge() tells the connector to answer
// 413.
//
// Failures are logged with Error::error and reported by a false or NULL
// result. The store lives in the exchange's arena; what it holds outside
// (buffer, spool file, mapping, inflate stream) is given back by remove() or
// destroy(), never by a destructor: the exchange of the request destroys an
// unfinished upload and the request removes its finished store. Created,
// written and closed on the reactor thread, parsed on the worker, removed
// where the request ends; one thread at a time, no locks.

#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "http/HttpLexer.hpp"

namespace yurn {

class FileMapping;
class HttpExchange;
class HttpRequest;
class InetAddress;

class HttpStore {
 public:
  // Usable bytes a gzip body's memory buffer starts with, its least growth,
  // and the output area of inflating into a file.
  static constexpr int kInflateChunk = 16384;
  // zlib window bits: a zlib or a gzip wrapper, detected from the data.
  static constexpr int kWindowBits = 47;

  // A new store in the exchange's arena for a body of contentLength bytes
  // (as sent: compressed for gzip): in memory when contentLength is at most
  // bufferLimit, else in a spool file. contentEncoding is
  // HttpRequest::kGzip or kIdentity; a gzip body may inflate to at most
  // inflateLimit bytes. Its log lines name the exchange's client. NULL, after
  // logging, when the spool file or the inflate stream cannot be made.
  // spoolFiles, when given, counts the spool file while it is open; it must
  // outlive the store.
  static HttpStore *alloc(HttpExchange &exchange, HttpBodyType bodyType, int64_t contentLength,
                          int bufferLimit, int contentEncoding, int64_t inflateLimit,
                          std::atomic<int> *spoolFiles = nullptr);
  HttpStore(const HttpStore &) = delete;
  HttpStore &operator=(const HttpStore &) = delete;

  // Appends raw body bytes, inflating a gzip body. True on success (also for
  // length 0); false after logging when a memory store gets more than
  // declared, a file write fails, the compressed data is corrupt or the
  // inflated body passes the inflate limit.
  bool write(const void *bytes, int64_t length);
  // Compressed bytes consumed for a gzip body (bytes after the end of the
  // compressed stream are not), else the bytes stored.
  int64_t getUploadedDataSize() const noexcept { return gzip_ ? uploaded_ : stored_; }
  // Bytes stored (inflated).
  int64_t getStoredDataSize() const noexcept { return stored_; }
  // Body bytes still to read: Content-Length less the uploaded bytes, never
  // below 0.
  int64_t getRemainingDataSize() const noexcept;
  // A write failed because the inflated body passed the inflate limit.
  bool isTooLarge() const noexcept { return tooLarge_; }
  InetAddress *getInetAddress() const noexcept { return connection_; }
  HttpBodyType getContentType() const noexcept { return bodyType_; }
  bool isMemoryStore() const noexcept { return memory_; }

  // The upload is complete. A file store writes one NUL after the body (so
  // that its mapping is a text) and takes no more bytes; it keeps the spool
  // file open, its only way to it, until remove(). True, but false for a
  // file store closed before. A memory store returns true.
  bool close();
  // Parses the body into request by its body type: form data into
  // parameters, multipart into parts, XML or JSON into one part named "XML"
  // or "JSON". A spool file is mapped (read-write) first; a failed mapping
  // is logged and nothing is parsed. Raises AssertException for a spool file
  // shorter than its body and its terminator.
  void parse(HttpRequest *request);
  // The end with the request: ends the inflate stream, frees the buffer or
  // drops the mapping and closes the spool file, which goes with its last
  // descriptor. Safe to repeat.
  void remove() noexcept;
  // The end of a failed or abandoned upload: as remove().
  void destroy() noexcept;

 private:
  HttpStore(InetAddress *connection, HttpBodyType bodyType, int64_t contentLength,
            int contentEncoding, int64_t inflateLimit) noexcept;
  bool copyToMemory(const unsigned char *bytes, int length);
  bool writeToFile(const unsigned char *bytes, int length);
  bool inflateToMemory(const unsigned char *bytes, int length);
  bool inflateToFile(const unsigned char *bytes, int length);
  bool overLimit(int64_t stored);

  int64_t uploaded_ = 0;
  int64_t stored_ = 0;
  int64_t capacity_ = 0;
  int64_t contentLength_;
  int64_t inflateLimit_;
  bool memory_ = true;
  HttpBodyType bodyType_;
  bool gzip_;
  bool inflating_ = false;
  bool tooLarge_ = false;
  bool closed_ = false;
  InetAddress *connection_;
  // The spool file's mapping, made by parse(); a member of an arena object,
  // so remove() drops it by hand.
  std::shared_ptr<FileMapping> fileMap_;
  z_stream zstream_{};
  unsigned char *buffer_ = nullptr;
  int fd_ = -1;
  std::atomic<int> *spoolFiles_ = nullptr;
  // The spool file's name in messages.
  const char *name_ = nullptr;
};

}  // namespace yurn
