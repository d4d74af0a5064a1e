/* simdriver.exe: puts the simulated board's minidriver into a Wine prefix and makes, removes
 * and lists the root devices it serves. Always a 64-bit program, like the driver: a 32-bit
 * process would see the prefix's system32 redirected to syswow64.
 *
 *   simdriver install DIR                  kestrum_hid.sys and .inf from DIR into the prefix
 *   simdriver plug @INSTANCE NAME=T:VALUE ... [@INSTANCE ...]
 *                                          makes each device, writes the values to its device
 *                                          key (T: s text, d number, b hex bytes), installs
 *                                          the driver on it
 *   simdriver unplug INSTANCE...           removes the devices, as a board's unplugging does
 *   simdriver list                         INSTANCE pipe=PIPE for every device of ours, and
 *                                          INSTANCE record for what is left of a HID device
 *   simdriver clear                        removes every device of ours, and those records
 */
#include <windows.h>
#include <setupapi.h>
#include <newdev.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static const WCHAR HARDWARE_ID[] = L"root\\kestrum_sim_board\0";   /* a REG_MULTI_SZ */
static const WCHAR DRIVER_FILE[] = L"kestrum_hid.sys";
static const WCHAR INF_FILE[] = L"kestrum_hid.inf";
static const GUID HIDCLASS_GUID = {0x745A17A0, 0x74D3, 0x11D0,
                                   {0xB6, 0xFE, 0x00, 0xA0, 0xC9, 0x0F, 0x57, 0xDA}};
static const GUID HID_INTERFACE_GUID = {0x4D1E55B2, 0xF16F, 0x11CF,
                                        {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
#define PRESENCE_WAIT_MS 10000

/* Prints why a step failed, with the last error, and returns 1 for the exit code. */
static int failed(const char *what, const WCHAR *subject)
{
    fprintf(stderr, "simdriver: %s %ls: error %lu\n", what, subject ? subject : L"",
            GetLastError());
    return 1;
}

/* The INF as installed in the prefix: C:\windows\inf\kestrum_hid.inf. */
static void installed_path(const WCHAR *folder, const WCHAR *file, WCHAR *path, size_t size)
{
    WCHAR windows[MAX_PATH];
    GetWindowsDirectoryW(windows, MAX_PATH);
    swprintf(path, size, L"%ls\\%ls\\%ls", windows, folder, file);
}

/* Reads a whole small file; null when it can't. */
static BYTE *read_file(const WCHAR *path, DWORD *size)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, 0, NULL);
    BYTE *bytes = NULL;
    DWORD got = 0;
    if (file == INVALID_HANDLE_VALUE)
        return NULL;
    *size = GetFileSize(file, NULL);
    bytes = malloc(*size + 1);
    if (bytes && (!ReadFile(file, bytes, *size, &got, NULL) || got != *size)) {
        free(bytes);
        bytes = NULL;
    }
    CloseHandle(file);
    return bytes;
}

/* Copies source to target unless target holds the same bytes already. */
static BOOL copy_if_changed(const WCHAR *source, const WCHAR *target)
{
    DWORD source_size = 0, target_size = 0;
    BYTE *source_bytes = read_file(source, &source_size);
    BYTE *target_bytes = read_file(target, &target_size);
    BOOL same = source_bytes && target_bytes && source_size == target_size &&
                memcmp(source_bytes, target_bytes, source_size) == 0;
    free(source_bytes);
    free(target_bytes);
    return same || CopyFileW(source, target, FALSE);
}

static int run_install(const WCHAR *folder)
{
    WCHAR source[MAX_PATH], target[MAX_PATH];
    swprintf(source, MAX_PATH, L"%ls\\%ls", folder, DRIVER_FILE);
    installed_path(L"system32\\drivers", DRIVER_FILE, target, MAX_PATH);
    /* A driver that winedevice.exe has loaded can't be replaced: the devices must go and the
     * wineserver end first. */
    if (!copy_if_changed(source, target))
        return failed("can't put the driver in place (in use? end the wineserver first):", target);
    swprintf(source, MAX_PATH, L"%ls\\%ls", folder, INF_FILE);
    installed_path(L"inf", INF_FILE, target, MAX_PATH);
    if (!copy_if_changed(source, target))
        return failed("can't copy", source);
    return 0;
}

