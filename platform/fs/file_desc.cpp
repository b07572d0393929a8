/*
 * Holds file descriptions and the singly linked list that owns them. Descriptions are chained
 * through their own m_next, so one can be in only one list at a time. AddTail takes over a
 * description created with new, and RemoveAll, which the list's destructor also runs, deletes
 * them.
 */
#include "zr_fs.h"

CZrFileDesc::CZrFileDesc()
    : fileSize(0), videoCodec(0), audioCodec(0), width(0), height(0), frameRate(0), m_next(nullptr) {}

CZrFileDesc::CZrFileDesc(const char* url) : CZrFileDesc() { fileUrl = url; }

CZrFileDesc::~CZrFileDesc() {}

void CZrFileDesc::SetTimeS(const CZrTime* t) {
  if (t) m_timeS = *t; else m_timeS.Empty();
}
void CZrFileDesc::SetTimeS(const ZRTIME* t, uint16_t extra) {
  // An extra of 1000 or more counts as 0: 999 is kept, 1000 is not.
  if (t) m_timeS.SetTime(*t, extra < 1000 ? extra : 0); else m_timeS.Empty();
}
void CZrFileDesc::SetTimeE(const CZrTime* t) {
  if (t) m_timeE = *t; else m_timeE.Empty();
}
void CZrFileDesc::SetTimeE(const ZRTIME* t, uint16_t extra) {
  if (t) m_timeE.SetTime(*t, extra < 1000 ? extra : 0); else m_timeE.Empty();
}

CZrFileDescList::CZrFileDescList() : m_head(nullptr), m_tail(nullptr) {}
CZrFileDescList::~CZrFileDescList() { RemoveAll(); }

CZrFileDesc* CZrFileDescList::AddTail(CZrFileDesc* desc) {
  if (!desc) return nullptr;
  desc->m_next = nullptr;
  if (m_tail) m_tail->m_next = desc; else m_head = desc;
  m_tail = desc;
  return desc;
}

int CZrFileDescList::GetCount() const {
  int n = 0;
  for (CZrFileDesc* d = m_head; d; d = d->m_next) ++n;
  return n;
}

void CZrFileDescList::RemoveAll() {
  for (CZrFileDesc* d = m_head; d;) {
    // The link must be read before delete destroys the object holding it.
    CZrFileDesc* n = d->m_next;
    delete d;
    d = n;
  }
  m_head = m_tail = nullptr;
}
