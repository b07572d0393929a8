/*
 * Builds a track's sample tables in memory, trims them from the end, or points them at bytes held
 * elsewhere. EntryTable stores the big-endian words; SampleTable keeps its tables, the sample
 * count and the running duration in step. Room is reserved first, then BeginChunk opens a chunk
 * and AddSample extends the last run of each run-length table or starts a new one. FinishStsc
 * comes after the last chunk, because it derives its runs from chunkCounts.
 */
#include "sample_table.h"

namespace zrmp4 {

void EntryTable::View(const uint8_t* p, uint32_t count, uint8_t words) {
  m_own.Clear();
  m_view = p;
  m_count = count;
  m_words = words;
  m_present = true;
}

// Room is counted at the widest entry, not the present one: three one-word chunk offsets plus one
// more reserve 32 bytes, so a later Widen still fits.
bool EntryTable::Reserve(size_t more) {
  if (m_view) return false;  // a view is not built on
  if (more > (size_t)UINT32_MAX - m_count) return false;
  return m_own.Reserve((m_count + more) * (size_t)m_widest * 4);
}

void EntryTable::Put(uint32_t a, uint32_t b, uint32_t c) {
  const uint32_t v[3] = {a, b, c};
  uint8_t x[12];
  for (size_t w = 0; w < m_words; ++w) {
    x[w * 4] = (uint8_t)(v[w] >> 24);
    x[w * 4 + 1] = (uint8_t)(v[w] >> 16);
    x[w * 4 + 2] = (uint8_t)(v[w] >> 8);
    x[w * 4 + 3] = (uint8_t)v[w];
  }
  // The count rises only when the bytes went in, so it never runs ahead of them.
  if (m_own.Append(x, EntryBytes())) {
    ++m_count;
    m_present = true;
  }
}

void EntryTable::Set(size_t i, size_t w, uint32_t v) {
  if (m_view || i >= m_count || w >= m_words) return;
  uint8_t* p = m_own.Data() + i * EntryBytes() + w * 4;
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

void EntryTable::Widen() {
  if (m_view || m_words != 1 || m_widest < 2) return;
  const size_t n = m_count;
  // Within the room Reserve made; entries move from the back so that none
  // is written over before it has moved.
  if (!m_own.Reserve(n * 8)) return;
  for (size_t k = 0; k < n * 4; ++k) (void)m_own.Push(0);
  uint8_t* p = m_own.Data();
  // With two entries, bytes 4-7 go to 12-15, then 0-3 to 4-7. The copy in v is needed for entry 0,
  // whose new high word lies over its old place.
  for (size_t i = n; i-- > 0;) {
    uint8_t v[4];
    memcpy(v, p + i * 4, 4);
    memset(p + i * 8, 0, 4);
    memcpy(p + i * 8 + 4, v, 4);
  }
  m_words = 2;
}

void EntryTable::Shrink(uint32_t count) {
  if (m_view || count >= m_count) return;
  m_count = count;
  m_own.Shrink((size_t)count * EntryBytes());
}

// The word count stays, so a widened table goes on taking two-word entries.
void EntryTable::Clear() {
  m_own.Clear();
  m_view = nullptr;
  m_count = 0;
  m_present = false;
}

bool SampleTable::Reserve(uint32_t moreSamples, uint32_t moreChunks, bool offsets, bool nonSync,
                          bool sizesDiffer) {
  // A table that appears now is filled in for every sample before.
  const size_t all = (size_t)samples + moreSamples;
  // In the worst case each new sample starts a run of its own; ctts needs one more for the run of
  // zeros put before its first offset. stss and sizes may have to list all the earlier samples
  // too.
  return stts.Reserve(moreSamples) && (!offsets || ctts.Reserve((size_t)moreSamples + 1)) &&
         (!nonSync || stss.Reserve(all - stss.Count())) &&
         (!sizesDiffer || sizes.Reserve(all - sizes.Count())) && chunks.Reserve(moreChunks) &&
         chunkCounts.Reserve(chunkCounts.Size() + moreChunks);
}

void SampleTable::BeginChunk(uint64_t offset) {
  // One offset past 32 bits widens the whole table, and later small offsets then take two words as
  // well.
  if (offset > 0xFFFFFFFFu) chunks.Widen();
  if (chunks.Words() == 2)
    chunks.Put((uint32_t)(offset >> 32), (uint32_t)offset);
  else
    chunks.Put((uint32_t)offset);
  chunkCounts.PushReserved(0);
}

void SampleTable::AddSample(uint32_t duration_, uint32_t size, bool sync, int64_t offset) {
  const uint32_t id = samples + 1;
  const uint32_t n = stts.Count();
  // Durations 40, 40, 50 become (2, 40), (1, 50). A run whose count is full is followed by a new
  // one.
  if (n && stts.Get(n - 1, 1) == duration_ && stts.Get(n - 1, 0) < UINT32_MAX)
    stts.Set(n - 1, 0, stts.Get(n - 1, 0) + 1);
  else
    stts.Put(1, duration_);
  const uint32_t value = (uint32_t)offset;  // two's complement when negative
  // Three samples without an offset and then one of 80 give (3, 0), (1, 80). A first sample needs
  // no such run. samples must still hold the old count here and in the fills below.
  if (!ctts.Present() && offset != 0 && samples) ctts.Put(samples, 0);
  if (ctts.Present() || offset != 0) {
    const uint32_t m = ctts.Count();
    if (m && ctts.Get(m - 1, 1) == value && ctts.Get(m - 1, 0) < UINT32_MAX)
      ctts.Set(m - 1, 0, ctts.Get(m - 1, 0) + 1);
    else
      ctts.Put(1, value);
  }
  if (offset < 0) cttsVersion = 1;
  if (!stss.Present() && !sync) {
    // Every sample before was a sync sample.
    for (uint32_t i = 1; i <= samples; ++i) stss.Put(i);
    // When the very first sample is not a sync sample nothing was put, and an absent table would
    // mean that every sample is one.
    stss.SetPresent(true);
  }
  if (stss.Present() && sync) stss.Put(id);
  if (!sizes.Present()) {
    if (samples == 0 && size != 0) {
      fixedSize = size;
    } else if (samples == 0 || size != fixedSize) {
      // A size of 0 for all would say "a table follows": a table it is.
      for (uint32_t i = 0; i < samples; ++i) sizes.Put(fixedSize);
      // Sizes 100, 100, 120 end up as three entries. Zeroing fixedSize makes SampleSize read them.
      sizes.SetPresent(true);
      fixedSize = 0;
    }
  }
  if (sizes.Present()) sizes.Put(size);
  hasStsz = true;
  samples = id;
  lastStart = duration;
  duration += duration_;
  if (!chunkCounts.Empty()) ++chunkCounts.Back();
}

bool SampleTable::BeginChunkRoom(uint64_t offset) {
  if (!Reserve(0, 1, false, false, false)) return false;
  BeginChunk(offset);
  return true;
}

bool SampleTable::AddSampleRoom(uint32_t duration_, uint32_t size, bool sync, int64_t offset) {
  if (samples == UINT32_MAX) return false;
  // These are the cases in which AddSample writes to sizes, so its puts there have room.
  const bool differs = sizes.Present() || (samples && size != fixedSize) || size == 0;
  if (!Reserve(1, 0, ctts.Present() || offset != 0, stss.Present() || !sync, differs)) return false;
  AddSample(duration_, size, sync, offset);
  return true;
}

void SampleTable::DropLastSamples(uint32_t n) {
  if (n > samples) n = samples;
  const uint32_t keep = samples - n;
  // Runs are eaten from the back: dropping 3 from (3, 40), (2, 50) leaves (2, 40) and takes 140
  // off the duration.
  for (uint32_t left = n; left && stts.Count();) {
    const uint32_t e = stts.Count() - 1;
    const uint32_t count = stts.Get(e, 0);
    const uint32_t k = count < left ? count : left;
    duration -= (uint64_t)k * stts.Get(e, 1);
    left -= k;
    if (count == k)
      stts.Shrink(e);
    else
      stts.Set(e, 0, count - k);
  }
  if (ctts.Present()) {
    for (uint32_t left = n; left && ctts.Count();) {
      const uint32_t e = ctts.Count() - 1;
      const uint32_t count = ctts.Get(e, 0);
      const uint32_t k = count < left ? count : left;
      left -= k;
      if (count == k)
        ctts.Shrink(e);
      else
        ctts.Set(e, 0, count - k);
    }
  }
  // Sync sample numbers ascend, so those past keep are all at the end.
  if (stss.Present())
    while (stss.Count() && stss.Get(stss.Count() - 1) > keep) stss.Shrink(stss.Count() - 1);
  if (sizes.Present()) sizes.Shrink(keep);
  samples = keep;
  if (samples == 0 && !sizes.Present()) fixedSize = 0;
}

void SampleTable::DropLastChunk() {
  if (chunkCounts.Empty()) return;
  // The chunk's count must be read before its entry is removed.
  DropLastSamples(chunkCounts.Back());
  chunkCounts.Shrink(chunkCounts.Size() - 1);
  chunks.Shrink(chunks.Count() - 1);
}

bool SampleTable::SetLastDuration(uint32_t d) {
  const uint32_t n = stts.Count();
  if (!n) return true;
  const uint32_t old = stts.Get(n - 1, 1);
  duration = duration - old + d;
  if (stts.Get(n - 1, 0) == 1) {
    stts.Set(n - 1, 1, d);
    return true;
  }
  // The last sample leaves its run: (5, 40) with d = 60 becomes (4, 40), (1, 60).
  if (!stts.Reserve(1)) return false;
  stts.Set(n - 1, 0, stts.Get(n - 1, 0) - 1);
  stts.Put(1, d);
  return true;
}

bool SampleTable::FinishStsc() {
  size_t entries = 0;
  for (size_t c = 0; c < chunkCounts.Size(); ++c)
    if (c == 0 || chunkCounts[c] != chunkCounts[c - 1]) ++entries;
  stsc.Clear();
  if (!stsc.Reserve(entries)) return false;
  // Chunks of 5, 5 and 3 samples give (1, 5, 1), (3, 3, 1); the second chunk is covered by the
  // first entry.
  for (size_t c = 0; c < chunkCounts.Size(); ++c)
    if (c == 0 || chunkCounts[c] != chunkCounts[c - 1]) stsc.Put((uint32_t)c + 1, chunkCounts[c], 1);
  stsc.SetPresent(true);
  return true;
}

void SampleTable::ViewOf(const SampleTable& o) {
  auto view = [](EntryTable& to, const EntryTable& from) {
    to.View(from.Data(), from.Count(), from.Words());
    // View marks a table present, so an absent one has to be marked absent again.
    to.SetPresent(from.Present());
  };
  view(stts, o.stts);
  view(ctts, o.ctts);
  cttsVersion = o.cttsVersion;
  view(stss, o.stss);
  hasStsz = o.hasStsz;
  fixedSize = o.fixedSize;
  view(sizes, o.sizes);
  samples = o.samples;
  view(stsc, o.stsc);
  view(chunks, o.chunks);
  duration = o.duration;
  lastStart = o.lastStart;
}

}  // namespace zrmp4
