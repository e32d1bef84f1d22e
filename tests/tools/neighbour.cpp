// A hostile neighbour of the agent for the end-to-end tests of the pass
// stamp: what another process on the host can do to the store and to the
// shared section without being the agent.
//   neighbour.exe write        writes a value into each row key ("FileSystem"
//                              and "SoftwareRunning"), as a foreign writer
//   neighbour.exe remake       deletes both row keys and makes them again,
//                              volatile, each with a value
//   neighbour.exe plant        plants a volatile subkey below each row key, so
//                              that deleting the row key fails
//   neighbour.exe forge DLL    loads DLL, writes SharedState 2 (running) into
//                              its shared section, says "forged" and keeps the
//                              library loaded until it is ended
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "contract/keytable.h"
#include "contract/shared_section.h"
#include "tools/agentdll.h"

static const uint32_t kRowKeys[] = {kKeyFileSystem, kKeySoftwareRunning};

// "SYSTEM\<path of index>" below HKEY_LOCAL_MACHINE.
static void RowKeyPath(uint32_t index, char* out, size_t size) {
  snprintf(out, size, "SYSTEM\\%s", KeyTable[index]);
}

// Creates (or opens) the key volatile and sets a 284-byte value in it.
static bool WriteForeignValue(const char* path, const char* subkey) {
  char full[64 + kKeyTableSlot];
  snprintf(full, sizeof full, "%s%s%s", path, subkey != NULL ? "\\" : "", subkey != NULL ? subkey : "");
  HKEY key;
  LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, full, 0, NULL, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, NULL, &key,
                                NULL);
  if (status == ERROR_SUCCESS) {
    BYTE data[284] = {0xEE};
    status = RegSetValueExA(key, "Neighbour0FF", 0, REG_BINARY, data, sizeof data);
    RegCloseKey(key);
  }
  if (status != ERROR_SUCCESS) fprintf(stderr, "neighbour: %s: error %ld\n", full, status);
  return status == ERROR_SUCCESS;
}

int main(int argc, char** argv) {
  char path[16 + kKeyTableSlot];
  bool ok = true;
  if (argc == 2 && (strcmp(argv[1], "write") == 0 || strcmp(argv[1], "plant") == 0)) {
    bool plant = strcmp(argv[1], "plant") == 0;
    for (uint32_t index : kRowKeys) {
      RowKeyPath(index, path, sizeof path);
      ok &= WriteForeignValue(path, plant ? "Planted" : NULL);
    }
    return ok ? 0 : 1;
  }
  if (argc == 2 && strcmp(argv[1], "remake") == 0) {
    for (uint32_t index : kRowKeys) {
      RowKeyPath(index, path, sizeof path);
      LONG status = RegDeleteTreeA(HKEY_LOCAL_MACHINE, path);
      if (status == ERROR_SUCCESS) status = RegDeleteKeyA(HKEY_LOCAL_MACHINE, path);
      if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
        fprintf(stderr, "neighbour: %s cannot be deleted: error %ld\n", path, status);
      ok &= WriteForeignValue(path, NULL);
    }
    return ok ? 0 : 1;
  }
  if (argc == 3 && strcmp(argv[1], "forge") == 0) {
    HMODULE module = LoadAgentDll(argv[2]);
    volatile uint32_t* state = module != NULL ? FindSharedState(module) : NULL;
    if (state == NULL) {
      fprintf(stderr, "neighbour: the shared section of %s cannot be reached\n", argv[2]);
      return 1;
    }
    *state = kStateRunning;
    printf("forged\n");
    fflush(stdout);
    Sleep(INFINITE);
    return 0;
  }
  fprintf(stderr, "usage: neighbour.exe write|remake|plant, or forge DLL\n");
  return 2;
}
