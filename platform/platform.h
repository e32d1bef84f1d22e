// The platform seam. Every call that tvxmhost makes into Windows or into the
// utility library goes through the table g_plat, which holds the real calls.
// A test may point any entry elsewhere (a virtual clock, a fake version
// structure, a failing registry call) and restore the table afterwards with
// PlatReset().
#ifndef TVX_PLATFORM_H
#define TVX_PLATFORM_H

#include <winsock2.h>
#include <windows.h>
#include <lm.h>
#include <rpc.h>
#include <winternl.h>
#include <winsvc.h>
#include <snmp.h>
#include <stdint.h>

#include "zqhstutl/zqhstutl.h"

struct PlatformTable {
  // Registry.
  LONG(WINAPI* regOpenKey)(HKEY key, LPCSTR subKey, PHKEY result);
  LONG(WINAPI* regOpenKeyEx)(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
  LONG(WINAPI* regCreateKeyEx)(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR className, DWORD options,
                               REGSAM access, LPSECURITY_ATTRIBUTES security, PHKEY result,
                               LPDWORD disposition);
  LONG(WINAPI* regQueryValueEx)(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                LPDWORD size);
  LONG(WINAPI* regSetValueEx)(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                              DWORD size);
  LONG(WINAPI* regDeleteKey)(HKEY key, LPCSTR subKey);
  LONG(WINAPI* regDeleteValue)(HKEY key, LPCSTR name);
  LONG(WINAPI* regEnumKeyEx)(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved,
                             LPSTR className, LPDWORD classSize, PFILETIME lastWrite);
  LONG(WINAPI* regCloseKey)(HKEY key);

  // Kernel objects, waits and time.
  HANDLE(WINAPI* createEvent)(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                              LPCSTR name);
  BOOL(WINAPI* setEvent)(HANDLE event);
  DWORD(WINAPI* waitForSingleObject)(HANDLE handle, DWORD milliseconds);
  DWORD(WINAPI* getTickCount)(void);
  HANDLE(WINAPI* createThread)(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize,
                               LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                               LPDWORD threadId);
  HANDLE(WINAPI* createMutex)(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCSTR name);
  HANDLE(WINAPI* openMutex)(DWORD access, BOOL inherit, LPCSTR name);
  BOOL(WINAPI* releaseMutex)(HANDLE mutex);
  BOOL(WINAPI* closeHandle)(HANDLE handle);
  DWORD(WINAPI* getLastError)(void);

  // System information.
  BOOL(WINAPI* getVersionEx)(LPOSVERSIONINFOA info);
  BOOL(WINAPI* globalMemoryStatusEx)(LPMEMORYSTATUSEX status);
  void(WINAPI* getLocalTime)(LPSYSTEMTIME time);
  void(WINAPI* getSystemTime)(LPSYSTEMTIME time);
  DWORD(WINAPI* getPrivateProfileString)(LPCSTR section, LPCSTR key, LPCSTR defaultText, LPSTR buffer,
                                         DWORD size, LPCSTR fileName);
  UINT(WINAPI* getPrivateProfileInt)(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName);
  RPC_STATUS(RPC_ENTRY* uuidCreate)(UUID* uuid);
  NET_API_STATUS(NET_API_FUNCTION* netShareEnum)(LMSTR server, DWORD level, LPBYTE* buffer,
                                                 DWORD preferredLength, LPDWORD entriesRead,
                                                 LPDWORD totalEntries, LPDWORD resumeHandle);
  NET_API_STATUS(NET_API_FUNCTION* netApiBufferFree)(LPVOID buffer);

  // Windows Sockets.
  int(WSAAPI* wsaStartup)(WORD version, LPWSADATA data);
  SOCKET(WSAAPI* socketCreate)(int family, int type, int protocol);
  int(WSAAPI* socketBind)(SOCKET s, const struct sockaddr* address, int length);
  int(WSAAPI* socketClose)(SOCKET s);

  // Heap of the gathered lists.
  void* (*memAlloc)(size_t size);
  void (*memFree)(void* block);

  // The utility library (zqhstutl.dll).
  void (*reportError)(uint32_t code, const char* text, uint32_t detail);
  void (*reportErrorDebug)(uint32_t code, const char* text, uint32_t detail);
  int (*isTerminalServicesEnabled)(void);
  void (*makeGlobalMutex)(const char* baseName, char* buffer);
  int (*isAppliance)(void);
  void* (*getTaskList)(uint32_t* count);
  void (*setRemoveableDrivePresent)(void);
  int (*initSmbios)(void);
  int (*isSmbiosAvailable)(void);
  int (*smbGetRecordByType)(uint8_t type, int instance, const uint8_t** record);
  void (*deinitSmbios)(void);
  void (*getCommunityString)(char* buffer, uint32_t size, uint32_t* flags);
  // The suite's SNMP lock, waited for at most timeoutMs: 0 when held, else
  // WAIT_TIMEOUT or the error why it cannot be made.
  uint32_t (*snmpMutexWait)(uint32_t timeoutMs);
  void (*snmpMutexRelease)(void);
  void* (*tvxSnmpAlloc)(uint32_t size);

  // Processor utilisation (cpu/): the NT native interface that answers the
  // processor count and times, and the value names of the hardware
  // inventory's processor key.
  NTSTATUS(NTAPI* ntOpenFile)(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                              PIO_STATUS_BLOCK ioStatus, ULONG shareAccess, ULONG openOptions);
  NTSTATUS(NTAPI* ntQuerySystemInformation)(SYSTEM_INFORMATION_CLASS infoClass, PVOID buffer,
                                            ULONG length, PULONG returnLength);
  LONG(WINAPI* regEnumValue)(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved,
                             LPDWORD type, LPBYTE data, LPDWORD dataSize);

  // File-system collector: logical drives, drive types, volume information,
  // the cluster size and the byte totals of free space.
  DWORD(WINAPI* getLogicalDriveStrings)(DWORD length, LPSTR buffer);
  UINT(WINAPI* getDriveType)(LPCSTR root);
  BOOL(WINAPI* getVolumeInformation)(LPCSTR root, LPSTR label, DWORD labelSize, LPDWORD serial,
                                     LPDWORD maxComponentLength, LPDWORD flags, LPSTR fileSystem,
                                     DWORD fileSystemSize);
  BOOL(WINAPI* getDiskFreeSpace)(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                                 LPDWORD freeClusters, LPDWORD totalClusters);
  BOOL(WINAPI* getDiskFreeSpaceEx)(LPCSTR root, PULARGE_INTEGER freeToCaller,
                                   PULARGE_INTEGER totalBytes, PULARGE_INTEGER totalFreeBytes);
  // The MIB status collector: the SNMP manager library and its functions,
  // the SNMP service's state, the web agent's event, and the release of
  // variable-binding lists.
  UINT(WINAPI* getSystemDirectory)(LPSTR buffer, UINT size);
  HMODULE(WINAPI* loadLibraryEx)(LPCSTR fileName, HANDLE file, DWORD flags);
  FARPROC(WINAPI* getProcAddress)(HMODULE module, LPCSTR name);
  BOOL(WINAPI* freeLibrary)(HMODULE module);
  SC_HANDLE(WINAPI* openSCManager)(LPCSTR machine, LPCSTR database, DWORD access);
  SC_HANDLE(WINAPI* openService)(SC_HANDLE manager, LPCSTR name, DWORD access);
  BOOL(WINAPI* queryServiceStatus)(SC_HANDLE service, LPSERVICE_STATUS status);
  BOOL(WINAPI* closeServiceHandle)(SC_HANDLE handle);
  HANDLE(WINAPI* openEvent)(DWORD access, BOOL inherit, LPCSTR name);
  VOID(SNMP_FUNC_TYPE* snmpUtilVarBindListFree)(SnmpVarBindList* list);

  // Client inventory: the NETLOGON share and the drop directory's files,
  // and the client addresses (the client table's values are enumerated with
  // regEnumValue above).
  NET_API_STATUS(NET_API_FUNCTION* netShareGetInfo)(LMSTR server, LMSTR name, DWORD level,
                                                    LPBYTE* buffer);
  int(WINAPI* multiByteToWideChar)(UINT codePage, DWORD flags, LPCCH text, int length, LPWSTR wide,
                                   int wideLength);
  int(WINAPI* wideCharToMultiByte)(UINT codePage, DWORD flags, LPCWCH wide, int wideLength,
                                   LPSTR text, int length, LPCCH defaultChar, LPBOOL usedDefault);
  DWORD(WINAPI* expandEnvironmentStrings)(LPCSTR text, LPSTR expanded, DWORD size);
  HANDLE(WINAPI* findFirstFile)(LPCSTR pattern, LPWIN32_FIND_DATAA found);
  BOOL(WINAPI* findNextFile)(HANDLE search, LPWIN32_FIND_DATAA found);
  BOOL(WINAPI* findClose)(HANDLE search);
  BOOL(WINAPI* deleteFile)(LPCSTR path);
  unsigned long(WSAAPI* inetAddr)(const char* text);
  // A client file held open while its keys are read, and read whole.
  HANDLE(WINAPI* createFile)(LPCSTR path, DWORD access, DWORD shareMode,
                             LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                             HANDLE templateFile);
  BOOL(WINAPI* readFile)(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read,
                         LPOVERLAPPED overlapped);

  // Running-software collector: the process trap texts among the string
  // resources of the library's own module, and the process handle on which
  // the worker pauses after each trap.
  BOOL(WINAPI* getModuleHandleEx)(DWORD flags, LPCSTR name, HMODULE* module);
  HRSRC(WINAPI* findResourceEx)(HMODULE module, LPCSTR type, LPCSTR name, WORD language);
  HGLOBAL(WINAPI* loadResource)(HMODULE module, HRSRC resource);
  LPVOID(WINAPI* lockResource)(HGLOBAL resource);
  DWORD(WINAPI* sizeofResource)(HMODULE module, HRSRC resource);
  HANDLE(WINAPI* getCurrentProcess)(void);

  // The worker's end: it gives back its own reference to the library and
  // ends the thread, never returning into code that may be unmapped.
  void(WINAPI* freeLibraryAndExitThread)(HMODULE module, DWORD exitCode);

  // The store's registry links: the full name of an open key
  // (KeyNameInformation), which tells a key opened through a link from the
  // key at the path asked for.
  NTSTATUS(NTAPI* ntQueryKey)(HANDLE key, ULONG infoClass, PVOID info, ULONG length,
                              PULONG resultLength);

  // The pass stamp: the time a pass ends, and the process that runs it
  // (its id and when it was made, with getCurrentProcess above).
  void(WINAPI* getSystemTimeAsFileTime)(LPFILETIME time);
  DWORD(WINAPI* getCurrentProcessId)(void);
  BOOL(WINAPI* getProcessTimes)(HANDLE process, LPFILETIME created, LPFILETIME exited, LPFILETIME kernel,
                                LPFILETIME user);

  // The thread that keeps a pass's store keys (no other thread uses them).
  DWORD(WINAPI* getCurrentThreadId)(void);
};

// The table in use. Library code calls only through it.
extern PlatformTable g_plat;

// The table of real calls.
const PlatformTable* PlatDefault(void);
// Points every entry of g_plat back at the real calls.
void PlatReset(void);

#endif
