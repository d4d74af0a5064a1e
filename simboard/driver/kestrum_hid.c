/* kestrum_hid.sys: a HID minidriver whose devices are simulated boards of the board server.
 *
 * Each device is a root device made by simdriver.exe. Its device registry key holds what the
 * board server decided: the pipe of the board (Pipe), its USB identity, both report lengths
 * with the ID byte, the report descriptor and three strings. Every output report that
 * hidclass hands down is written to the pipe as one message, report ID first; every message
 * that comes back is one input report, delivered to the oldest pending read. A message of no
 * bytes says that the board is about to be unplugged: the driver fails its reads and closes
 * the pipe, which tells the server that the device may go.
 *
 * Wine runs drivers in winedevice.exe, a user process, but it treats an image as a driver
 * only when it imports nothing but kernel modules: no C runtime, no ntdll. */
#include "hid_minidriver.h"

#define REPORT_MAX 4096            /* the board server's longest report, ID byte included */
#define DESCRIPTOR_MAX 256
#define STRING_MAX 128             /* characters, the terminating NUL included */
#define POOL_TAG 0x4D53534B        /* 'KSSM' */

enum { STRING_MANUFACTURER, STRING_PRODUCT, STRING_SERIAL, STRING_COUNT };

typedef struct {
    DEVICE_OBJECT *pdo;            /* the root device, whose registry key holds the settings */
    HANDLE pipe;                   /* to the board server; null while stopped or let go of */
    HANDLE reader;                 /* the thread that takes input reports off the pipe */
    HANDLE stop;                   /* set when the device goes */
    HANDLE read_queued;            /* set whenever a read request joins the queue */
    HANDLE read_done;              /* the reader's operation on the pipe */
    HANDLE write_done;
    KEVENT write_lock;             /* one write on the pipe at a time (write_done is shared);
                                      guards pipe against its closing */
    KSPIN_LOCK lock;               /* guards reads and gone */
    LIST_ENTRY reads;              /* pending IOCTL_HID_READ_REPORT requests, oldest first */
    BOOLEAN gone;                  /* no more input will come: reads fail at once */
    UCHAR *input;                  /* REPORT_MAX bytes, the report being delivered */
    UCHAR *output;                 /* REPORT_MAX bytes, the report being written */
    HID_DEVICE_ATTRIBUTES attributes;
    ULONG input_length, output_length;
    UCHAR descriptor[DESCRIPTOR_MAX];
    ULONG descriptor_length;
    WCHAR strings[STRING_COUNT][STRING_MAX];
} BOARD_DEVICE;

static const WCHAR *const STRING_VALUES[STRING_COUNT] = {L"Manufacturer", L"Product",
                                                         L"SerialNumber"};

static BOARD_DEVICE *board_of(DEVICE_OBJECT *device)
{
    return ((HID_DEVICE_EXTENSION *)device->DeviceExtension)->MiniDeviceExtension;
}

static DEVICE_OBJECT *next_of(DEVICE_OBJECT *device)
{
    return ((HID_DEVICE_EXTENSION *)device->DeviceExtension)->NextDeviceObject;
}

static NTSTATUS complete(IRP *irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

/* --- settings from the device's registry key */

/* Reads one value of the device key into buffer; the number of bytes, 0 when absent. */
static ULONG query_value(HANDLE key, const WCHAR *name, ULONG type, void *buffer, ULONG size)
{
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        UCHAR bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + DESCRIPTOR_MAX + 2 * STRING_MAX];
    } value;
    UNICODE_STRING value_name;
    ULONG length = 0;
    RtlInitUnicodeString(&value_name, name);
    if (!NT_SUCCESS(ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, &value,
                                    sizeof value, &length)) ||
        value.info.Type != type || value.info.DataLength > size)
        return 0;
    RtlCopyMemory(buffer, value.info.Data, value.info.DataLength);
    return value.info.DataLength;
}

static ULONG query_number(HANDLE key, const WCHAR *name)
{
    ULONG number = 0;
    query_value(key, name, REG_DWORD, &number, sizeof number);
    return number;
}

