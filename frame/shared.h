// The shared section "hostdata" of this library; its layout is part of the
// contract that other processes read.
#ifndef TVX_SHARED_H
#define TVX_SHARED_H

#include "contract/shared_section.h"

extern SharedSection g_shared;

#endif
