/*
 * Checks how a Chain stores written bytes in a list of buffer nodes, when it calls back at its
 * limit, and how gzip mode changes both. The tests write through the public calls, then look at
 * the nodes themselves: contents() joins the bytes in use, while nodes() also shows the free nodes
 * behind last(). Where a callback matters, setLimit() is given a Recorder, which notes the state
 * of the chain at each call and may empty it in the middle of a write. In gzip mode the node bytes
 * are compressed output, so those tests inflate them before comparing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "io/Chain.hpp"
#include "util/Arena.hpp"

using namespace yurn;
using namespace yurn::test;
using ::testing::HasSubstr;

namespace {

// The unwritten bytes from first through last.
std::string contents(const Chain &chain) {
  std::string out;
  // Nodes behind last() are free ones kept for later writes, so the walk must end there. A chain
  // not yet written to has a null first() and gives an empty string.
  for (Chain::Node *n = chain.first(); n; n = n->next) {
    out.append(n->pos, static_cast<size_t>(n->avail - n->pos));
    if (n == chain.last()) break;
  }
  return out;
}

// Every node in the list, used and free.
std::vector<Chain::Node *> nodes(const Chain &chain) {
  std::vector<Chain::Node *> out;
  for (Chain::Node *n = chain.first(); n; n = n->next) out.push_back(n);
  return out;
}

// The room kept in front of the data does not count, so a plain node gives 1450 although its
// buffer is larger.
int64_t capacity(Chain::Node *n) { return n->limit - n->start - Chain::kChunkRoom; }

// A callback that records each call and answers with result; with drain set it
// empties the chain, as a write-out that took everything would.
struct Recorder {
  // Handed back to the chain by notify(); -1 makes the write under way drop its remaining bytes.
  int result = 0;
  bool drain = false;
  int calls = 0;
  std::vector<uint64_t> lengths;
  std::vector<bool> lastFull;
  std::string drained;

  // Static, so that it can serve as a plain function pointer; arg is the Recorder that was given
  // to setLimit() and must outlive its use by the chain.
  static int notify(Chain &chain, void *arg) {
    auto *self = static_cast<Recorder *>(arg);
    self->calls++;
    // Length and fullness are noted before the drain, because clear() sets the length to 0.
    self->lengths.push_back(chain.length());
    self->lastFull.push_back(chain.last()->limit == chain.last()->avail);
    if (self->drain) {
      self->drained += contents(chain);
      chain.clear();
    }
    return self->result;
  }
};

}  // namespace

// 3000 bytes split as 1450 + 1450 + 100, and only the last node is left partly filled.
TEST(Chain, PlainWritesFillNodesOf1450WithRoomInFront) {
  Chain chain;
  std::string data = pattern(3000);
  chain.write(data.data(), static_cast<int64_t>(data.size()));
  std::vector<Chain::Node *> list = nodes(chain);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.back(), chain.last());
  std::vector<int64_t> used;
  for (Chain::Node *n : list) {
    EXPECT_EQ(capacity(n), 1450);
    EXPECT_EQ(n->pos, n->start + Chain::kChunkRoom);
    used.push_back(n->avail - n->pos);
  }
  EXPECT_EQ(used, (std::vector<int64_t>{1450, 1450, 100}));
  EXPECT_EQ(chain.length(), 3000u);
  EXPECT_EQ(contents(chain), data);
}

TEST(Chain, WritingNothingChangesNothingAndCallsNoOne) {
  Chain chain;
  Recorder recorder;
  // An empty chain has already reached a limit of 0, so a write of no bytes that still looked at
  // the limit would show up as a call.
  chain.setLimit(0, Recorder::notify, &recorder);
  chain.write("x", 0);
  EXPECT_EQ(chain.first(), nullptr);
  EXPECT_EQ(recorder.calls, 0);
}

TEST(Chain, CallbackAtLimitContinuesInTheEmptiedNode) {
  Chain chain;
  Recorder recorder;
  recorder.drain = true;
  chain.setLimit(1450, Recorder::notify, &recorder);
  std::string data = pattern(1451);
  // The first 1450 bytes fill the node and reach the limit, and the callback empties the chain.
  // Byte 1451 then goes into the same node; the length is now 1, below the limit, so the end of
  // the write makes no second call.
  chain.write(data.data(), 1451);
  EXPECT_EQ(recorder.calls, 1);
  EXPECT_EQ(recorder.drained, data.substr(0, 1450));
  EXPECT_EQ(contents(chain), data.substr(1450));
  EXPECT_EQ(chain.length(), 1u);
  EXPECT_EQ(nodes(chain).size(), 1u);
}

TEST(Chain, FailingCallbackDropsTheRestOfTheWrite) {
  Chain chain;
  Recorder recorder;
  recorder.result = -1;
  chain.setLimit(1450, Recorder::notify, &recorder);
  std::string data = pattern(3000);
  chain.write(data.data(), 3000);
  // The failure comes with the first full node, so the other 1550 bytes never enter the chain.
  EXPECT_EQ(chain.length(), 1450u);
  EXPECT_EQ(contents(chain), data.substr(0, 1450));
  // Once when the node filled, once more at the end of the write.
  EXPECT_EQ(recorder.calls, 2);
}

TEST(Chain, CallbackAtEndOfWriteOnceLimitReached) {
  Chain chain;
  Recorder recorder;
  chain.setLimit(100, Recorder::notify, &recorder);
  chain.write(pattern(99).data(), 99);
  EXPECT_EQ(recorder.calls, 0);
  // The 100th byte reaches the limit in a node with 1350 bytes still free: a plain write calls
  // back at its end without a full node.
  chain.write("x", 1);
  EXPECT_EQ(recorder.calls, 1);
  EXPECT_EQ(recorder.lengths, (std::vector<uint64_t>{100}));
}

TEST(Chain, PrintWritesExactlyTheFormattedCharacters) {
  // The sizes surround a node's capacity: 1449 leaves one byte over, 1450 leaves none for a
  // terminating NUL, and 5000 needs several nodes.
  for (size_t n : {size_t{0}, size_t{1}, size_t{1449}, size_t{1450}, size_t{5000}}) {
    Chain chain;
    std::string text = pattern(n);
    chain.print("%s", text.c_str());
    EXPECT_EQ(chain.length(), n);
    EXPECT_EQ(contents(chain), text) << n;
  }
  Chain chain;
  chain.print("%d-%s", 42, "x");
  EXPECT_EQ(contents(chain), "42-x");
}

TEST(Chain, PreconditionsSayWhatIsWrong) {
  Chain chain;
  EXPECT_THAT(messageOf([&] { chain.print(nullptr); }), HasSubstr("format"));
  EXPECT_THAT(messageOf([&] { chain.setLimit(1, nullptr, nullptr); }), HasSubstr("notify"));
  EXPECT_THAT(messageOf([&] { chain.stopCompress(); }), HasSubstr("not compressing"));
  chain.write("x", 1);
  chain.append(10);  // an empty last behind a node with data
  // An empty node that is alone in use may be handed out again, but an empty last behind data is
  // refused.
  EXPECT_THAT(messageOf([&] { chain.append(10); }), HasSubstr("empty node"));
}

TEST(Chain, ClearKeepsEveryNodeForTheNextWrites) {
  Chain chain;
  std::string data = pattern(3000);
  chain.write(data.data(), 3000);
  std::vector<Chain::Node *> before = nodes(chain);
  chain.clear();
  EXPECT_EQ(chain.length(), 0u);
  EXPECT_EQ(chain.last(), chain.first());
  EXPECT_EQ(contents(chain), "");
  // Different bytes from the first round, so that leftovers in the reused nodes would be noticed.
  std::string again = randomBytes(3000);
  chain.write(again.data(), 3000);
  EXPECT_EQ(nodes(chain), before);
  EXPECT_EQ(contents(chain), again);
}

TEST(Chain, AppendPicksTheFirstFreeNodeBigEnough) {
  Chain chain;
  chain.write(pattern(3000).data(), 3000);
  std::vector<Chain::Node *> list = nodes(chain);
  chain.clear();

  // The empty single node serves when it is big enough.
  EXPECT_EQ(chain.append(1000), list[0]);

  // Behind a node with data, the next free node that fits becomes last.
  chain.write("x", 1);
  // The first node still has 1449 bytes free, yet append() passes it by: what it hands out is an
  // empty node.
  EXPECT_EQ(chain.append(1000), list[1]);
  EXPECT_EQ(nodes(chain), list);
}

TEST(Chain, AppendTooBigForFreeNodesAllocatesAndKeepsThem) {
  Chain chain;
  chain.write(pattern(3000).data(), 3000);
  std::vector<Chain::Node *> small = nodes(chain);
  chain.clear();
  Chain::Node *big = chain.append(Chain::kCompressedNodeSize);
  EXPECT_EQ(capacity(big), Chain::kCompressedNodeSize);
  EXPECT_EQ(chain.first(), big);
  EXPECT_EQ(chain.last(), big);
  // None of the three 1450-byte nodes can hold the request, so the new node goes in front and they
  // stay behind it as free nodes.
  std::vector<Chain::Node *> expected = {big};
  expected.insert(expected.end(), small.begin(), small.end());
  EXPECT_EQ(nodes(chain), expected);
}

TEST(Chain, GzipModeProducesAGzipMemberThatInflatesBack) {
  struct Case {
    const char *name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"text", pattern(100000)},
      {"random", randomBytes(100000)},  // several 16394-byte output nodes
  };
  for (const Case &c : cases) {
    Arena arena;
    Chain *chain = Chain::alloc(&arena);
    chain->write("plain:", 6);
    chain->startCompress(6);
    EXPECT_TRUE(chain->compressed());
    // In pieces, so that the output crosses node boundaries mid-write.
    for (size_t at = 0; at < c.data.size(); at += 7000)
      chain->write(c.data.data() + at,
                   static_cast<int64_t>(std::min<size_t>(7000, c.data.size() - at)));
    chain->stopCompress();
    EXPECT_FALSE(chain->compressed());
    chain->write(":plain", 6);
    std::string all = contents(*chain);
    EXPECT_EQ(chain->length(), all.size()) << c.name;
    // Guards the arithmetic below: with fewer than 12 bytes, size() - 12 would wrap round to a
    // huge length.
    ASSERT_GT(all.size(), 16u);
    EXPECT_EQ(all.substr(0, 6), "plain:");
    EXPECT_EQ(all.substr(all.size() - 6), ":plain");
    std::string member = all.substr(6, all.size() - 12);
    // The two gzip identification bytes, then 8 for the deflate method.
    EXPECT_EQ(member.substr(0, 3), std::string("\x1f\x8b\x08", 3)) << c.name;
    EXPECT_EQ(gunzip(member), c.data) << c.name;
    std::vector<Chain::Node *> list = nodes(*chain);
    // Node 0 took "plain:" before compression began, so the check starts at 1. The closing
    // ":plain" must have gone into space left in an output node, as a new plain node would be
    // smaller.
    for (size_t i = 1; i < list.size(); i++)
      EXPECT_EQ(capacity(list[i]), Chain::kCompressedNodeSize) << c.name;
  }
}

TEST(Chain, GzipCallbackFiresOnlyWhenAnOutputNodeFills) {
  std::string data = randomBytes(200000);
  {
    Chain chain;
    Recorder recorder;
    // Half a node, so a check by length alone would call back in the middle of one.
    chain.setLimit(8192, Recorder::notify, &recorder);
    chain.startCompress(1);
    chain.write(data.data(), static_cast<int64_t>(data.size()));
    // Random data hardly shrinks: 200000 bytes fill about 12 nodes of 16394. Asking for 10 leaves
    // slack for output that deflate still holds back.
    ASSERT_GE(recorder.calls, 10);
    for (int i = 0; i < recorder.calls; i++) {
      EXPECT_TRUE(recorder.lastFull[i]);
      // The recorder drains nothing, so the length grows by one whole node from call to call.
      EXPECT_EQ(recorder.lengths[i], static_cast<uint64_t>(Chain::kCompressedNodeSize) * (i + 1));
    }
    int before = recorder.calls;
    // Finishing writes out what deflate held back, which may fill a further node and call once
    // more.
    chain.stopCompress();
    EXPECT_GE(recorder.calls, before);
    EXPECT_EQ(gunzip(contents(chain)), data);
  }
  {
    Chain chain;
    Recorder recorder;
    // One byte more than a node holds. The output passes this limit many times over, and still no
    // call comes.
    chain.setLimit(Chain::kCompressedNodeSize + 1, Recorder::notify, &recorder);
    chain.startCompress(1);
    chain.write(data.data(), static_cast<int64_t>(data.size()));
    chain.stopCompress();
    EXPECT_EQ(recorder.calls, 0);  // the owner flushes
  }
}

TEST(Chain, SecondStartKeepsTheRunningGzipStream) {
  Chain chain;
  chain.startCompress(6);
  chain.write("abc", 3);
  // The level 9 asked for here must neither start a new stream nor lose the "abc" already taken
  // in.
  chain.startCompress(9);
  chain.write("def", 3);
  chain.stopCompress();
  EXPECT_EQ(gunzip(contents(chain)), "abcdef");
}

TEST(Chain, ClearInGzipModeDropsTheStreamWithoutCallingBack) {
  Chain chain;
  Recorder recorder;
  chain.setLimit(0, Recorder::notify, &recorder);
  chain.startCompress(6);
  std::string data = randomBytes(10000);
  chain.write(data.data(), static_cast<int64_t>(data.size()));
  // Counted before clear(), so that only a call made by clear() itself can change the number.
  int calls = recorder.calls;
  chain.clear();
  EXPECT_EQ(recorder.calls, calls);
  EXPECT_FALSE(chain.compressed());
  EXPECT_EQ(chain.length(), 0u);
  // Arrives uncompressed, as clear() has also left gzip mode. The calls are compared before this
  // write, since at a limit of 0 it may call back itself.
  chain.write("x", 1);
  EXPECT_EQ(contents(chain), "x");
}

TEST(Chain, UnfinishedGzipStreamIsReleasedWithTheChain) {
  // Leak checking would report the deflate state otherwise.
  Chain chain;
  chain.startCompress(6);
  // With no stopCompress() after this, ending the stream falls to the chain's destructor as the
  // test returns.
  chain.write("abc", 3);
}
