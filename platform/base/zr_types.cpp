/*
 * Gives three base types their empty destructor bodies, out of line.
 */
#include "zr_types.h"

#include "zr_msg.h"

CZrObject::~CZrObject() {}

IZrState::~IZrState() {}
CZrMsg::~CZrMsg() {}
