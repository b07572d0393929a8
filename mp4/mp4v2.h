// Our ISO base media file layer: the libmp4v2 2.1 calls that the MP4 writer
// and reader make, with that library's names, argument shapes and observable
// behaviour, plus a few extensions of ours (marked "Extension").
//
// Writing: MP4CreateEx gives ftyp, free and a 64-bit mdat; samples are
// appended to mdat as they come; MP4Close writes moov behind mdat. Reading:
// MP4Read loads moov (and the moof headers of a fragmented file; mdat is
// never scanned) and samples are read from the file on demand. A handle is
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdio>

typedef void* MP4FileHandle;
typedef uint32_t MP4TrackId;
typedef uint32_t MP4SampleId;
typedef uint64_t MP4Timestamp;
typedef uint64_t MP4Duration;

#define MP4_INVALID_FILE_HANDLE ((MP4FileHandle)NULL)
#define MP4_INVALID_TRACK_ID ((MP4TrackId)0)
#define MP4_INVALID_SAMPLE_ID ((MP4SampleId)0)
#define MP4_INVALID_TIMESTAMP ((MP4Timestamp)-1)
#define MP4_INVALID_DURATION ((MP4Duration)-1)

#define MP4_VIDEO_TRACK_TYPE "vide"
#define MP4_AUDIO_TRACK_TYPE "soun"

// Object type of MPEG-4 audio (AAC) in the esds DecoderConfigDescriptor.
#define MP4_MPEG4_AUDIO_TYPE 0x40

// MP4CreateEx flags.
#define MP4_CREATE_64BIT_DATA 0x01  // co64 chunk offsets
#define MP4_CREATE_64BIT_TIME 0x02  // version-1 mvhd, tkhd, mdhd
// Extension: hybrid fragmented writing. While written the file is a
// fragmented MP4 (ftyp, a moov with mvex written before the first fragment,
// then moof + mdat fragments of about a second each, cut at key frames),
// readable up to its last whole fragment after a crash; MP4Close finishes
// it into a plain MP4 without moving the media (one mdat spans the
// fragments, the full moov follows), or leaves the fragmented file where a
// write of that fails.
#define MP4_CREATE_FRAGMENTED 0x100
// Extension, with MP4_CREATE_FRAGMENTED: each fragment is on the disk
// (fdatasync) before the call that wrote it returns.
#define MP4_CREATE_SYNC 0x200

// MP4Close flags.
#define MP4_CLOSE_DO_NOT_COMPUTE_BITRATE 0x01  // leave the esds bit rates as they are

