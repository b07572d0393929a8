// The interfaces through which a host reaches the module's objects. The order
// of the virtual operations is part of the module's boundary: do not reorder.
#pragma once

#include "media_desc.h"
#include "packet.h"
#include "zr_mutex.h"
#include "zr_result.h"
#include "zr_signal.h"
#include "zr_string.h"
#include "zr_time.h"
#include "zr_url.h"

// Reference counting, name and format.
class IZrInterface : public CZrObject {
public:
  IZrInterface();
  virtual ~IZrInterface();
  IZrInterface(const IZrInterface&) = delete;
  IZrInterface& operator=(const IZrInterface&) = delete;

  virtual uint32_t AddRef();
  // This form never destroys the object; the local file writers and readers
  // replace it with one that destroys the object at zero.
  virtual uint32_t Release();
  virtual const char* GetName() = 0;
  virtual const char* GetFormat() = 0;

  // Every object of the module starts zero-filled.
  static void* operator new(size_t size);
  static void operator delete(void* p);

protected:
  // The destroying form of Release, for the classes that use it.
  uint32_t ReleaseAndDestroy();

  CZrMutex m_lock;   // guards m_refs
  int32_t m_refs;
};

// A source of packets: implemented by the readers.
class IZrStream : public IZrInterface {
public:
  IZrStream();
  virtual ~IZrStream();

  const char* GetName() override { return "IZrStream"; }

  virtual int SetUrl(const char* text);
  virtual int Open(const CZrUrl* url);
  virtual int Reserved1();
  virtual int Reserved2();
  virtual int Close();
  virtual int Attach(CZrObject* subscriber, ZrHandler handler);
  virtual int Detach(CZrObject* subscriber, ZrHandler handler);
  virtual int Reserved3();
  // Out: a copy of the media description that belongs to the caller.
  virtual int GetMediaDesc(CZrMediaDesc** out);
  // Out: the latest key frame with a reference for the caller.
  virtual int GetKeyFrame(CPacket** out);
  virtual int Reserved4();
  virtual int Reserved5();
  virtual int SetString(const char* text);
  virtual int Reserved6();
  virtual int Reserved7();
  virtual int Pause();
  virtual int Resume();
  virtual int SetDirection(int32_t direction);
  virtual int Reserved8();
  virtual int Reserved9();
  virtual int Reserved10();
  virtual int Reserved11();
  virtual int Reserved12();
  virtual int Reserved13();
  // Seconds from the file's start to the time moved to, or 0.
  virtual uint32_t Seek(const CZrTime* time);
  virtual bool IsPaused();
  virtual int Reserved14();
  virtual int Reserved15();
  virtual int Reserved16();
  virtual int Reserved17();
  virtual int GetFrameCount(int64_t* out);
  virtual int SeekFrame(uint32_t frame);
  virtual int SeekRatio(float ratio);
  virtual bool IsIndexed();
  virtual int LocateFrame(uint32_t frame);
  virtual int ReadLocatedFrame(CPacket** out);
  virtual int ReadNextFrame(CPacket** out);
  virtual int Reserved18();
  virtual int Reserved19();

protected:
  enum { STATE_PAUSED = 0x40 };

  CZrUrl m_url;          // the source URL given to the stream
  CZrString m_text;      // set by SetString; never read by the module
  IZrSignal m_signal;    // subscribers of the stream's events
  CZrMutex m_stateLock;  // guards m_state
  uint64_t m_state;      // flags; STATE_PAUSED
};

// A file writer.
class IZrStreamFileW : public IZrInterface {
public:
  IZrStreamFileW();
  virtual ~IZrStreamFileW();

  const char* GetName() override { return "IZrStreamFileW"; }

  // Default: stores the path as the writer's URL and returns 0.
  virtual int Open(const char* path, uint32_t sizeLimitMiB, uint32_t timeLimitS,
                   uint32_t namingMode);
  // The packet stays the caller's.
  virtual int WriteFrame(CPacket*& packet) = 0;
  virtual int Close() = 0;
  virtual int Attach(CZrObject* subscriber, ZrHandler handler);
  virtual int Detach(CZrObject* subscriber, ZrHandler handler);
  // Default: returns 0 and does nothing.
  virtual int SetSplit(uint8_t split);
  // The factory's URL the writer was made from, whose keys it may read
  // ("sync=1" of the MP4 writer). Not virtual: the table stays as it is.
  void SetFactoryUrl(const char* url) { m_url = url; }

protected:
  uint8_t m_waitKeyFrame;  // while set, packets are dropped until one may start a recording
  CZrUrl m_url;
  IZrSignal m_signal;
};
