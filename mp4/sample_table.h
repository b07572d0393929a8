// The sample table of one track, in the form its boxes hold it: each table
// an array of big-endian 32-bit words. The writer fills one as chunks reach
// the file and writes it with the table boxes' definitions; the reader reads
// the same boxes into one (the tables left where they lie in moov) and
// indexes it, or fills one from a fragmented file's runs. Filling follows
// the rules of the files we write: stts and ctts are run-length coded, ctts
// appears at the first offset that is not 0, stss at the first sample that
// is not a sync sample, and stsz keeps one size until a sample of another
// size comes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mp4_internal.h"

namespace zrmp4 {

// Entries of `words` 32-bit big-endian words each: a view of bytes that
// were read (they must outlive the table), or bytes of its own being built.
class EntryTable {
public:
  // widest: the most words an entry of this table may come to have (chunk
  // offsets widen from 32 to 64 bits).
  explicit EntryTable(uint8_t words, uint8_t widest = 0)
      : m_words(words), m_widest(widest > words ? widest : words) {}
  EntryTable(const EntryTable&) = delete;
  EntryTable& operator=(const EntryTable&) = delete;

  bool Present() const { return m_present; }
  void SetPresent(bool present) { m_present = present; }
  uint32_t Count() const { return m_count; }
  uint8_t Words() const { return m_words; }
  size_t EntryBytes() const { return (size_t)m_words * 4; }
  const uint8_t* Data() const { return m_view ? m_view : m_own.Data(); }

  // Word w of entry i; 0 beyond the table.
  uint32_t Get(size_t i, size_t w = 0) const {
    if (i >= m_count || w >= m_words) return 0;
    const uint8_t* p = Data() + i * EntryBytes() + w * 4;
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
  }
  // Entry i as one value: its only word, or its two words high first.
  uint64_t Value(size_t i) const {
    return m_words == 2 ? (uint64_t)Get(i, 0) << 32 | Get(i, 1) : Get(i, 0);
  }

  // Reading: count entries of `words` words at p, where they lie.
  void View(const uint8_t* p, uint32_t count, uint8_t words);
  // Building: room for `more` entries besides those there are (at the
  // widest), after which Put and Widen cannot fail.
  [[nodiscard]] bool Reserve(size_t more);
  // Appends an entry of as many words as the table has (the rest are 0).
  void Put(uint32_t a, uint32_t b = 0, uint32_t c = 0);
  void Set(size_t i, size_t w, uint32_t v);
  // Entries of one word become two, the old word the low one.
  void Widen();
  void Shrink(uint32_t count);
  void Clear();

private:
  PodArray<uint8_t> m_own;
  const uint8_t* m_view = nullptr;
  uint32_t m_count = 0;
  uint8_t m_words;
  uint8_t m_widest;
  bool m_present = false;
};

struct SampleTable {
  EntryTable stts{2};      // (sample count, duration)
  EntryTable ctts{2};      // (sample count, rendering offset); absent: all 0
  uint8_t cttsVersion = 0; // 1: the offsets are signed
  EntryTable stss{1};      // sync samples (from 1); absent: every one is
  bool hasStsz = false;
  uint32_t fixedSize = 0;  // stsz: the size of every sample, or 0 and sizes
  EntryTable sizes{1};
  uint32_t samples = 0;    // stsz's count
  EntryTable stsc{3};      // (first chunk from 1, samples per chunk, entry 1)
  EntryTable chunks{1, 2}; // chunk offsets: 1 word (stco) or 2 (co64)

  // Kept while filling.
  PodArray<uint32_t> chunkCounts;  // samples of each chunk
  uint64_t duration = 0;           // of every sample
  uint64_t lastStart = 0;          // decoding time of the last sample

  uint32_t SampleSize(uint32_t i) const { return hasStsz && !fixedSize ? sizes.Get(i) : fixedSize; }
  uint64_t ChunkOffset(size_t c) const { return chunks.Value(c); }
  bool Co64() const { return chunks.Words() == 2; }

  // Room for `samples` more samples in `chunks` more chunks: ctts, stss
  // and sizes only where the caller says they may be needed (an offset that
  // is not 0, a sample that is not a sync sample, a size that differs).
  [[nodiscard]] bool Reserve(uint32_t moreSamples, uint32_t moreChunks, bool offsets, bool nonSync,
                             bool sizesDiffer);
  // A chunk at this file offset; the samples added next go into it.
  void BeginChunk(uint64_t offset);
  // One sample of the last chunk (a table without chunks counts none).
  void AddSample(uint32_t duration, uint32_t size, bool sync, int64_t offset);
  // The same, making room first; false when there is none.
  [[nodiscard]] bool BeginChunkRoom(uint64_t offset);
  [[nodiscard]] bool AddSampleRoom(uint32_t duration, uint32_t size, bool sync, int64_t offset);
  // Forgets the last chunk and its samples.
  void DropLastChunk();
  // The last sample's duration becomes d (the next sample begins later).
  [[nodiscard]] bool SetLastDuration(uint32_t d);
  // stsc from the chunks' sample counts: one entry each time the count
  // changes.
  [[nodiscard]] bool FinishStsc();
  // Every table a view of other's (which must outlive this one).
  void ViewOf(const SampleTable& other);

private:
  void DropLastSamples(uint32_t n);
};

}  // namespace zrmp4
