// Places g_shared in the shared, writable PE section "hostdata". Both MinGW
// and MSVC take this form; the section must hold initialised data, or the
// compilers put the variable into .bss instead.
#include "frame/shared.h"

#if defined(_MSC_VER)
#pragma data_seg("hostdata")
SharedSection g_shared = {};
#pragma data_seg()
#pragma comment(linker, "/SECTION:hostdata,RWS")
#else
__attribute__((section("hostdata"), shared)) SharedSection g_shared = {};
#endif
