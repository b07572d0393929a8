#include "zr_list.h"

#include <cstdlib>
#include <cstring>

CZrList::CZrList(int growBy)
    : m_items(nullptr), m_start(0), m_count(0), m_capacity(0), m_growBy(growBy > 0 ? growBy : 10) {}

CZrList::~CZrList() {
  // Derived lists drop their elements in their own destructors; here only
  // the slots are freed.
  free(m_items);
}

int CZrList::AddTail(void* item) {
  if (m_start + m_count == m_capacity) {
    if (m_start > 0 && m_start >= m_count) {
      // Reuse the room left at the front by RemoveHead.
      memmove(m_items, m_items + m_start, sizeof(void*) * (size_t)m_count);
      m_start = 0;
    } else {
      int grow = m_capacity / 2 > m_growBy ? m_capacity / 2 : m_growBy;
      if (m_capacity > 0x3FFFFFFF - grow) return -1;
      void** items = static_cast<void**>(realloc(m_items, sizeof(void*) * (size_t)(m_capacity + grow)));
      if (!items) return -1;
      m_items = items;
      m_capacity += grow;
    }
  }
  m_items[m_start + m_count] = item;
  return m_count++;
}

void* CZrList::RemoveHead() {
  if (m_count == 0) return nullptr;
  void* item = m_items[m_start];
  ++m_start;
  if (--m_count == 0) m_start = 0;
  return item;
}

void CZrList::RemoveAll() {
  for (int i = 0; i < m_count; ++i) DestroyItem(&m_items[m_start + i]);
  m_count = 0;
  m_start = 0;
}

void CZrList::DestroyItem(void**) {}
