// Single-pass deflate with the fixed Huffman codes. The search visits a bucket newest first and keeps the
// first longest match it meets, which is the same choice as visiting oldest first and letting every match
// at least as long as the best replace it: the longest match, ties to the later position.
#include "Deflate.h"

#include <string.h>

#include <algorithm>
#include <new>

namespace kov::plugin_sdk::detail {

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the bit writer stores little-endian words");

constexpr uint32_t kBucketCount = 16384;
constexpr uint32_t kBucketDepth = 16;
constexpr uint32_t kMaxMatch = 258;
constexpr uint32_t kMinMatch = 3;
constexpr uint32_t kMaxDistance = 32767;
constexpr uint32_t kEndOfBlock = 256;

// One cache line of earlier positions, oldest first; the counts lie apart, in a small array of their own.
struct alignas(64) Bucket {
  uint32_t positions[kBucketDepth];
};

// A Huffman code ready for the bit writer: bit-reversed, with its extra bits above it.
struct Code {
  uint32_t bits;
  uint32_t length;
};

uint32_t reversed(uint32_t code, uint32_t length) {
  uint32_t r = 0;
  for (uint32_t i = 0; i < length; ++i) r |= ((code >> i) & 1u) << (length - 1 - i);
  return r;
}

Code fixed_literal(uint32_t v) {
  if (v < 144) return {reversed(0x30 + v, 8), 8};
  if (v < 256) return {reversed(0x190 + (v - 144), 9), 9};
  if (v < 280) return {reversed(v - 256, 7), 7};
  return {reversed(0xC0 + (v - 280), 8), 8};
}

struct Tables {
  Code literal[257];                  // bytes and the end-of-block code
  Code length[kMaxMatch + 1];         // 3..258: length code and its extra bits
  Code distance[kMaxDistance + 1];    // 1..32,767: distance code and its extra bits
};

const Tables& tables() {
  // Built once and kept to the end of the process, so a writer running at exit still has it.
  static const Tables& built = *[] {
    auto t = std::make_unique<Tables>();
    for (uint32_t v = 0; v <= kEndOfBlock; ++v) t->literal[v] = fixed_literal(v);
    static const uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                             31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                             2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    for (uint32_t i = 0; i < 29; ++i) {
      const uint32_t end = i == 28 ? kMaxMatch + 1 : std::min<uint32_t>(length_base[i + 1], kMaxMatch);
      const Code code = fixed_literal(257 + i);
      for (uint32_t len = length_base[i]; len < end; ++len)
        t->length[len] = {code.bits | ((len - length_base[i]) << code.length), code.length + length_extra[i]};
    }
    static const uint16_t distance_base[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                               33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                               1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    for (uint32_t i = 0; i < 30; ++i) {
      const uint32_t extra = i < 4 ? 0 : (i - 2) / 2;
      const uint32_t end = std::min<uint32_t>(i == 29 ? 32769 : distance_base[i + 1], kMaxDistance + 1);
      for (uint32_t d = distance_base[i]; d < end; ++d)
        t->distance[d] = {reversed(i, 5) | ((d - distance_base[i]) << 5), 5 + extra};
    }
    return t.release();
  }();
  return built;
}

uint32_t bucket_of(const uint8_t* p) {
  uint32_t h = p[0] + 256u * p[1] + 65536u * p[2];
  h ^= h << 3;
  h += h >> 5;
  h ^= h << 4;
  h += h >> 17;
  h ^= h << 25;
  h += h >> 6;
  return h & (kBucketCount - 1);
}

// Equal bytes at a and b, at most limit.
inline uint32_t match_length(const uint8_t* a, const uint8_t* b, uint32_t limit) {
  uint32_t k = 0;
  while (k + 8 <= limit) {
    uint64_t x, y;
    memcpy(&x, a + k, 8);
    memcpy(&y, b + k, 8);
    if (x != y) return k + static_cast<uint32_t>(__builtin_ctzll(x ^ y)) / 8;
    k += 8;
  }
  while (k < limit && a[k] == b[k]) ++k;
  return k;
}

// Longest match for the bytes at q among the bucket's positions c with p - c <= max_distance, longer than
// at_least (which is below limit), newest first; 0 when none is longer.
inline uint32_t longest_match(const uint8_t* data, const Bucket& bucket, uint32_t count, size_t p, size_t q,
                              uint32_t max_distance, uint32_t limit, uint32_t at_least, uint32_t* best_position) {
  uint32_t best = 0;
  uint32_t need = at_least;  // a candidate must beat this
  for (uint32_t i = count; i-- > 0;) {
    const uint32_t c = bucket.positions[i];
    if (p - c > max_distance) break;  // older ones lie further back still
    if (data[c + need] != data[q + need]) continue;  // differs within the first need + 1 bytes
    const uint32_t len = match_length(data + c, data + q, limit);
    if (len > need) {
      best = len;
      need = len;
      *best_position = c;
      if (len == limit) break;
    }
  }
  return best;
}

class BitWriter {
 public:
  explicit BitWriter(uint8_t* out) : out_(out) {}
  void put(uint32_t bits, uint32_t length) {
    acc_ |= static_cast<uint64_t>(bits) << count_;
    count_ += length;
    if (count_ >= 32) {
      const uint32_t word = static_cast<uint32_t>(acc_);
      memcpy(out_, &word, 4);
      out_ += 4;
      acc_ >>= 32;
      count_ -= 32;
    }
  }
  // Pads with zero bits to a byte boundary and answers the end.
  uint8_t* finish() {
    while (count_ > 0) {
      *out_++ = static_cast<uint8_t>(acc_);
      acc_ >>= 8;
      count_ = count_ > 8 ? count_ - 8 : 0;
    }
    return out_;
  }

 private:
  uint8_t* out_;
  uint64_t acc_ = 0;
  uint32_t count_ = 0;
};

}  // namespace

uint32_t Adler32(const uint8_t* data, size_t n) {
  uint32_t a = 1, b = 0;
  while (n > 0) {
    const size_t block = n < 5552 ? n : 5552;  // the most bytes before b can overflow 32 bits
    for (size_t i = 0; i < block; ++i) {
      a += data[i];
      b += a;
    }
    a %= 65521;
    b %= 65521;
    data += block;
    n -= block;
  }
  return (b << 16) | a;
}

bool DeflateCompress(const uint8_t* data, size_t n, DeflateStream* out, size_t head_room, size_t tail_room) {
  if (!out || (!data && n)) return false;
  *out = DeflateStream{};
  if (n > UINT32_MAX - kMaxMatch) return false;
  // Room for the worst case: every byte a 9-bit literal (a match never costs more per byte), block header,
  // end-of-block code, header and Adler-32, and one word the bit writer may store past the end.
  const size_t capacity = head_room + 2 + (3 + 9 * static_cast<uint64_t>(n) + 7 + 7) / 8 + 4 + 8 + tail_room;
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[capacity]);
  std::unique_ptr<Bucket[]> buckets(new (std::nothrow) Bucket[kBucketCount]);
  std::unique_ptr<uint8_t[]> counts(new (std::nothrow) uint8_t[kBucketCount]());
  if (!bytes || !buckets || !counts) return false;
  const Tables& t = tables();

