// The device-management directory of a PA device: a header object at slot 1,
// index 0 and directory objects at slot 1, indices 1, 2, ...; joined, the
// objects form 4-byte entries numbered from 1 that say where the device's
// physical blocks, transducer blocks, function blocks and link objects lie.
#pragma once

#include "Quamber/UserInterface/AxPaAccessors.h"

struct TpaDirectoryHeader {
    USHORT directoryId = 0;
    USHORT revisionNumber = 0;
    USHORT numberOfDirectoryObjects = 0;
    USHORT numberOfDirectoryEntries = 0;
    USHORT firstListEntry = 0;
    USHORT numberOfListEntries = 0;
};

// The kinds of the directory, in the order of their list entries.
enum : ULONG { PA_KIND_PHYSICAL = 0, PA_KIND_TRANSDUCER = 1, PA_KIND_FUNCTION = 2, PA_KIND_LINK = 3, PA_KINDS = 4 };

struct TpaDirectory {
    // List entries (directory object index, first entry, number of entries),
    // zero when absent, then the blocks of each kind in directory order.
    TpaCompositeDirectoryEntry listEntries[PA_KINDS]{};
    CCmArray<TpaCompositeDirectoryEntry> blocks[PA_KINDS];

    const TpaCompositeDirectoryEntry& PhysicalBlockListEntry() const { return listEntries[PA_KIND_PHYSICAL]; }
    const CCmArray<TpaCompositeDirectoryEntry>& PhysicalBlocks() const { return blocks[PA_KIND_PHYSICAL]; }
};

struct TpaDeviceDirectory {
    TpaDirectoryHeader header;
    TpaDirectory directory;
};

inline constexpr ULONG PA_DIRECTORY_HEADER_SIZE = 12;
inline constexpr ULONG PA_DIRECTORY_ENTRY_SIZE = 4;

// Header object: fewer than 12 bytes throw E_INVALIDARG (the accessor checks
// the size first); further bytes are ignored.
TpaDirectoryHeader PaDecodeDirectoryHeader(const CCmByteBuffer& data, ULONG offset);
// One 4-byte entry at offset: {u8, u8, u16 big-endian}.
TpaCompositeDirectoryEntry PaDecodeCompositeEntry(const CCmByteBuffer& data, ULONG offset);

class CpaDeviceManagementAccessor : public CdevAccessor {
public:
    CpaDeviceManagementAccessor(bool readPhysicalBlocks, bool readTransducerBlocks, bool readFunctionBlocks,
                                bool readLinkObjects);
    // Meaningful once the accessor completed with a non-negative result.
    TpaDeviceDirectory GetDirectory() const { return m_directory; }

protected:
    void DoReset() override;
    void DoRun() override;
    void DoReadComplete(const CCmGuid& invocationId, const CCmByteBuffer& data) override;
    void DoTransactionError(const CCmGuid& invocationId, HRESULT localError, LONG communicationError,
                            BYTE errorDecode, BYTE errorCode1, BYTE errorCode2) override;

private:
    void HeaderRead(const CCmByteBuffer& data);
    void DirectoryObjectRead(const CCmByteBuffer& data);
    void ReadDirectoryObject(BYTE index);
    // True once every kind is listed (or not to be listed).
    bool Parse();
    void ParseKind(ULONG kind, ULONG entriesRead);

    TpaDeviceDirectory m_directory;
    bool m_read[PA_KINDS];
    CCmGuid m_invocationId;
    bool m_phase = false;
    BYTE m_objectIndex = 0;
    CCmByteBuffer m_data;
    bool m_done[PA_KINDS]{};
};
