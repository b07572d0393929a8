// Pointer lists.
#pragma once

#include "zr_types.h"

// Ordered list of untyped element pointers, growing by blocks.
class ZRBASE_API CZrList {
public:
  explicit CZrList(int growBy = 10);
  virtual ~CZrList();
  CZrList(const CZrList&) = delete;
  CZrList& operator=(const CZrList&) = delete;

  int GetCount() const { return m_count; }
  bool IsEmpty() const { return m_count == 0; }
  // Index of the new element, or -1 when memory ran out.
  int AddTail(void* item);
  // Removes and returns the first element (null when empty). The element is
  // handed to the caller, not dropped.
  void* RemoveHead();
  // Drops every element (DestroyItem on each), leaving the list empty.
  virtual void RemoveAll();
  // Called for each element that RemoveAll drops. Does nothing here.
  virtual void DestroyItem(void** slot);
  void* GetAt(int i) const { return (i >= 0 && i < m_count) ? m_items[m_start + i] : nullptr; }
  void* operator[](int i) const { return GetAt(i); }
  void SetAt(int i, void* item) { if (i >= 0 && i < m_count) m_items[m_start + i] = item; }

private:
  void** m_items;
  int m_start;   // index of the head in m_items (RemoveHead does not move the rest)
  int m_count;
  int m_capacity;
  int m_growBy;
};

// Typed view of CZrList for element pointers of T.
template <class T>
class CZrListT : public CZrList {
public:
  explicit CZrListT(int growBy = 10) : CZrList(growBy) {}
  int AddTail(T* item) { return CZrList::AddTail(item); }
  T* RemoveHead() { return static_cast<T*>(CZrList::RemoveHead()); }
  T* GetAt(int i) const { return static_cast<T*>(CZrList::GetAt(i)); }
  T* operator[](int i) const { return GetAt(i); }
};