  uint8_t* s = bytes.get() + head_room;
  s[0] = 0x78;
  s[1] = 0x5E;
  BitWriter w(s + 2);
  w.put(0x3, 3);  // BFINAL 1, BTYPE 01

  size_t p = 0;
  while (p + 3 < n) {
    // The buckets of p + 1 and p + 2 come next whatever this position gives (the look-ahead or the next
    // position): their lines are fetched while this one is searched.
    __builtin_prefetch(&buckets[bucket_of(data + p + 1)]);
    if (p + 4 < n) __builtin_prefetch(&buckets[bucket_of(data + p + 2)]);
    const uint32_t b = bucket_of(data + p);
    Bucket& here = buckets[b];
    const uint32_t limit = static_cast<uint32_t>(std::min<size_t>(kMaxMatch, n - p));
    uint32_t position = 0;
    uint32_t best = longest_match(data, here, counts[b], p, p, kMaxDistance, limit, kMinMatch - 1, &position);

    if (counts[b] == kBucketDepth) {
      memcpy(here.positions, here.positions + kBucketDepth / 2, sizeof(uint32_t) * (kBucketDepth / 2));
      counts[b] = kBucketDepth / 2;
    }
    here.positions[counts[b]++] = static_cast<uint32_t>(p);

    // One byte of look-ahead: a longer match at p + 1 makes p a literal.
    const uint32_t next_limit = static_cast<uint32_t>(std::min<size_t>(kMaxMatch, n - p - 1));
    if (best && best < next_limit) {
      uint32_t unused = 0;
      const uint32_t b1 = bucket_of(data + p + 1);
      if (longest_match(data, buckets[b1], counts[b1], p, p + 1, kMaxDistance - 1, next_limit, best, &unused))
        best = 0;
    }

    if (best) {
      const Code& len = t.length[best];
      const Code& dist = t.distance[p - position];
      w.put(len.bits | (dist.bits << len.length), len.length + dist.length);
      p += best;
    } else {
      const Code& lit = t.literal[data[p]];
      w.put(lit.bits, lit.length);
      ++p;
    }
  }
  for (; p < n; ++p) w.put(t.literal[data[p]].bits, t.literal[data[p]].length);
  w.put(t.literal[kEndOfBlock].bits, t.literal[kEndOfBlock].length);
  uint8_t* end = w.finish();

  const uint32_t adler = Adler32(data, n);
  end[0] = static_cast<uint8_t>(adler >> 24);
  end[1] = static_cast<uint8_t>(adler >> 16);
  end[2] = static_cast<uint8_t>(adler >> 8);
  end[3] = static_cast<uint8_t>(adler);
  out->bytes = std::move(bytes);
  out->head_room = head_room;
  out->size = static_cast<size_t>(end + 4 - s);
  return true;
}

}  // namespace kov::plugin_sdk::detail
