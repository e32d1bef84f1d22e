// The table of real Windows and utility-library calls behind the seam.
#include "platform/platform.h"

#include <stdlib.h>

// The native key query of ntdll, which the Windows headers leave out.
extern "C" NTSYSAPI NTSTATUS NTAPI NtQueryKey(HANDLE key, ULONG infoClass, PVOID info, ULONG length,
                                              PULONG resultLength);

namespace {

// Binds each slot of the platform table to a real Windows, C runtime or utility-library function
// and keeps the live table that callers go through. The constant table is never written; g_plat
// starts as a copy of it, so an entry replaced there leaves the original intact for PlatReset. The
// two heap wrappers are malloc and free, so a block from memAlloc goes back through memFree.
void* HeapAllocate(size_t size) { return malloc(size); }
void HeapRelease(void* block) { free(block); }

const PlatformTable kRealCalls = {
    RegOpenKeyA,
    RegOpenKeyExA,
    RegCreateKeyExA,
    RegQueryValueExA,
    RegSetValueExA,
    RegDeleteKeyA,
    RegDeleteValueA,
    RegEnumKeyExA,
    RegCloseKey,

    CreateEventA,
    SetEvent,
    WaitForSingleObject,
    GetTickCount,
    CreateThread,
    CreateMutexA,
    OpenMutexA,
    ReleaseMutex,
    CloseHandle,
    GetLastError,

    GetVersionExA,
    GlobalMemoryStatusEx,
    GetLocalTime,
    GetSystemTime,
    GetPrivateProfileStringA,
    GetPrivateProfileIntA,
    UuidCreate,
    NetShareEnum,
    NetApiBufferFree,

    WSAStartup,
    socket,
    bind,
    closesocket,

    HeapAllocate,
    HeapRelease,

    TvxMgmtReportError,
    TvxMgmtReportErrorDebug,
    IsTerminalServicesEnabled,
    MakeGlobalMutex,
    IsAppliance,
    GetTaskList,
    SetRemoveableDrivePresent,
    InitSMBIOS,
    IsSMBIOSAvailable,
    SmbGetRecordByType,
    DeinitSMBIOS,
    GetCommunityString,
    SnmpMutexWaitTimed,
    SnmpMutexRelease,
    TvxSnmpAlloc,

    NtOpenFile,
    NtQuerySystemInformation,
    RegEnumValueA,

    // File-system collector.
    GetLogicalDriveStringsA,
    GetDriveTypeA,
    GetVolumeInformationA,
    GetDiskFreeSpaceA,
    GetDiskFreeSpaceExA,
    GetSystemDirectoryA,
    LoadLibraryExA,
    GetProcAddress,
    FreeLibrary,
    OpenSCManagerA,
    OpenServiceA,
    QueryServiceStatus,
    CloseServiceHandle,
    OpenEventA,
    SnmpUtilVarBindListFree,

    // Client inventory.
    NetShareGetInfo,
    MultiByteToWideChar,
    WideCharToMultiByte,
    ExpandEnvironmentStringsA,
    FindFirstFileA,
    FindNextFileA,
    FindClose,
    DeleteFileA,
    inet_addr,
    CreateFileA,
    ReadFile,

    GetModuleHandleExA,
    FindResourceExA,
    LoadResource,
    LockResource,
    SizeofResource,
    GetCurrentProcess,

    FreeLibraryAndExitThread,

    NtQueryKey,

    GetSystemTimeAsFileTime,
    GetCurrentProcessId,
    GetProcessTimes,

    GetCurrentThreadId,
};

}  // namespace

PlatformTable g_plat = kRealCalls;

const PlatformTable* PlatDefault(void) { return &kRealCalls; }

// Overwrites the whole table without a lock, so no other thread may be calling through g_plat
// meanwhile.
void PlatReset(void) { g_plat = kRealCalls; }
