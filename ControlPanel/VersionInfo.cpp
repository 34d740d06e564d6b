/*
 * Fills the property list for the tree's root and for one board-family group. The root gets the
 * installed version from the installation key and the file versions of drivers and libraries under
 * the system directory. A group gets the version texts found inside the firmware files its family
 * key names. ShowFirmwareInfo maps the group name to a family key and passes that key to the USB,
 * Lindar or classic row builder, all writing through one FirmwareRows so the heading appears once
 * and an empty group still gets a "<not available>" row. Every firmware path passes through
 * FirmwareFilePath, and files are read byte by byte through FileReader into FindFirmwareText.
 */
#include "ControlPanel/VersionInfo.h"

#include "ControlPanel/FirmwareText.h"
#include "ControlPanel/KolmaRegistry.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/SystemRoot.h"
#include "Platform/Base/WideString.h"
#include "Platform/Win32/CodePage.h"
#include "Platform/Win32/SystemInfo.h"
#include "Platform/Win32/Version.h"

#include <cstring>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace olvane {
namespace {

// Width that installation labels are padded to so their values line up; longer labels are left as
// they are.
constexpr size_t kLabelWidth = 33;
constexpr UINT kSystemDirectoryChars = 200;
constexpr size_t kClassicTextLength = 199;
constexpr size_t kProTextLength = 128;
constexpr size_t kUsbHeaderSize = 8;
constexpr WCHAR kFirmwareVersion[] = u"Firmware Version";

// Installation rows carry labels filled up with blanks.
std::u16string Label(std::u16string_view text)
{
    // For example, "Protocol Driver" (15 characters) gets 18 blanks appended to reach 33.
    std::u16string label(text);
    if (label.size() < kLabelWidth)
        label.append(kLabelWidth - label.size(), u' ');
    return label;
}

std::u16string SystemDirectory()
{
    WCHAR directory[kSystemDirectoryChars];
    // A result of 0 means failure, and a result at or above the buffer size means the buffer was
    // too small; both give an empty directory.
    const UINT length = GetSystemDirectoryW(directory, kSystemDirectoryChars);
    return length > 0 && length < kSystemDirectoryChars ? std::u16string(directory, length) : std::u16string();
}

std::u16string FileVersionOf(const std::u16string& path)
{
    std::u16string text;
    GetFileVersionText(path, kVersionLanguage, text);
    return text;
}

// The firmware's text, in the applet's code page.
std::u16string TextOf(const char* bytes)
{
    const int length = static_cast<int>(std::strlen(bytes));
    if (length == 0)
        return {};
    std::u16string text(static_cast<size_t>(length), u'\0');
    // Converts with one output unit per input byte, so the output buffer needs no more room than
    // the input length; a failed conversion leaves an empty text.
    const int n = MultiByteToWideChar(1252, 0, bytes, length, text.data(), length);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

class FileReader : public ByteReader {
public:
    explicit FileReader(const fs::path& path) : m_file(path, std::ios::binary) {}
    bool IsOpen() const { return m_file.is_open(); }
    int ReadByte() override
    {
        const int byte = m_file.get();
        // get() returns the byte as a non-negative value, so 0 to 255 pass through and only end of
        // file becomes -1.
        return byte == std::char_traits<char>::eof() ? -1 : byte;
    }

private:
    std::ifstream m_file;
};

// One firmware file of a family: its path from the family key.
struct FirmwareFile {
    fs::path path;
    uintmax_t size = 0;
};

// No file when the value is missing or empty, when FirmwareFilePath rejects the name, or when the
// path is not a regular file.
std::optional<FirmwareFile> OpenableFile(CKolmaRegistry& family, LPCWSTR valueName)
{
    std::u16string name;
    family.QueryString(valueName, name, u"");
    if (name.empty())
        return std::nullopt;
    const auto path = FirmwareFilePath(name);
    std::error_code ec;
    if (!path || !fs::is_regular_file(*path, ec))
        return std::nullopt;
    // The size comes back through the error code instead of an exception; UsbVersionText compares
    // header lengths against it.
    return FirmwareFile{*path, fs::file_size(*path, ec)};
}

// The text after the first marker found, searched in this order.
std::u16string SearchMarkers(const fs::path& path, std::initializer_list<std::string_view> markers, size_t maxLength)
{
    // The vector is zero-filled and one byte longer than the search may write, so the text handed
    // to TextOf is always terminated.
    std::vector<char> buffer(maxLength + 1);
    for (std::string_view marker : markers) {
        // The file is opened again for each marker because a failed search has already read
        // through the reader.
        FileReader file(path);
        if (file.IsOpen() && FindFirmwareText(file, marker, buffer.data(), maxLength) > 0)
            return TextOf(buffer.data());
    }
    return {};
}

// Builds a group's rows: a heading before the first firmware row, unless a
// block brings its own.
class FirmwareRows {
public:
    explicit FirmwareRows(PropertyList& list) : m_list(list) {}
    void Add(const WCHAR* label, const std::u16string& text, bool ownHeading = false)
    {
        // The "Firmware Version" heading goes in only before the first row, and only when the
        // caller has not already written a heading of its own.
        if (!m_shown && !ownHeading)
            AddListRow(m_list, kFirmwareVersion, u"");
        AddListRow(m_list, label, text);
        m_shown = true;
    }
    void AddHeading(const WCHAR* heading) { AddListRow(m_list, heading, u""); }
    // Call once after all builders have run; when no row was added, a single "<not available>" row
    // stands in for the group.
    void Finish()
    {
        if (!m_shown)
            AddListRow(m_list, kFirmwareVersion, u"<not available>");
    }

private:
    PropertyList& m_list;
    bool m_shown = false;
};

constexpr std::string_view kClassicMarkers[] = {"KOLMAboard/KOLMA104", "KOLMAboard", "PROFIBUS FIRMWARE", "KOLMAcard"};

void ClassicRows(CKolmaRegistry& family, FirmwareRows& rows)
{
    // Every classic file is searched with the same four markers, trying the more specific
    // "KOLMAboard/KOLMA104" before "KOLMAboard".
    auto search = [](const FirmwareFile& f) {
        return SearchMarkers(f.path, {kClassicMarkers[0], kClassicMarkers[1], kClassicMarkers[2], kClassicMarkers[3]},
                             kClassicTextLength);
    };
    if (auto file = OpenableFile(family, u"Firmware")) {
        if (const std::u16string text = search(*file); !text.empty()) {
            // This block supplies its own heading, so once it is found the later Slave and Master
            // rows get no extra "Firmware Version" heading.
            rows.AddHeading(u"Available Firmware:");
            rows.Add(u"Master", text, true);
        }
    }
    if (auto file = OpenableFile(family, u"DPSFirmware")) {
        if (const std::u16string text = search(*file); !text.empty())
            rows.Add(u"Slave", text);
    }
    if (auto file = OpenableFile(family, u"DPMFirmware")) {
        if (const std::u16string text = search(*file); !text.empty())
            rows.Add(u"Master", text);
    }
}

// The USB firmware's version block: a length at offset 4 and the text from
// offset 8, read through the text search; a header that is short or names
// more bytes than the file has is no version.
std::u16string UsbVersionText(const FirmwareFile& file)
{
    // Not initialized; only the `copied` bytes that the search reports are read from it.
    char buffer[kClassicTextLength + 1];
    size_t copied = 0;
    FileReader reader(file.path);
    if (!reader.IsOpen() || FindFirmwareText(reader, "", buffer, kClassicTextLength, &copied) == 0 ||
        copied < kUsbHeaderSize)
        return {};
    uint32_t length = 0;
    // The length is copied in host byte order from bytes 4 to 7 of the block that was found.
    std::memcpy(&length, buffer + 4, sizeof length);
    // Widening to uintmax_t keeps the sum from wrapping. For example, length 12 passes only when
    // the file has at least 20 bytes.
    if (kUsbHeaderSize + uintmax_t(length) > file.size)
        return {};
    // For example, length 12 with 50 bytes copied gives end 20, so the text is bytes 8 to 19; a
    // block cut short by the buffer ends at `copied`.
    const size_t end = std::min<size_t>(kUsbHeaderSize + length, copied);
    const std::string text(buffer + kUsbHeaderSize, buffer + end);
    // Going through c_str() means the text stops at its first zero byte, even inside the declared
    // length.
    return TextOf(text.c_str());
}

void UsbRows(CKolmaRegistry& family, FirmwareRows& rows)
{
    if (auto file = OpenableFile(family, u"DPMFirmwareProUSB")) {
        if (const std::u16string text = UsbVersionText(*file); !text.empty()) {
            rows.AddHeading(kFirmwareVersion);
            // Both USB rows come from one family key; the second search uses an empty marker and
            // takes the first text block in the file.
            rows.Add(u"Lindar USB: Master", text, true);
        }
    }
    if (auto file = OpenableFile(family, u"DPMFirmwareVersion")) {
        if (const std::u16string text = SearchMarkers(file->path, {""}, kClassicTextLength); !text.empty())
            rows.Add(u"KOLMAusb:  Master", text);
    }
}

void ProRows(CKolmaRegistry& family, FirmwareRows& rows)
{
    const struct {
        const WCHAR* valueName;
        const WCHAR* prefix;
        std::string_view marker;
        const WCHAR* label;
    } blocks[] = {{u"DPMFirmware", u"Ristel ", "Ristel", u"Master"},
                  {u"DpFdlFirmware", u"DP(V1)/FDL", "DP(V1)/FDL", u"Master"},
                  {u"FmsFirmware", u"FMS", "FMS", u"      "},
                  {u"DPSFirmware", u"DP-Slave", "DP-Slave", u"Slave"}};
    // The array order sets the row order, and the DPMFirmware block comes first so its heading
    // leads the group.
    for (const auto& block : blocks) {
        auto file = OpenableFile(family, block.valueName);
        if (!file)
            continue;
        const std::u16string text = SearchMarkers(file->path, {block.marker}, kProTextLength);
        if (text.empty())
            continue;
        // Compares pointers, which is true only for the first block, so only a found DPMFirmware
        // file adds the heading itself; otherwise the first later row gets it through
        // FirmwareRows.
        if (block.valueName == blocks[0].valueName) {
            rows.AddHeading(kFirmwareVersion);
            rows.Add(block.label, block.prefix + text, true);
        } else {
            rows.Add(block.label, block.prefix + text);
        }
    }
}

bool IsProFamily(const std::u16string& key)
{
    return key == u"KolmaProPci" || key == u"KolmaProPciE" || key == u"KolmaProPc104";
}

} // namespace

bool GetFileVersionText(const std::u16string& path, const std::u16string& languageCodePage, std::u16string& text)
{
    text.clear();
    DWORD handle = 0;
    // A size of 0 means the file has no version resource, and the text is left empty.
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0)
        return false;
    std::vector<uint8_t> block(size);
    if (!GetFileVersionInfoW(path.c_str(), handle, size, block.data()))
        return false;
    // Builds the path "\StringFileInfo\<languageCodePage>\FileVersion" with the caller's language
    // and code page inserted.
    const std::u16string query = plat::Format(u"\\StringFileInfo\\%s\\FileVersion", languageCodePage).text;
    void* value = nullptr;
    UINT chars = 0;
    if (!VerQueryValueW(block.data(), query.c_str(), &value, &chars) || chars == 0) {
        text = u"Hallo";
        return false;
    }
    // The reported length counts the terminating zero, so one is subtracted; the check above keeps
    // this from going below zero.
    text.assign(static_cast<const char16_t*>(value), chars - 1);
    return true;
}