/* Parses hex digits into bytes; the number of bytes, or -1 for a bad digit or too many. */
static int parse_hex(const WCHAR *text, BYTE *bytes, int room)
{
    int count = 0;
    while (text[0] && text[1]) {
        WCHAR pair[3] = {text[0], text[1], 0};
        WCHAR *end = NULL;
        const unsigned long value = wcstoul(pair, &end, 16);
        if (*end || count == room)
            return -1;
        bytes[count++] = (BYTE)value;
        text += 2;
    }
    return text[0] ? -1 : count;
}

/* Writes one NAME=T:VALUE argument to the device key. */
static BOOL write_value(HKEY key, const WCHAR *argument)
{
    WCHAR name[64];
    const WCHAR *equals = wcschr(argument, L'=');
    const WCHAR *value;
    BYTE bytes[1024];
    DWORD number;
    int count;
    if (!equals || equals - argument >= 64 || !equals[1] || equals[2] != L':') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    wcsncpy(name, argument, equals - argument);
    name[equals - argument] = 0;
    value = equals + 3;
    switch (equals[1]) {
    case L's':
        return RegSetValueExW(key, name, 0, REG_SZ, (const BYTE *)value,
                              (DWORD)((wcslen(value) + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
    case L'd':
        number = wcstoul(value, NULL, 0);
        return RegSetValueExW(key, name, 0, REG_DWORD, (const BYTE *)&number, sizeof number) ==
               ERROR_SUCCESS;
    case L'b':
        count = parse_hex(value, bytes, sizeof bytes);
        return count >= 0 &&
               RegSetValueExW(key, name, 0, REG_BINARY, bytes, (DWORD)count) == ERROR_SUCCESS;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

/* Whether the HID stack presents a device interface for the root device instance: its path
 * holds the instance ID's last part between '#'s. */
static BOOL presented(const WCHAR *instance)
{
    WCHAR mark[MAX_PATH];
    HDEVINFO set;
    SP_DEVICE_INTERFACE_DATA iface;
    DWORD index;
    BOOL found = FALSE;
    swprintf(mark, MAX_PATH, L"#%ls#", wcsrchr(instance, L'\\') + 1);
    _wcslwr(mark);
    set = SetupDiGetClassDevsW(&HID_INTERFACE_GUID, NULL, NULL,
                               DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return FALSE;
    memset(&iface, 0, sizeof iface);
    iface.cbSize = sizeof iface;
    for (index = 0; !found && SetupDiEnumDeviceInterfaces(set, NULL, &HID_INTERFACE_GUID, index,
                                                          &iface); ++index) {
        union {
            SP_DEVICE_INTERFACE_DETAIL_DATA_W detail;
            BYTE bytes[2048];
        } data;
        data.detail.cbSize = sizeof data.detail;
        if (SetupDiGetDeviceInterfaceDetailW(set, &iface, &data.detail, sizeof data, NULL, NULL))
            found = wcsstr(_wcslwr(data.detail.DevicePath), mark) != NULL;
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

/* Waits until the HID stack presents the device, or stops presenting it: the install and the
 * removal return before hidclass has done so. */
static BOOL await_presence(const WCHAR *instance, BOOL wanted)
{
    const DWORD start = GetTickCount();
    while (presented(instance) != wanted) {
        if (GetTickCount() - start > PRESENCE_WAIT_MS) {
            SetLastError(ERROR_TIMEOUT);
            return FALSE;
        }
        Sleep(10);
    }
    return TRUE;
}

/* Selects our INF's driver for the device and installs it, which starts the device. */
static BOOL install_driver(HDEVINFO set, SP_DEVINFO_DATA *device)
{
    SP_DEVINSTALL_PARAMS_W params;
    memset(&params, 0, sizeof params);
    params.cbSize = sizeof params;
    if (!SetupDiGetDeviceInstallParamsW(set, device, &params))
        return FALSE;
    params.Flags |= DI_ENUMSINGLEINF;
    installed_path(L"inf", INF_FILE, params.DriverPath, MAX_PATH);
    return SetupDiSetDeviceInstallParamsW(set, device, &params) &&
           SetupDiBuildDriverInfoList(set, device, SPDIT_COMPATDRIVER) &&
           SetupDiCallClassInstaller(DIF_SELECTBESTCOMPATDRV, set, device) &&
           SetupDiCallClassInstaller(DIF_INSTALLDEVICE, set, device);
}

/* Makes one device from argv[first] ("@INSTANCE") and the values after it; the index of the
 * next device's argument, or -1 on failure. */
static int plug_device(int argc, WCHAR **argv, int first)
{
    const WCHAR *instance = argv[first] + 1;
    HDEVINFO set = SetupDiCreateDeviceInfoList(&HIDCLASS_GUID, NULL);
    SP_DEVINFO_DATA device;
    HKEY key;
    int i = first + 1;
    BOOL made;
    memset(&device, 0, sizeof device);
    device.cbSize = sizeof device;
    if (set == INVALID_HANDLE_VALUE) {
        failed("no device set", NULL);
        return -1;
    }
    made = SetupDiCreateDeviceInfoW(set, instance, &HIDCLASS_GUID, NULL, NULL, 0, &device) &&
           SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID,
                                             (const BYTE *)HARDWARE_ID, sizeof HARDWARE_ID) &&
           SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device);
    if (!made) {
        failed("can't make device", instance);
        SetupDiDestroyDeviceInfoList(set);
        return -1;
    }
    key = SetupDiCreateDevRegKeyW(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, NULL, NULL);
    made = key != INVALID_HANDLE_VALUE;
    for (; made && i < argc && argv[i][0] != L'@'; ++i)
        if (!write_value(key, argv[i])) {
            failed("bad value", argv[i]);
            made = FALSE;
        }
    if (key != INVALID_HANDLE_VALUE)
        RegCloseKey(key);
    if (made && !install_driver(set, &device)) {
        failed("can't install the driver on", instance);
        made = FALSE;
    }
    /* A device whose board server is not there does not start. */
    if (made && !await_presence(instance, TRUE)) {
        failed("the HID stack does not present", instance);
        made = FALSE;
    }
    if (!made)
        SetupDiCallClassInstaller(DIF_REMOVE, set, &device);
    SetupDiDestroyDeviceInfoList(set);
    return made ? i : -1;
}

static int run_plug(int argc, WCHAR **argv)
{
    int i = 2;
    while (i < argc) {
        if (argv[i][0] != L'@') {
            fprintf(stderr, "simdriver: expected @INSTANCE, not %ls\n", argv[i]);
            return 2;
        }
        i = plug_device(argc, argv, i);
        if (i < 0)
            return 1;
    }
    return 0;
}

/* Whether the device's hardware ID is ours. */
static BOOL is_ours(HDEVINFO set, SP_DEVINFO_DATA *device)
{
    WCHAR ids[256];
    DWORD type = 0;
    memset(ids, 0, sizeof ids);
    return SetupDiGetDeviceRegistryPropertyW(set, device, SPDRP_HARDWAREID, &type, (BYTE *)ids,
                                             sizeof ids - 2 * sizeof(WCHAR), NULL) &&
           _wcsicmp(ids, HARDWARE_ID) == 0;
}

/* Every device of ours in the prefix, present or not. */
static HDEVINFO our_devices(void)
{
    return SetupDiGetClassDevsW(&HIDCLASS_GUID, L"ROOT", NULL, 0);
}

/* Removes the device; false when it can't. */
static BOOL remove_device(HDEVINFO set, SP_DEVINFO_DATA *device)
{
    return SetupDiCallClassInstaller(DIF_REMOVE, set, device);
}

/* Whether an instance ID's last part is ours ("KS_..."), or, with tail given, is tail. */
static BOOL tail_matches(const WCHAR *instance, const WCHAR *tail)
{
    const WCHAR *last = wcsrchr(instance, L'\\');
    last = last ? last + 1 : instance;
    return tail ? _wcsicmp(last, tail) == 0 : _wcsnicmp(last, L"KS_", 3) == 0;
}

/* Removes (or prints) what hidclass left of the HID devices of our root devices: the records
 * of a device that is gone stay in the registry, with its interface, and every run of the
 * tests names new devices. tail: the last part of one root device's instance ID; null for
 * every one of ours. */
static void remove_hid_records(const WCHAR *tail, BOOL print_only)
{
    HDEVINFO set = SetupDiGetClassDevsW(NULL, L"HID", NULL, DIGCF_ALLCLASSES);
    SP_DEVINFO_DATA device;
    DWORD index;
    if (set == INVALID_HANDLE_VALUE)
        return;
    memset(&device, 0, sizeof device);
    device.cbSize = sizeof device;
    for (index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        WCHAR instance[MAX_PATH];
        if (SetupDiGetDeviceInstanceIdW(set, &device, instance, MAX_PATH, NULL) &&
            _wcsnicmp(instance, L"HID\\", 4) == 0 && tail_matches(instance, tail)) {
            if (print_only)
                printf("%ls record\n", instance);
            else
                SetupDiCallClassInstaller(DIF_REMOVE, set, &device);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
}

static int run_unplug(int argc, WCHAR **argv)
{
    int status = 0, i;
    for (i = 2; i < argc; ++i) {
        HDEVINFO set = SetupDiCreateDeviceInfoList(NULL, NULL);
        SP_DEVINFO_DATA device;
        memset(&device, 0, sizeof device);
        device.cbSize = sizeof device;
        if (!SetupDiOpenDeviceInfoW(set, argv[i], NULL, 0, &device) || !is_ours(set, &device) ||
            !remove_device(set, &device) || !await_presence(argv[i], FALSE))
            status = failed("can't remove", argv[i]);
        SetupDiDestroyDeviceInfoList(set);
        remove_hid_records(wcsrchr(argv[i], L'\\') + 1, FALSE);
    }
    return status;
}

/* list prints each device of ours; clear removes them. */
static int run_each(BOOL remove)
{
    HDEVINFO set = our_devices();
    SP_DEVINFO_DATA device;
    DWORD index;
    int status = 0;
    if (set == INVALID_HANDLE_VALUE)
        return failed("can't list the devices", NULL);
    memset(&device, 0, sizeof device);
    device.cbSize = sizeof device;
    for (index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        WCHAR instance[MAX_PATH], pipe[256] = L"";
        DWORD size = sizeof pipe - sizeof(WCHAR), type = 0;
        HKEY key;
        if (!is_ours(set, &device) ||
            !SetupDiGetDeviceInstanceIdW(set, &device, instance, MAX_PATH, NULL))
            continue;
        if (remove) {
            if (!remove_device(set, &device))
                status = failed("can't remove", instance);
            continue;
        }
        key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key != INVALID_HANDLE_VALUE) {
            RegQueryValueExW(key, L"Pipe", NULL, &type, (BYTE *)pipe, &size);
            RegCloseKey(key);
        }
        printf("%ls pipe=%ls\n", instance, pipe);
    }
    SetupDiDestroyDeviceInfoList(set);
    remove_hid_records(NULL, !remove);
    return status;
}

/* One device tool at a time in a prefix: devices come and go through Wine's plug-and-play
 * machinery, and parallel test programs plug and unplug boards at once. Held until exit. */
static void take_turn(void)
{
    HANDLE turn = CreateMutexW(NULL, FALSE, L"Global\\kestrum-simdriver");
    if (turn)
        WaitForSingleObject(turn, 60000);
}

int wmain(int argc, WCHAR **argv)
{
    const WCHAR *command = argc > 1 ? argv[1] : L"";
    take_turn();
    if (!wcscmp(command, L"install") && argc == 3)
        return run_install(argv[2]);
    if (!wcscmp(command, L"plug") && argc > 2)
        return run_plug(argc, argv);
    if (!wcscmp(command, L"unplug") && argc > 2)
        return run_unplug(argc, argv);
    if (!wcscmp(command, L"list") && argc == 2)
        return run_each(FALSE);
    if (!wcscmp(command, L"clear") && argc == 2)
        return run_each(TRUE);
    fputs("usage: simdriver install DIR | plug @INSTANCE NAME=T:VALUE... | unplug INSTANCE... |"
          " list | clear\n",
          stderr);
    return 2;
}