/* Reads the board's settings; false when the key or its pipe name is missing. */
static BOOLEAN read_settings(BOARD_DEVICE *board, WCHAR *pipe_name, ULONG pipe_size)
{
    HANDLE key = NULL;
    ULONG i;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(board->pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key)))
        return FALSE;
    RtlZeroMemory(pipe_name, pipe_size);
    query_value(key, L"Pipe", REG_SZ, pipe_name, pipe_size - sizeof(WCHAR));
    board->attributes.Size = sizeof board->attributes;
    board->attributes.VendorID = (USHORT)query_number(key, L"VendorID");
    board->attributes.ProductID = (USHORT)query_number(key, L"ProductID");
    board->attributes.VersionNumber = (USHORT)query_number(key, L"Version");
    board->input_length = query_number(key, L"InputLength");
    board->output_length = query_number(key, L"OutputLength");
    board->descriptor_length =
        query_value(key, L"ReportDescriptor", REG_BINARY, board->descriptor, DESCRIPTOR_MAX);
    for (i = 0; i < STRING_COUNT; ++i) {
        RtlZeroMemory(board->strings[i], sizeof board->strings[i]);
        query_value(key, STRING_VALUES[i], REG_SZ, board->strings[i],
                    sizeof board->strings[i] - sizeof(WCHAR));
    }
    ZwClose(key);
    return pipe_name[0] != 0 && board->descriptor_length > 0 &&
           board->input_length <= REPORT_MAX && board->output_length <= REPORT_MAX;
}

/* --- the queue of pending reads */

static void NTAPI cancel_read(DEVICE_OBJECT *device, IRP *irp)
{
    BOARD_DEVICE *board = board_of(device);
    KIRQL irql;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KeAcquireSpinLock(&board->lock, &irql);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&board->lock, irql);
    complete(irp, STATUS_CANCELLED, 0);
}

/* hidclass sends the next read as soon as one fails: a board that can't give input any more
 * would keep a processor busy until its device goes. */
static void pace_failed_read(void)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -10 * 10000;   /* 10 ms */
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

static NTSTATUS queue_read(BOARD_DEVICE *board, IRP *irp)
{
    KIRQL irql;
    KeAcquireSpinLock(&board->lock, &irql);
    if (board->gone) {
        KeReleaseSpinLock(&board->lock, irql);
        pace_failed_read();
        return complete(irp, STATUS_DEVICE_NOT_CONNECTED, 0);
    }
    IoSetCancelRoutine(irp, cancel_read);
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL)) {
        KeReleaseSpinLock(&board->lock, irql);
        return complete(irp, STATUS_CANCELLED, 0);
    }
    IoMarkIrpPending(irp);
    InsertTailList(&board->reads, &irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&board->lock, irql);
    ZwSetEvent(board->read_queued, NULL);
    return STATUS_PENDING;
}

/* Takes the oldest read that is not being cancelled; null when none waits. */
static IRP *take_read(BOARD_DEVICE *board)
{
    IRP *irp = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&board->lock, &irql);
    while (!irp && !IsListEmpty(&board->reads)) {
        LIST_ENTRY *entry = RemoveHeadList(&board->reads);
        IRP *candidate = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(candidate, NULL))
            irp = candidate;
        else
            InitializeListHead(entry);   /* its cancel routine runs and unlinks it harmlessly */
    }
    KeReleaseSpinLock(&board->lock, irql);
    return irp;
}

/* No input will come any more: every later read fails at once, and the ones pending now are
 * failed, or freed unanswered when answer is false. That is for the device's removal: by then
 * hidclass has stopped the thread that sent them, and Wine 10's hidclass stops it without
 * cancelling them, so their status block and buffer went with that thread and completing one
 * would write into freed memory and bring winedevice.exe down. (Wine 8's hidclass leaves none
 * pending by then.) */
static void end_reads(BOARD_DEVICE *board, BOOLEAN answer)
{
    IRP *irp;
    KIRQL irql;
    KeAcquireSpinLock(&board->lock, &irql);
    board->gone = TRUE;
    KeReleaseSpinLock(&board->lock, irql);
    while ((irp = take_read(board))) {
        if (answer)
            complete(irp, STATUS_DEVICE_NOT_CONNECTED, 0);
        else
            IoFreeIrp(irp);
    }
}

/* --- the pipe to the board server */

/* Waits for an operation on the pipe; false when the device goes first, which cancels it. */
static BOOLEAN finish_io(BOARD_DEVICE *board, NTSTATUS status, HANDLE done, IO_STATUS_BLOCK *io)
{
    HANDLE events[2] = {done, board->stop};
    if (status == STATUS_PENDING) {
        if (ZwWaitForMultipleObjects(2, events, WaitAny, FALSE, NULL) != STATUS_WAIT_0) {
            IO_STATUS_BLOCK cancel_io;
            LARGE_INTEGER timeout;
            ZwCancelIoFile(board->pipe, &cancel_io);
            timeout.QuadPart = -10000000;   /* 1 s */
            ZwWaitForSingleObject(done, FALSE, &timeout);
            return FALSE;
        }
        status = io->Status;
    }
    return NT_SUCCESS(status);
}

