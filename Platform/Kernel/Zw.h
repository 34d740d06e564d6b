// Object manager and system services: references and kernel handles, object
// directories, the registry keys under \Registry and files under the system
// root. Registry and file calls require PASSIVE_LEVEL.
#pragma once

#include "Platform/Kernel/Io.h"
#include "Platform/Registry/RegistryTypes.h"

// ---- References and handles ----
void ObReferenceObject(PVOID object);
// The last reference of a file object sends its close request.
void ObDereferenceObject(PVOID object);
inline void ObfReferenceObject(PVOID object) { ObReferenceObject(object); }
inline void ObfDereferenceObject(PVOID object) { ObDereferenceObject(object); }
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                   KPROCESSOR_MODE accessMode, PVOID* object, PVOID handleInformation);
NTSTATUS ObReferenceObjectByPointer(PVOID object, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                    KPROCESSOR_MODE accessMode);
NTSTATUS ZwClose(HANDLE handle);
// Clears the object's permanent flag: its name goes when its last handle closes.
NTSTATUS ZwMakeTemporaryObject(HANDLE handle);

// ---- Object directories ----
// Permanent with OBJ_PERMANENT; an existing name gives
// STATUS_OBJECT_NAME_COLLISION, or opens it with OBJ_OPENIF
// (STATUS_OBJECT_NAME_EXISTS).
NTSTATUS ZwCreateDirectoryObject(PHANDLE directoryHandle, ACCESS_MASK desiredAccess,
                                 POBJECT_ATTRIBUTES objectAttributes);
NTSTATUS ZwOpenDirectoryObject(PHANDLE directoryHandle, ACCESS_MASK desiredAccess,
                               POBJECT_ATTRIBUTES objectAttributes);
NTSTATUS ZwOpenSymbolicLinkObject(PHANDLE linkHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes);
NTSTATUS ZwQuerySymbolicLinkObject(HANDLE linkHandle, PUNICODE_STRING linkTarget, PULONG returnedLength);

// ---- Registry: "\Registry\Machine\..." and "\Registry\User\..." ----
enum KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
};
struct KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;   // bytes
    WCHAR Name[1];
};
struct KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;   // from the start of the record
    ULONG DataLength;
    ULONG NameLength;   // bytes
    WCHAR Name[1];
};
struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
};
using PKEY_VALUE_BASIC_INFORMATION = KEY_VALUE_BASIC_INFORMATION*;
using PKEY_VALUE_FULL_INFORMATION = KEY_VALUE_FULL_INFORMATION*;
using PKEY_VALUE_PARTIAL_INFORMATION = KEY_VALUE_PARTIAL_INFORMATION*;

NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes);
NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                     ULONG titleIndex, PUNICODE_STRING keyClass, ULONG createOptions, PULONG disposition);
// A buffer too small for the fixed part gives STATUS_BUFFER_TOO_SMALL, one
// that holds the fixed part but not all gives STATUS_BUFFER_OVERFLOW with the
// fixed part filled; *resultLength is the size needed in both cases.
NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                         KEY_VALUE_INFORMATION_CLASS keyValueInformationClass, PVOID keyValueInformation,
                         ULONG length, PULONG resultLength);
NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type, PVOID data,
                       ULONG dataSize);
NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName);
NTSTATUS ZwFlushKey(HANDLE keyHandle);

// ---- Files below the system root ("\DosDevices\C:\..." and "\??\C:\...") ----
inline constexpr ULONG FILE_SUPERSEDE = 0;
inline constexpr ULONG FILE_OPEN = 1;
inline constexpr ULONG FILE_CREATE = 2;
inline constexpr ULONG FILE_OPEN_IF = 3;
inline constexpr ULONG FILE_OVERWRITE = 4;
inline constexpr ULONG FILE_OVERWRITE_IF = 5;
inline constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
inline constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
inline constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
inline constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;
inline constexpr ULONG FILE_OPENED = 1;
inline constexpr ULONG FILE_CREATED = 2;

struct FILE_STANDARD_INFORMATION {
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
};
struct FILE_POSITION_INFORMATION {
    LARGE_INTEGER CurrentByteOffset;
};
using PFILE_STANDARD_INFORMATION = FILE_STANDARD_INFORMATION*;
using PFILE_POSITION_INFORMATION = FILE_POSITION_INFORMATION*;

// Files open for reading only (FILE_OPEN); a path that would leave the system
// root is refused. "\Device\Tcp" opens the TCP transport (Tdi.h).
NTSTATUS ZwCreateFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                      PIO_STATUS_BLOCK ioStatusBlock, PLARGE_INTEGER allocationSize, ULONG fileAttributes,
                      ULONG shareAccess, ULONG createDisposition, ULONG createOptions, PVOID eaBuffer,
                      ULONG eaLength);
NTSTATUS ZwOpenFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                    PIO_STATUS_BLOCK ioStatusBlock, ULONG shareAccess, ULONG openOptions);
NTSTATUS ZwQueryInformationFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatusBlock, PVOID fileInformation,
                                ULONG length, FILE_INFORMATION_CLASS fileInformationClass,
                                std::source_location site = std::source_location::current());
// Reads at the offset, or from the current position when none is given;
// fewer bytes at the end of the file, STATUS_END_OF_FILE past it.
NTSTATUS ZwReadFile(HANDLE fileHandle, HANDLE event, PVOID apcRoutine, PVOID apcContext,
                    PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset,
                    PULONG key, std::source_location site = std::source_location::current());