void ShowInstallationInfo(PropertyList& list, std::u16string& titleText)
{
    titleText = u"PROFIBUS";
    std::u16string installed;
    // A missing RTSVersion value shows as an empty text beside the label.
    CKolmaRegistry(kInstallationKey).QueryString(u"RTSVersion", installed, u"");
    AddListRow(list, Label(u"Installation API and Driver"), installed);
    AddListRow(list, u"", u"");

    const std::u16string system = SystemDirectory();
    // The driver files lie in the drivers folder below the system directory, while the two
    // DLL-style modules further down lie in the system directory itself.
    const std::u16string drivers = plat::Format(u"%s\\drivers", system).text;
    const struct {
        const WCHAR* file;
        const WCHAR* label;
    } driverFiles[] = {{u"%s\\Nesbor.sys", u"Protocol Driver"},
                       {u"%s\\Tavlon.sys", u"V5 Hardware Driver"},
                       {u"%s\\Ristel.sys", u"V6 Hardware Driver"},
                       {u"%s\\Sulmek.sys", u"PnP Hardware Driver"},
                       {u"%s\\KOLMAusb.sys", u"USB Hardware Driver"}};
    // Each row's path comes from putting the drivers folder into the entry's "%s" pattern; a file
    // without version information shows an empty value.
    for (const auto& d : driverFiles)
        AddListRow(list, Label(d.label), FileVersionOf(plat::Format(d.file, drivers).text));
    AddListRow(list, u"", u"");
    AddListRow(list, Label(u"Application Program Interface"), FileVersionOf(plat::Format(u"%s\\Kravel.dll", system).text));
    AddListRow(list, Label(u"Control Panel Applet"), FileVersionOf(plat::Format(u"%s\\olvane.cpl", system).text));
}