/* Closes the pipe once no write is on it; the server sees the board's driver let go. */
static void close_pipe(BOARD_DEVICE *board)
{
    KeWaitForSingleObject(&board->write_lock, Executive, KernelMode, FALSE, NULL);
    if (board->pipe)
        ZwClose(board->pipe);
    board->pipe = NULL;
    KeSetEvent(&board->write_lock, IO_NO_INCREMENT, FALSE);
}

/* Sends one output report, report ID first, as one message. */
static NTSTATUS send_report(BOARD_DEVICE *board, UCHAR id, const UCHAR *data, ULONG length)
{
    IO_STATUS_BLOCK io;
    NTSTATUS status;
    BOOLEAN sent;
    if (length + 1 > REPORT_MAX)
        return STATUS_INVALID_BUFFER_SIZE;
    KeWaitForSingleObject(&board->write_lock, Executive, KernelMode, FALSE, NULL);
    if (!board->pipe) {
        KeSetEvent(&board->write_lock, IO_NO_INCREMENT, FALSE);
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    board->output[0] = id;
    RtlCopyMemory(board->output + 1, data, length);
    status = ZwWriteFile(board->pipe, board->write_done, NULL, NULL, &io, board->output,
                         length + 1, NULL, NULL);
    sent = finish_io(board, status, board->write_done, &io);
    KeSetEvent(&board->write_lock, IO_NO_INCREMENT, FALSE);
    return sent ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED;
}

/* Hands one input report, as the server sent it (ID byte first), to the oldest pending read;
 * waits for a read when none is pending. False when the device goes meanwhile. */
static BOOLEAN deliver_report(BOARD_DEVICE *board, ULONG length)
{
    HANDLE events[2] = {board->read_queued, board->stop};
    IRP *irp;
    while (!(irp = take_read(board)))
        if (ZwWaitForMultipleObjects(2, events, WaitAny, FALSE, NULL) != STATUS_WAIT_0)
            return FALSE;
    {
        IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(irp);
        const ULONG room = stack->Parameters.DeviceIoControl.OutputBufferLength;
        /* The board declares no report IDs, so the report goes up without its ID byte: hidclass
         * puts the 0 in front itself. */
        const ULONG data = length > 0 ? length - 1 : 0;
        if (data > room)
            complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        else {
            RtlCopyMemory(irp->UserBuffer, board->input + 1, data);
            complete(irp, STATUS_SUCCESS, data);
        }
    }
    return TRUE;
}

/* Takes input reports off the pipe until the device stops, or until the server says goodbye
 * (the board is about to be unplugged) or goes away. Then no input can come: the reads fail
 * while hidclass still waits for them, and the pipe is closed, so that the server knows. */
static void NTAPI reader_main(void *context)
{
    BOARD_DEVICE *board = context;
    for (;;) {
        IO_STATUS_BLOCK io;
        const NTSTATUS status = ZwReadFile(board->pipe, board->read_done, NULL, NULL, &io,
                                           board->input, REPORT_MAX, NULL, NULL);
        if (!finish_io(board, status, board->read_done, &io) || io.Information == 0) {
            end_reads(board, TRUE);
            close_pipe(board);
            ZwWaitForSingleObject(board->stop, FALSE, NULL);
            break;
        }
        if (!deliver_report(board, (ULONG)io.Information))
            break;
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

/* Opens the board's pipe in message mode and starts the reader; false when the server of the
 * board is not there. */
static BOOLEAN start_board(BOARD_DEVICE *board)
{
    WCHAR pipe_name[STRING_MAX * 2];
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
    IO_STATUS_BLOCK io;
    FILE_PIPE_INFORMATION mode;
    if (!read_settings(board, pipe_name, sizeof pipe_name))
        return FALSE;
    RtlInitUnicodeString(&name, pipe_name);
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                               NULL);
    if (!NT_SUCCESS(ZwCreateFile(&board->pipe, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE,
                                 &attributes, &io, NULL, 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 FILE_OPEN, FILE_NON_DIRECTORY_FILE, NULL, 0))) {
        board->pipe = NULL;
        return FALSE;
    }
    /* One message is one report: in byte mode two replies could arrive joined. */
    mode.ReadMode = FILE_PIPE_MESSAGE_MODE;
    mode.CompletionMode = FILE_PIPE_QUEUE_OPERATION;
    ZwSetInformationFile(board->pipe, &io, &mode, sizeof mode, FilePipeInformation);
    ZwCreateEvent(&board->stop, EVENT_ALL_ACCESS, NULL, NotificationEvent, FALSE);
    ZwCreateEvent(&board->read_queued, EVENT_ALL_ACCESS, NULL, SynchronizationEvent, FALSE);
    ZwCreateEvent(&board->read_done, EVENT_ALL_ACCESS, NULL, NotificationEvent, FALSE);
    ZwCreateEvent(&board->write_done, EVENT_ALL_ACCESS, NULL, NotificationEvent, FALSE);
    if (!board->stop || !board->read_queued || !board->read_done || !board->write_done ||
        !NT_SUCCESS(PsCreateSystemThread(&board->reader, THREAD_ALL_ACCESS, NULL, NULL, NULL,
                                         reader_main, board))) {
        board->reader = NULL;
        return FALSE;
    }
    return TRUE;
}

static void close_handle(HANDLE *handle)
{
    if (*handle)
        ZwClose(*handle);
    *handle = NULL;
}

/* Ends the reader and closes the pipe (the server sees the board's driver go). The reads
 * still pending are the caller's to end. */
static void stop_board(BOARD_DEVICE *board)
{
    if (board->stop)
        ZwSetEvent(board->stop, NULL);
    if (board->reader)
        ZwWaitForSingleObject(board->reader, FALSE, NULL);
    close_handle(&board->reader);
    close_pipe(board);
    close_handle(&board->stop);
    close_handle(&board->read_queued);
    close_handle(&board->read_done);
    close_handle(&board->write_done);
}

/* --- dispatch */

static NTSTATUS NTAPI started_below(DEVICE_OBJECT *device, IRP *irp, void *context)
{
    KeSetEvent(context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* Passes a request to the device below and waits for it there. */
static NTSTATUS call_below(DEVICE_OBJECT *device, IRP *irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, started_below, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(next_of(device), irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    return irp->IoStatus.Status;
}

static NTSTATUS NTAPI dispatch_pnp(DEVICE_OBJECT *device, IRP *irp)
{
    BOARD_DEVICE *board = board_of(device);
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        status = call_below(device, irp);
        if (NT_SUCCESS(status) && !start_board(board)) {
            stop_board(board);
            end_reads(board, TRUE);
            status = STATUS_DEVICE_NOT_CONNECTED;
        }
        return complete(irp, status, 0);
    case IRP_MN_SURPRISE_REMOVAL:
        /* Wine 8's hidclass passes this on while its thread still waits for the reads; Wine
         * 10's does not. */
        stop_board(board);
        end_reads(board, TRUE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE:
        stop_board(board);
        end_reads(board, FALSE);
        if (board->input)
            ExFreePoolWithTag(board->input, POOL_TAG);
        if (board->output)
            ExFreePoolWithTag(board->output, POOL_TAG);
        board->input = board->output = NULL;
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(next_of(device), irp);
}

static NTSTATUS NTAPI dispatch_power(DEVICE_OBJECT *device, IRP *irp)
{
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(next_of(device), irp);
}

/* Copies length bytes to the request's output buffer if they fit. */
static NTSTATUS answer_bytes(IRP *irp, const void *bytes, ULONG length)
{
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < length)
        return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    RtlCopyMemory(irp->UserBuffer, bytes, length);
    return complete(irp, STATUS_SUCCESS, length);
}

/* Which of the board's strings a string ID names; STRING_COUNT for none. Windows names them by
 * where their indexes sit in a USB device descriptor (14, 15, 16); Wine 8's hidclass asks for
 * 1, 2 and 3. */
static ULONG string_of(ULONG id)
{
    if (id >= HID_STRING_ID_IMANUFACTURER && id <= HID_STRING_ID_ISERIALNUMBER)
        return id - HID_STRING_ID_IMANUFACTURER;
    if (id >= 1 && id <= STRING_COUNT)
        return id - 1;
    return STRING_COUNT;
}

static NTSTATUS answer_string(BOARD_DEVICE *board, IRP *irp)
{
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(irp);
    /* The string ID comes in the pointer's place itself, the language in its high word. */
    const ULONG which =
        string_of((ULONG)(ULONG_PTR)stack->Parameters.DeviceIoControl.Type3InputBuffer & 0xFFFF);
    const WCHAR *text;
    ULONG length = 0;
    if (which == STRING_COUNT)
        return complete(irp, STATUS_INVALID_PARAMETER, 0);
    text = board->strings[which];
    while (text[length])
        ++length;
    return answer_bytes(irp, text, (length + 1) * sizeof(WCHAR));
}

/* A write carries the report with or without its ID byte in front; the board server always
 * takes it with. Completed with the report's whole length, ID byte included. */
static NTSTATUS write_report(BOARD_DEVICE *board, IRP *irp)
{
    HID_XFER_PACKET *packet = irp->UserBuffer;
    const UCHAR *data = packet->reportBuffer;
    ULONG length = packet->reportBufferLen;
    NTSTATUS status;
    if (length == board->output_length && length > 0) {
        ++data;
        --length;
    }
    status = send_report(board, packet->reportId, data, length);
    return complete(irp, status, NT_SUCCESS(status) ? length + 1 : 0);
}

static NTSTATUS NTAPI dispatch_ioctl(DEVICE_OBJECT *device, IRP *irp)
{
    BOARD_DEVICE *board = board_of(device);
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(irp);
    HID_DESCRIPTOR hid;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_HID_GET_DEVICE_DESCRIPTOR:
        RtlZeroMemory(&hid, sizeof hid);
        hid.bLength = sizeof hid;
        hid.bDescriptorType = 0x21;
        hid.bcdHID = 0x0111;
        hid.bNumDescriptors = 1;
        hid.bReportType = 0x22;
        hid.wReportLength = (USHORT)board->descriptor_length;
        return answer_bytes(irp, &hid, sizeof hid);
    case IOCTL_HID_GET_REPORT_DESCRIPTOR:
        return answer_bytes(irp, board->descriptor, board->descriptor_length);
    case IOCTL_HID_GET_DEVICE_ATTRIBUTES:
        return answer_bytes(irp, &board->attributes, sizeof board->attributes);
    case IOCTL_HID_GET_STRING:
        return answer_string(board, irp);
    case IOCTL_HID_READ_REPORT:
        return queue_read(board, irp);
    case IOCTL_HID_WRITE_REPORT:
        return write_report(board, irp);
    case IOCTL_HID_ACTIVATE_DEVICE:
    case IOCTL_HID_DEACTIVATE_DEVICE:
        return complete(irp, STATUS_SUCCESS, 0);
    default:
        /* Feature reports, input reports on request, output reports by the control pipe and
         * idle notification: the board has none of them. */
        return complete(irp, STATUS_NOT_SUPPORTED, 0);
    }
}

static NTSTATUS NTAPI add_device(DRIVER_OBJECT *driver, DEVICE_OBJECT *device)
{
    HID_DEVICE_EXTENSION *hid = device->DeviceExtension;
    BOARD_DEVICE *board = hid->MiniDeviceExtension;
    RtlZeroMemory(board, sizeof *board);
    board->pdo = hid->PhysicalDeviceObject;
    KeInitializeSpinLock(&board->lock);
    InitializeListHead(&board->reads);
    KeInitializeEvent(&board->write_lock, SynchronizationEvent, TRUE);
    board->input = ExAllocatePoolWithTag(NonPagedPool, REPORT_MAX, POOL_TAG);
    board->output = ExAllocatePoolWithTag(NonPagedPool, REPORT_MAX, POOL_TAG);
    if (board->input && board->output)
        return STATUS_SUCCESS;
    if (board->input)
        ExFreePoolWithTag(board->input, POOL_TAG);
    if (board->output)
        ExFreePoolWithTag(board->output, POOL_TAG);
    board->input = board->output = NULL;
    return STATUS_INSUFFICIENT_RESOURCES;
}

static void NTAPI driver_unload(DRIVER_OBJECT *driver)
{
}

NTSTATUS NTAPI DriverEntry(DRIVER_OBJECT *driver, UNICODE_STRING *registry_path)
{
    HID_MINIDRIVER_REGISTRATION registration;
    driver->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;
    driver->MajorFunction[IRP_MJ_POWER] = dispatch_power;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = dispatch_ioctl;
    driver->DriverExtension->AddDevice = add_device;
    driver->DriverUnload = driver_unload;
    RtlZeroMemory(&registration, sizeof registration);
    registration.Revision = HID_REVISION;
    registration.DriverObject = driver;
    registration.RegistryPath = registry_path;
    registration.DeviceExtensionSize = sizeof(BOARD_DEVICE);
    registration.DevicesArePolled = FALSE;
    return HidRegisterMinidriver(&registration);
}
