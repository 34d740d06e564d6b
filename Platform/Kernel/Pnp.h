// Plug and Play device interfaces: a driver that owns hardware registers and
// enables an interface of its device; other drivers register for the arrival
// and removal of interfaces of a class.
//
// Callbacks run at PASSIVE_LEVEL on system worker threads. The callbacks of
// one registration run one at a time in the order of the events; those of
// different registrations may run at the same time. With
// PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES the interfaces that
// are enabled already are reported right after registration, possibly while
// the registering driver is still in DriverEntry.
#pragma once

#include "Platform/Kernel/Io.h"

// Notification events.
DEFINE_GUID(GUID_DEVICE_INTERFACE_ARRIVAL, 0xcb3a4004, 0x46f0, 0x11d0, 0xb0, 0x8f, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3f);
DEFINE_GUID(GUID_DEVICE_INTERFACE_REMOVAL, 0xcb3a4005, 0x46f0, 0x11d0, 0xb0, 0x8f, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3f);

enum IO_NOTIFICATION_EVENT_CATEGORY {
    EventCategoryReserved,
    EventCategoryHardwareProfileChange,
    EventCategoryDeviceInterfaceChange,
    EventCategoryTargetDeviceChange,
};
inline constexpr ULONG PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES = 0x00000001;

struct DEVICE_INTERFACE_CHANGE_NOTIFICATION {
    USHORT Version;
    USHORT Size;
    GUID Event;
    GUID InterfaceClassGuid;
    PUNICODE_STRING SymbolicLinkName;   // resolves to the interface's device
};
using PDEVICE_INTERFACE_CHANGE_NOTIFICATION = DEVICE_INTERFACE_CHANGE_NOTIFICATION*;

using DRIVER_NOTIFICATION_CALLBACK_ROUTINE = NTSTATUS(PVOID notificationStructure, PVOID context);
using PDRIVER_NOTIFICATION_CALLBACK_ROUTINE = DRIVER_NOTIFICATION_CALLBACK_ROUTINE*;

NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY eventCategory, ULONG eventCategoryFlags,
                                        PVOID eventCategoryData, PDRIVER_OBJECT driverObject,
                                        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callbackRoutine, PVOID context,
                                        PVOID* notificationEntry);
// Drops queued callbacks of the registration and waits for a running one
// (unless called from that callback itself).
NTSTATUS IoUnregisterPlugPlayNotification(PVOID notificationEntry);

// Registers an interface of the class for the device (named or not) and
// returns its symbolic link name (a pool string; free with
// RtlFreeUnicodeString). Registering the same device and class again gives
// the same name.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClassGuid,
                                   PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName);
// Enabling reports the arrival to every registration of the class; disabling
// the removal. Deleting the device disables its interfaces.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable);