std::u16string FirmwareFamilyKey(const std::u16string& groupName)
{
    const struct {
        const WCHAR* group;
        const WCHAR* key;
    } families[] = {{u"DUVIDadidi ZUD", u"KOLMAboard"},
                    {u"KOLMAboard PCI", u"KOLMApci"},
                    {u"ROVIZadez 2", u"KOLMAcard-2"},
                    {u"Lindar USB / KOLMAusb", u"KOLMAusb"},
                    {u"Lindar PCI / Lindar cPCI", u"KolmaProPci"},
                    {u"Lindar PCIe", u"KolmaProPciE"},
                    {u"Lindar PC104+ / Lindar PCI104", u"KolmaProPc104"}};
    for (const auto& f : families) {
        if (groupName == f.group)
            return f.key;
    }
    // Unknown group names get this key, which ShowFirmwareInfo handles with the classic builder.
    return u"OtherInterfaceType";
}

void ShowFirmwareInfo(const std::u16string& groupName, PropertyList& list)
{
    const std::u16string key = FirmwareFamilyKey(groupName);
    CKolmaRegistry family(plat::Format(u"%s\\%s", kInstallationKey, key).text);
    FirmwareRows rows(list);
    // Only the exact key "KOLMAusb" takes the USB path, and the three Lindar keys take the Lindar
    // path; every other key, including the fallback, is handled as classic.
    if (key == u"KOLMAusb")
        UsbRows(family, rows);
    else if (IsProFamily(key))
        ProRows(family, rows);
    else
        ClassicRows(family, rows);
    rows.Finish();
}

std::optional<fs::path> FirmwareFilePath(const std::u16string& registeredName)
{
    const std::string name = plat::Utf16ToUtf8(registeredName);
    const fs::path folder = plat::FirmwareFolder();
    // A name containing no backslash, slash or colon is taken as a bare file name inside the
    // firmware folder; anything else is mapped as a Windows path.
    const bool plainName = name.find_first_of("\\/:") == std::string::npos;
    const fs::path path = plainName ? folder / name : plat::MapWindowsPath(name);
    if (name.empty() || name == "." || name == ".." || path.empty())
        return std::nullopt;
    // For example, "fw.bin" gives folder/fw.bin, whose relative form "fw.bin" is accepted. A path
    // on another root gives an empty relative form, one above the folder starts with "..", and the
    // folder itself gives "."; all three are rejected.
    const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    if (relative.empty() || *relative.begin() == ".." || relative == ".")
        return std::nullopt;
    return path;
}

} // namespace olvane
