#include "zr_types.h"

CZrObject::~CZrObject() {}
