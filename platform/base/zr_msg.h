// State messages passed as signal parameters.
#pragma once

#include "zr_types.h"

class ZRBASE_API IZrState : public CZrObject {
public:
  IZrState() : m_state(0), m_error(0) {}
  // Out of line, so that the virtual table lives in the base library, from
  // which a Windows host imports it.
  ~IZrState() override;
  void SetState(uint32_t state) { m_state = state; }
  void SetError(int32_t error) { m_error = error; }
  uint32_t GetState() const { return m_state; }
  int32_t GetError() const { return m_error; }

protected:
  uint32_t m_state;
  int32_t m_error;
};

class ZRBASE_API CZrMsg : public IZrState {
public:
  CZrMsg() : m_param1(nullptr), m_param2(nullptr) {}
  ~CZrMsg() override;
  // Filled directly by the sender; what they point to is given by the message id.
  void* m_param1;
  void* m_param2;
};
