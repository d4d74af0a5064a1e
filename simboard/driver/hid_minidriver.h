/* What a HID minidriver needs from hidclass.sys that mingw-w64's headers lack: there is no
 * hidport.h, and ddk/hidclass.h holds placeholder IOCTL values. Declared from the documented
 * layouts of the HID minidriver interface. */
#pragma once

#include <ntifs.h>

#define HID_IOCTL(n, method) CTL_CODE(FILE_DEVICE_KEYBOARD, (n), (method), FILE_ANY_ACCESS)

#define IOCTL_HID_GET_DEVICE_DESCRIPTOR HID_IOCTL(0, METHOD_NEITHER)
#define IOCTL_HID_GET_REPORT_DESCRIPTOR HID_IOCTL(1, METHOD_NEITHER)
#define IOCTL_HID_READ_REPORT HID_IOCTL(2, METHOD_NEITHER)
#define IOCTL_HID_WRITE_REPORT HID_IOCTL(3, METHOD_NEITHER)
#define IOCTL_HID_GET_STRING HID_IOCTL(4, METHOD_NEITHER)
#define IOCTL_HID_ACTIVATE_DEVICE HID_IOCTL(7, METHOD_NEITHER)
#define IOCTL_HID_DEACTIVATE_DEVICE HID_IOCTL(8, METHOD_NEITHER)
#define IOCTL_HID_GET_DEVICE_ATTRIBUTES HID_IOCTL(9, METHOD_NEITHER)
#define IOCTL_HID_SEND_IDLE_NOTIFICATION_REQUEST HID_IOCTL(10, METHOD_NEITHER)
#define IOCTL_HID_GET_FEATURE HID_IOCTL(100, METHOD_OUT_DIRECT)
#define IOCTL_HID_SET_FEATURE HID_IOCTL(100, METHOD_IN_DIRECT)
#define IOCTL_HID_SET_OUTPUT_REPORT HID_IOCTL(101, METHOD_IN_DIRECT)
#define IOCTL_HID_GET_INPUT_REPORT HID_IOCTL(104, METHOD_OUT_DIRECT)

/* String identifiers in the low word of IOCTL_HID_GET_STRING's input. */
#define HID_STRING_ID_IMANUFACTURER 14
#define HID_STRING_ID_IPRODUCT 15
#define HID_STRING_ID_ISERIALNUMBER 16

typedef struct {
    ULONG Revision;                  /* HID_REVISION */
    PDRIVER_OBJECT DriverObject;
    PUNICODE_STRING RegistryPath;
    ULONG DeviceExtensionSize;       /* the minidriver's own part only */
    BOOLEAN DevicesArePolled;
    UCHAR Reserved[3];
} HID_MINIDRIVER_REGISTRATION;

#define HID_REVISION 1

/* The extension hidclass gives each of the minidriver's device objects. */
typedef struct {
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT NextDeviceObject;
    PVOID MiniDeviceExtension;
} HID_DEVICE_EXTENSION;

typedef struct {
    ULONG Size;
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
    USHORT Reserved[11];
} HID_DEVICE_ATTRIBUTES;

#pragma pack(push, 1)
typedef struct {
    UCHAR bLength;
    UCHAR bDescriptorType;           /* 0x21: HID */
    USHORT bcdHID;
    UCHAR bCountry;
    UCHAR bNumDescriptors;
    UCHAR bReportType;               /* 0x22: report descriptor */
    USHORT wReportLength;
} HID_DESCRIPTOR;
#pragma pack(pop)

/* Carried in Irp->UserBuffer by write and set-output requests. */
typedef struct {
    PUCHAR reportBuffer;
    ULONG reportBufferLen;
    UCHAR reportId;
} HID_XFER_PACKET;

NTSTATUS NTAPI HidRegisterMinidriver(HID_MINIDRIVER_REGISTRATION *registration);
