#pragma once
// The buffer under every OutputStream and the one an HTTP response prints its
// status line and headers into: a singly linked list of nodes holding bytes
// not yet written. Three things set it apart from a growable buffer:
//
// - every node keeps kChunkRoom bytes free in front of its data, so that the
//   output stream can write a chunk-size line there without moving the data;
// - in gzip mode everything written is deflated on the fly;
// - once the buffered bytes reach the limit, the owner's callback is called
//   (the output stream writes out to its socket while a servlet still prints).
//
// Nodes are not given back while the chain is in use: written nodes are reset
// and kept behind `last`, and later writes reuse them before allocating; an
// idle chain on the heap frees them all (release). A chain takes its nodes
// from its arena, or from the heap without one.
//
// One owner, one thread at a time. The output stream moves `pos`, `avail` and
// the links of the nodes directly (it frames chunks, writes nodes out and
// recycles them), hence the friendship.

#include <zlib.h>

#include <cstdarg>
#include <cstdint>
#include <memory>

namespace yurn {

class Arena;
class OutputStream;

class Chain {
 public:
  // Free room in front of each node's data, for a chunk-size line.
  static constexpr int kChunkRoom = 10;
  // Data capacity of a node made by a plain write.
  static constexpr int64_t kNodeSize = 1450;
  // Data capacity of a node that receives deflate output.
  static constexpr int64_t kCompressedNodeSize = 16394;
  // Formatted text up to this size (with its NUL) is built on the stack.
  static constexpr int kPrintBuffer = 1450;

  // One allocation: this header, kChunkRoom bytes, then the data capacity. The
  // unwritten bytes are [pos, avail); a reset node has pos = avail = start +
  // kChunkRoom. A node may instead point into a file mapping (no room in front,
  // never written into); a reset gives it back its own storage.
  struct Node {
    char *pos;
    char *start;
    char *avail;
    char *limit;
    Node *next;
    int64_t capacity;  // of its own storage
    bool heap;         // freed with the chain that holds it, else arena memory
    // Its bytes are final: a chunk-size line is in front of them, or they are
    // headers, a terminator or a mapping. Nothing is framed or added to it.
    bool sealed;

    char *storage() { return reinterpret_cast<char *>(this + 1); }
    bool mapped() { return start != storage(); }
    // True when bytes were stored in it since its last reset.
    bool holdsData() { return avail - (start + (mapped() ? 0 : kChunkRoom)) > 0; }
    void reset() {
      start = storage();
      limit = start + kChunkRoom + capacity;
      pos = avail = start + kChunkRoom;
      sealed = false;
    }
    // Keeps later bytes out: its room ends where its data ends.
    void seal() {
      sealed = true;
      limit = avail;
    }
  };

  // Receives the chain and the argument given to setLimit; a negative result
  // means the owner has failed and drops the rest of the current write.
  using Notify = int (*)(Chain &chain, void *arg);

  // An empty chain: no node, no limit, no callback. Its nodes come from arena,
  // or from the heap when arena is null.
  explicit Chain(Arena *arena = nullptr) noexcept : arena_(arena) {}
  // An empty chain living in arena, its nodes too. It goes with the arena;
  // end gzip mode before that, or destroy it.
  static Chain *alloc(Arena *arena);
  // Frees the heap nodes it holds and releases an unfinished deflate state
  // without producing output.
  ~Chain();
  Chain(const Chain &) = delete;
  Chain &operator=(const Chain &) = delete;

  // A node with room for at least size bytes, linked as the new `last`: the
  // empty single node when big enough, else the first big enough free node,
  // else a new one. Raises AssertException
  // "The chain ends in an empty node" when `last` is empty but not the only
  // node, and MemoryException.
  Node *append(int64_t size);
  // Appends len bytes, deflated in gzip mode; len 0 or less does nothing.
  // Calls the callback when the buffered bytes reach the limit.
  void write(const void *data, int64_t len);
  // Appends the formatted text without its NUL. Raises AssertException for a NULL
  // format.
  void print(const char *s, ...) __attribute__((format(printf, 2, 3)));
  void vprint(const char *s, va_list ap) __attribute__((format(printf, 2, 0)));
  // The flush threshold and its callback. Raises AssertException without a
  // callback.
  void setLimit(uint64_t limit, Notify notify, void *arg);
  // Gzip mode with the deflate level (0 to 9); no change when already on. A
  // failing deflate set-up is reported at debug level and later writes add
  // nothing.
  void startCompress(int level);
  // Finishes the gzip stream into the chain and leaves gzip mode. Raises
  // AssertException "The chain is not compressing" when gzip mode is off.
  void stopCompress();
  // Drops every buffered byte, keeping all nodes for reuse; an unfinished
  // gzip stream is dropped with them.
  void clear();
  // Frees every node while nothing is buffered and gzip mode is off; the next
  // write makes one again. Refused (false) otherwise, and for a chain in an
  // arena, whose nodes go only with the arena. True when the chain holds no
  // node now.
  bool release() noexcept;

  // Bytes buffered and not yet written, framing included; in gzip mode also
  // the deflate output not yet recorded in the last node.
  uint64_t length() const noexcept { return length_; }
  uint64_t limit() const noexcept { return limit_; }
  bool compressed() const noexcept { return compressed_; }
  // The first node holding unwritten data (or the empty first node); null
  // before the first write.
  Node *first() const noexcept { return first_; }
  // The node the next bytes go into; free nodes follow it.
  Node *last() const noexcept { return last_; }

 private:
  friend class OutputStream;

  Node *node(int64_t size);
  // The first free node after `after` with room for size, unlinked from the
  // list and reset, or a new node.
  Node *takeFree(Node *after, int64_t size);
  // takeFree() after `last`, inserted directly after `last` and made `last`.
  Node *extend(int64_t size);
  // Appends bytes in a node of their own that is then sealed; no callback.
  void writeSealed(const char *data, int64_t len);
  void compress(const void *data, int64_t len, int flush);
  // Records the full output node and gives deflate the next one.
  void nextOutputNode();
  // Frees the deflate state, if any, without producing output.
  void endDeflate() noexcept;

  Node *first_ = nullptr;
  Node *last_ = nullptr;
  uint64_t length_ = 0;
  Arena *arena_;
  uint64_t limit_ = 0;
  Notify notify_ = nullptr;
  void *notifyArg_ = nullptr;
  bool compressed_ = false;
  // The deflate state while it is set up: made by startCompress, freed when
  // deflate ends.
  std::unique_ptr<z_stream> zstream_;
};

}  // namespace yurn