extern "C" {

// ---- Writing ---------------------------------------------------------------

// Creates (truncates) fileName and writes ftyp, free and the mdat header.
// With majorBrand null the brands are "mp42" (minor 0) and ["mp42", "isom"].
// add_iods adds the 24-byte iods to moov. MP4_INVALID_FILE_HANDLE when the
// file cannot be created or its first bytes cannot be written.
MP4FileHandle MP4CreateEx(const char* fileName, uint32_t flags = 0, int add_ftyp = 1,
                          int add_iods = 1, char* majorBrand = 0, uint32_t minorVersion = 0,
                          char** compatibleBrands = 0, uint32_t compatibleBrandsCount = 0);

// The movie (mvhd) time scale, 1000 until set. Not retroactive: durations
// are converted at close. False for 0 (the old value stays) or a read handle.
bool MP4SetTimeScale(MP4FileHandle hFile, uint32_t value);

// Extension: MP4CreateEx on a stream its caller opened (a new, empty file
// open for writing at its start), so that the module's own open (its checks,
// its lock, its fault hook) is the one every segment goes through. The
// handle takes the stream over and closes it, also when it fails; name is
// kept for messages and the fault hook. Brands as MP4CreateEx's defaults.
MP4FileHandle MP4CreateFromStream(FILE* stream, const char* name, uint32_t flags = 0,
                                  int add_ftyp = 1, int add_iods = 1);

// Extension: when the file was recorded, UTC milliseconds since 1970: the
// creation and modification times of mvhd, tkhd and mdhd (to the second)
// and a ©day tag in the movie's udta with the milliseconds
// ("2026-12-31T14:36:06.123Z"). Without it the times are the creation's,
// to the second, and there is no tag. False for a time before 1970.
bool MP4SetCreationTime(MP4FileHandle hFile, int64_t utcMs);

// An H.264 video track (avc1 + avcC). sampleDuration is the duration that
// samples written with MP4_INVALID_DURATION get. A timeScale of 0 is refused
// (MP4_INVALID_TRACK_ID), as is any call on a read handle.
MP4TrackId MP4AddH264VideoTrack(MP4FileHandle hFile, uint32_t timeScale,
                                MP4Duration sampleDuration, uint16_t width, uint16_t height,
                                uint8_t AVCProfileIndication, uint8_t profile_compat,
                                uint8_t AVCLevelIndication, uint8_t sampleLenFieldSizeMinusOne);
// Append a parameter set to the avcC (an exact duplicate is skipped; at most
// 31 SPS and 255 PPS). No result, as in libmp4v2.
void MP4AddH264SequenceParameterSet(MP4FileHandle hFile, MP4TrackId trackId,
                                    const uint8_t* pSequence, uint16_t sequenceLen);
void MP4AddH264PictureParameterSet(MP4FileHandle hFile, MP4TrackId trackId,
                                   const uint8_t* pPict, uint16_t pictLen);

// An H.265 video track with sample entry "hev1" (parameter sets may also be
// in band) and an hvcC whose general fields (profile space, tier, profile,
// compatibility and constraint flags, level, chroma format, bit depths) are
// read from the first SPS added. timeScale 0 is refused.
MP4TrackId MP4AddH265VideoTrack(MP4FileHandle hFile, uint32_t timeScale,
                                MP4Duration sampleDuration, uint16_t width, uint16_t height,
                                uint8_t sampleLenFieldSizeMinusOne);
// Append a VPS, SPS or PPS (whole NAL unit, two-byte header included) to the
// hvcC arrays; exact duplicates are skipped.
void MP4AddH265VideoParameterSet(MP4FileHandle hFile, MP4TrackId trackId,
                                 const uint8_t* pVps, uint16_t vpsLen);
// profileHint, compatibilityHint and levelHint are accepted for the call
// shape only: the hvcC fields come from the SPS bytes themselves.
void MP4AddH265SequenceParameterSet(MP4FileHandle hFile, MP4TrackId trackId,
                                    uint8_t profileHint, uint32_t compatibilityHint,
                                    uint8_t levelHint, const uint8_t* pSequence,
                                    uint16_t sequenceLen);
void MP4AddH265PictureParameterSet(MP4FileHandle hFile, MP4TrackId trackId,
                                   const uint8_t* pPict, uint16_t pictLen);

// G.711 tracks: sample entry "alaw" / "ulaw" (version 0, 2 channels until
// the "...channels" property is set, 16 bits, rate timeScale), fixed sample
// duration timeScale * 20 / 1000. timeScale 0 is refused.
MP4TrackId MP4AddALawAudioTrack(MP4FileHandle hFile, uint32_t timeScale);
MP4TrackId MP4AddULawAudioTrack(MP4FileHandle hFile, uint32_t timeScale);
// An mp4a track with an esds of the given object type (MP4_MPEG4_AUDIO_TYPE
// for AAC); its bit rates and buffer size are filled in at close.
MP4TrackId MP4AddAudioTrack(MP4FileHandle hFile, uint32_t timeScale,
                            MP4Duration sampleDuration,
                            uint8_t audioType = MP4_MPEG4_AUDIO_TYPE);

// The DecoderSpecificInfo of an mp4a track (AudioSpecificConfig for AAC).
bool MP4SetTrackESConfiguration(MP4FileHandle hFile, MP4TrackId trackId,
                                const uint8_t* pConfig, uint32_t configSize);
// Only the channel counts exist as properties:
// "mdia.minf.stbl.stsd.<alaw|ulaw|mp4a>.channels" (1..65535). False for any
// other path, a sample entry that is not the track's, or a value out of range.
bool MP4SetTrackIntegerProperty(MP4FileHandle hFile, MP4TrackId trackId,
                                const char* propName, int64_t value);
// Not a libmp4v2 call: the duration that samples written with
// MP4_INVALID_DURATION get from now on.
bool MP4SetTrackFixedSampleDuration(MP4FileHandle hFile, MP4TrackId trackId,
                                    MP4Duration duration);

// Extension: where the track's presentation begins, written as an edit
// list at close (and, in a file written as fragments, into its moov from the
// next fragment on). emptyDuration movie ticks of nothing come first (a track
// that starts after the others); mediaStart track ticks of the track's own
// media are not shown (an encoder's priming, pictures decoded before the
// first one shown). Both 0 (the default): no edit list. False for a bad
// handle or track.
bool MP4SetTrackPresentation(MP4FileHandle hFile, MP4TrackId trackId, MP4Duration emptyDuration,
                             MP4Duration mediaStart);

// Takes one sample. Samples are gathered per track into chunks of about a
// second (or 1024 samples, or 4 MiB) that are appended to mdat whole; the
// tables describe only chunks that reached the file. A duration of
// MP4_INVALID_DURATION takes the track's fixed duration (0 when it has
// none). False, with nothing taken, when the sample cannot be recorded
// whole: no memory for it or its table entries, a duration beyond 32 bits,
// or a bad handle or track. False too when the chunk that this sample
// completed could not be written: that chunk's samples are lost, the first
// error is kept (MP4GetFileError) and the file takes no further samples, so
// that what it holds stays consistent up to the last whole chunk.
bool MP4WriteSample(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pBytes,
                    uint32_t numBytes, MP4Duration duration = MP4_INVALID_DURATION,
                    MP4Duration renderingOffset = 0, bool isSyncSample = true);

// Closes the file and frees the handle. For a written file: the last chunks,
// the esds bit rates, the mdat size and moov behind mdat (an empty mdat is
// removed). When moov does not fit on a full disk, the last chunks are given
// up and the file cut back until a moov describing what remains fits.
// Extension: libmp4v2 answers nothing; ours answers the first error of the
// output file (0, -22 disk full, -21 any other failure), including those of
// the close itself, and 0 for a read handle or a null handle.
int MP4Close(MP4FileHandle hFile, uint32_t flags = 0);

// Extension: the first error of a written file's output (0 when none, -22
// for a full disk, -21 for any other failure); 0 for a read handle.
int MP4GetFileError(MP4FileHandle hFile);

// ---- Reading ---------------------------------------------------------------

// Opens fileName and loads its moov (and, for a fragmented file, its
// fragments' headers). MP4_INVALID_FILE_HANDLE for a file that cannot be
// opened, has no moov or whose boxes cannot be parsed.
MP4FileHandle MP4Read(const char* fileName);

// Extension: why MP4ReadWithResult / MP4ReadMemory gave no handle.
enum {
  MP4_READ_OK = 0,
  MP4_READ_OPEN_FAILED = 1,  // the file cannot be opened
  MP4_READ_NO_MOOV = 2,      // no moov box (a recording that was never closed)
  MP4_READ_FRAGMENTED = 3,   // no longer answered: fragmented files are read
  MP4_READ_DAMAGED = 4,      // the boxes or sample tables are inconsistent
};
// Extension: MP4Read that says why it failed in *result (may be null).
MP4FileHandle MP4ReadWithResult(const char* fileName, int* result);
// Extension: MP4ReadWithResult on a stream already opened for reading (the
// caller's one way of opening files, with its checks); the handle takes
// the stream and closes it, also when it gives no handle.
MP4FileHandle MP4ReadStream(FILE* file, int* result);
// Extension: reads a whole file held in memory; the bytes must outlive the
// handle (samples are read from them). Used by the fuzz targets.
MP4FileHandle MP4ReadMemory(const uint8_t* data, size_t size, int* result);

// Tracks of all kinds when type is null (type and subType filter otherwise).
uint32_t MP4GetNumberOfTracks(MP4FileHandle hFile, const char* type = NULL,
                              uint8_t subType = 0);
// The id of the index-th track (file order) of that type; 0 out of range.
MP4TrackId MP4FindTrackId(MP4FileHandle hFile, uint16_t index, const char* type = NULL,
                          uint8_t subType = 0);
// The hdlr handler type ("vide", "soun", ...); null for an unknown track.
const char* MP4GetTrackType(MP4FileHandle hFile, MP4TrackId trackId);
// The mdhd time scale; 0 for an unknown track.
uint32_t MP4GetTrackTimeScale(MP4FileHandle hFile, MP4TrackId trackId);
// The four characters of the track's only sample entry ("avc1", "hev1",
// "hvc1", "mp4a", "alaw", "ulaw", ...); null unless there is exactly one
// entry. Owned by the handle: not freed.
const char* MP4GetTrackMediaDataName(MP4FileHandle hFile, MP4TrackId trackId);

// avcC parameter sets: arrays of count + 1 slots ended by a null pointer and
// a size of 0; each set and each array is freed with MP4Free. True with all
// four outputs null on a track that is not avc1; false for a bad track.
bool MP4GetTrackH264SeqPictHeaders(MP4FileHandle hFile, MP4TrackId trackId,
                                   uint8_t*** pSeqHeaders, uint32_t** pSeqHeaderSize,
                                   uint8_t*** pPictHeader, uint32_t** pPictHeaderSize);
// lengthSizeMinusOne + 1 of the avcC; false when the track has none.
bool MP4GetTrackH264LengthSize(MP4FileHandle hFile, MP4TrackId trackId, uint32_t* pLength);
// hvcC arrays, the same way (VPS first). True with all outputs null on a
// track that is neither hvc1 nor hev1.
bool MP4GetTrackH265SeqPictHeaders(MP4FileHandle hFile, MP4TrackId trackId,
                                   uint8_t*** pVideoHeaders, uint32_t** pVideoHeaderSize,
                                   uint8_t*** pSeqHeaders, uint32_t** pSeqHeaderSize,
                                   uint8_t*** pPictHeader, uint32_t** pPictHeaderSize);
// lengthSizeMinusOne + 1 of the hvcC; false when the track has none.
bool MP4GetTrackH265LengthSize(MP4FileHandle hFile, MP4TrackId trackId, uint32_t* pLength);

// For object type 0x40 only: the audio object type of the
// DecoderSpecificInfo (first 5 bits; 31 means 32 + the next 6 bits); else 0.
uint8_t MP4GetTrackAudioMpeg4Type(MP4FileHandle hFile, MP4TrackId trackId);
// The channel count, or -1 for a track without an audio sample entry. For
// AAC the AudioSpecificConfig's channel configuration where it gives one
// (ISO writers leave 2 in the sample entry of a mono track); else the
// sample entry's count.
int MP4GetTrackAudioChannels(MP4FileHandle hFile, MP4TrackId trackId);
// The DecoderSpecificInfo bytes (freed with MP4Free); false when the track
// has none (*ppConfig null, *pConfigSize 0).
bool MP4GetTrackESConfiguration(MP4FileHandle hFile, MP4TrackId trackId, uint8_t** ppConfig,
                                uint32_t* pConfigSize);
// The esds average bit rate if not 0, else bytes * 8000 / duration in ms.
uint32_t MP4GetTrackBitRate(MP4FileHandle hFile, MP4TrackId trackId);
// One stts entry: its delta; several: MP4_INVALID_DURATION; none: 0.
MP4Duration MP4GetTrackFixedSampleDuration(MP4FileHandle hFile, MP4TrackId trackId);
// Sample count and mdhd duration (track ticks) of a track.
MP4SampleId MP4GetTrackNumberOfSamples(MP4FileHandle hFile, MP4TrackId trackId);
MP4Duration MP4GetTrackDuration(MP4FileHandle hFile, MP4TrackId trackId);
// The largest sample of the track in bytes.
uint32_t MP4GetTrackMaxSampleSize(MP4FileHandle hFile, MP4TrackId trackId);
// The size of sample sampleId (from 1) in bytes; 0 for an unknown track or
// a sample number outside the track.
uint32_t MP4GetSampleSize(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId);
// Picture size of the visual sample entry, 0 for a track without one.
uint16_t MP4GetTrackVideoWidth(MP4FileHandle hFile, MP4TrackId trackId);
uint16_t MP4GetTrackVideoHeight(MP4FileHandle hFile, MP4TrackId trackId);
// Samples per second from the sample count and the mdhd duration; 0 when
// the duration is 0.
double MP4GetTrackVideoFrameRate(MP4FileHandle hFile, MP4TrackId trackId);

// The mvhd time scale and duration (movie ticks).
uint32_t MP4GetTimeScale(MP4FileHandle hFile);
MP4Duration MP4GetDuration(MP4FileHandle hFile);

// Reads sample sampleId (from 1). With *ppBytes null the bytes are
// allocated (free with MP4Free); else *ppBytes is the caller's buffer of
// *pNumBytes bytes and false is answered when the sample does not fit.
// Outputs: decoding time, stts delta, ctts offset (0 without ctts), sync
// (true without stss). False for sample 0, beyond the count, or a sample
// whose bytes lie outside the file.
bool MP4ReadSample(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId,
                   uint8_t** ppBytes, uint32_t* pNumBytes, MP4Timestamp* pStartTime = NULL,
                   MP4Duration* pDuration = NULL, MP4Duration* pRenderingOffset = NULL,
                   bool* pIsSyncSample = NULL);
// The sample that holds time when (track ticks): a time exactly at the end
// gives count + 1, beyond it 0. With wantSyncSample, the next sync sample at
// or after it (0 when none; the same sample without stss).
MP4SampleId MP4GetSampleIdFromTime(MP4FileHandle hFile, MP4TrackId trackId, MP4Timestamp when,
                                   bool wantSyncSample = false);

// Extension: the last sync sample before sampleId (any sampleId beyond the
// count asks for the last one); sampleId - 1 without stss, 0 when none.
MP4SampleId MP4GetSyncSampleBefore(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId);

// Extension: where the track's presentation starts by its edit list:
// *mediaTime is the media time (track ticks) shown first, the first edit
// that is not empty; *delay the empty edits before it, in track ticks (the
// track starts that much later). Both 0 without an edit list. False for an
// unknown track.
bool MP4GetTrackEditStart(MP4FileHandle hFile, MP4TrackId trackId, MP4Timestamp* mediaTime,
                          MP4Duration* delay);
// The object type of the track's esds (0x40 MPEG-4 audio, 0x6B MPEG-1
// audio, ...); 0 without an esds.
uint8_t MP4GetTrackEsdsObjectTypeId(MP4FileHandle hFile, MP4TrackId trackId);
// Extension: the sample size field of an audio sample entry (bits per
// sample of PCM); 0 for a track without one.
uint16_t MP4GetTrackAudioSampleBits(MP4FileHandle hFile, MP4TrackId trackId);
// Extension: consecutive samples from sampleId that lie in its chunk, at
// most maxSamples of them lasting at most maxDuration (track ticks) but at
// least one (tiny samples, such as PCM stored one sample per entry, are
// read as one run): their count and bytes. False for no sample.
bool MP4GetSampleRun(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId, uint32_t maxSamples,
                     MP4Duration maxDuration, uint32_t* pNumSamples, uint32_t* pNumBytes);
// Extension: reads numSamples samples from sampleId, as MP4GetSampleRun
// gave them, into pBytes (capacity bytes): the decoding time of the first
// and the duration of all. False when they are not that run or not all in
// the file.
bool MP4ReadSampleRun(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId, uint32_t numSamples,
                      uint8_t* pBytes, uint32_t capacity, uint32_t* pNumBytes, MP4Timestamp* pStartTime,
                      MP4Duration* pDuration);

// Extension: the times of a sample without its bytes (as MP4ReadSample
// gives them). False for sample 0 or beyond the count.
bool MP4GetSampleTime(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId, MP4Timestamp* pStartTime,
                      MP4Duration* pDuration, MP4Duration* pRenderingOffset);

// Extension: whether the file is fragmented (moov with mvex, samples in
// moof fragments). Its fragments are read as they come: the samples of a
// torn last fragment that lie whole in the file are read, the rest not.
bool MP4IsFragmented(MP4FileHandle hFile);
// Extension: for a fragmented file that is still being written, takes the
// fragments (and the rest of a torn one) that reached the file since; the
// number of new samples, 0 when none, -1 when the file cannot be read. The
// sample numbers read so far keep their meaning.
int MP4RefreshFragments(MP4FileHandle hFile);

// Extension: writes outName, a plain MP4 with every whole sample of inName
// (a fragmented file: a killed recording's or another writer's; or a plain
// one) with its times and sync flags, the tracks interleaved by time;
// inName is only read. 0 on success; -20 when inName cannot be read (a file
// with neither moov nor fragments, whose sample boundaries are written
// nowhere, among them), -10 when it has no track that can be copied, -21 or
// -22 when outName cannot be written (and is removed). why (may be null)
// says what went wrong, or which track was left out.
int MP4Finalize(const char* inName, const char* outName, char* why, size_t whySize);

// Extension: when the file was recorded, UTC milliseconds since 1970: a
// ©day tag's time with its milliseconds where it agrees with mvhd's
// creation time to the second (or mvhd has none), else mvhd's creation
// time to the second; 0 when the file says neither.
int64_t MP4GetRecordedTimeMs(MP4FileHandle hFile);

// A text describing one track (or every track, one line each, for
// MP4_INVALID_TRACK_ID), freed with MP4Free; null for an unknown track.
// Video: "%u\tvideo\t%s, %.3f secs, %u kbps, %ux%u @ %f fps\n";
// audio: "%u\taudio\t%s, %.3f secs, %u kbps, %u Hz\n".
char* MP4Info(MP4FileHandle hFile, MP4TrackId trackId = MP4_INVALID_TRACK_ID);

// Frees what the layer allocated (sample bytes, parameter sets and their
// arrays, MP4Info texts, ES configurations). Null is ignored.
void MP4Free(void* p);

}  // extern "C"
