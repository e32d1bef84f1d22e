// Places g_shared in the shared, writable PE section "hostdata".
#include "contract/compiler.h"
#include "frame/shared.h"

TVX_SHARED_SECTION(TVX_SHARED_SECTION_NAME) SharedSection g_shared = {};
